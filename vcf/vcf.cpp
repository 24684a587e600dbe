// VCF and BCF output: the layout (columns, positions) is settled first, so that a problem
// such as an allele VCF cannot hold in a column name is reported before a byte is written;
// then the variant generator decodes each site and the record is formatted straight into
// the block writer, which compresses on other threads meanwhile. htslib only checks and
// formats the header, and numbers its dictionary for BCF.
#include "vcf/vcf.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <htslib/kstring.h>
#include <htslib/vcf.h>

#include <ramix/genotypes.h>

#include "ramix/internal/buffer.h"
#include "vcf/block_writer.h"

namespace rmx_vcf {

namespace {

// BCF keeps the allele count of a record in 16 bits.
constexpr rmx_size_t kMaxVcfAlleles = 65535;
// Batches grow with the thread count: 1024 threads already mean 65280 * 16 * 1024 bytes, about 1
// GB, in each of the block writer's two text buffers.
constexpr unsigned kMaxThreads = 1024;
// BCF keeps the sample count in 24 bits.
constexpr size_t kMaxColumns = (size_t{1} << 24) - 1;

// Puts an error text into the caller's report and hands the code back, so that a failing function
// can end in a single return statement. The report must not be null; rmx_vcf_write supplies one of
// its own when its caller gives none.
class Failure {
  public:
    explicit Failure(rmx_vcf_report_t *report) : report_(report) {}
    int operator()(int err, const std::string &message) const {
        // A longer message is cut, keeping one byte for the terminator.
        const size_t n = std::min(message.size(), sizeof report_->message - 1);
        std::memcpy(report_->message, message.data(), n);
        report_->message[n] = '\0';
        return err;
    }

  private:
    rmx_vcf_report_t *report_;
};

// The shortest text that reads back as the same double, without regard to the locale; it fits well
// within 48 characters.
std::string site_position_text(const rmx_treeseq_t *ts, rmx_size_t s) {
    char buf[48];
    const std::to_chars_result r =
        std::to_chars(buf, buf + sizeof buf, ts->tables->sites.position[s]);
    return std::string(buf, r.ptr);
}

// Alleles VCF can hold as they are: non-empty, printable, without separators.
bool writable_allele(const char *allele, rmx_size_t length) {
    if (length == 0) {
        return false;
    }
    for (rmx_size_t k = 0; k < length; k++) {
        const auto c = static_cast<unsigned char>(allele[k]);
        if (c <= ' ' || c >= 0x7f || c == ',') {
            return false;
        }
    }
    return true;
}

// The name is pasted into ##contig=<ID=...,length=...> and starts every text record, so characters
// that would end or split either are refused, along with blanks, control bytes and everything from
// 0x7f up.
bool valid_contig_id(const char *id) {
    if (*id == '\0') {
        return false;
    }
    for (; *id != '\0'; id++) {
        const auto c = static_cast<unsigned char>(*id);
        if (c <= ' ' || c >= 0x7f || c == ',' || c == '<' || c == '>' || c == '=') {
            return false;
        }
    }
    return true;
}

bool ends_with(const char *path, const char *suffix) {
    const size_t n = std::strlen(path), k = std::strlen(suffix);
    // The length test has to come first: for a path shorter than the suffix, path + n - k would
    // point before the string.
    return n >= k && std::strcmp(path + n - k, suffix) == 0;
}

// The nodes are node ids, not sample indexes; Writer::prepare translates them through the sample
// index map.
struct Column {
    std::string name;
    std::vector<rmx_id_t> nodes;
};

// Filled once by make_layout. The positions are strictly increasing, one per site, and columns is
// empty when the tree sequence has no samples, which makes max_ploidy 0.
struct Layout {
    std::vector<Column> columns;
    std::vector<int32_t> positions; // 1-based
    rmx_size_t moved = 0;
    int64_t contig_length = 0;
    size_t max_ploidy = 0;
};

int make_layout(const rmx_treeseq_t *ts, const rmx_vcf_options_t &options, Layout *layout,
                const Failure &fail) {
    const rmx_table_collection_t *tables = ts->tables;
    const rmx_id_t *node_individual = tables->nodes.individual;
    // Columns, in the order of their first sample node.
    std::vector<int64_t> individual_column(tables->individuals.num_rows, -1);
    // Samples 0, 1, 2, 3 that belong to individuals 0, none, 0, 1 give the columns ind0 {0, 2}, n1
    // {1} and ind1 {3}. The nodes of an individual need not be adjacent, hence the lookup table.
    for (rmx_size_t j = 0; j < ts->num_samples; j++) {
        const rmx_id_t u = ts->samples[j];
        const rmx_id_t ind = node_individual[u];
        if (options.haploid || ind == RMX_NULL) {
            layout->columns.push_back({"n" + std::to_string(u), {u}});
            continue;
        }
        // A reference into the table, so that setting it below lets the individual's next sample
        // node find the same column.
        int64_t &column = individual_column[static_cast<size_t>(ind)];
        if (column < 0) {
            column = static_cast<int64_t>(layout->columns.size());
            layout->columns.push_back({"ind" + std::to_string(ind), {}});
        }
        layout->columns[static_cast<size_t>(column)].nodes.push_back(u);
    }
    if (layout->columns.size() > kMaxColumns) {
        return fail(RMX_ERR_BAD_PARAM_VALUE, "more columns than a VCF record can hold");
    }
    for (const Column &column : layout->columns) {
        layout->max_ploidy = std::max(layout->max_ploidy, column.nodes.size());
    }

    const bool discrete = rmx_treeseq_get_discrete_genome(ts);
    const rmx_site_table_t &sites = tables->sites;
    int64_t previous = 0;
    layout->positions.resize(sites.num_rows);
    for (rmx_size_t s = 0; s < sites.num_rows; s++) {
        const double x = sites.position[s];
        // Positions lie in [0, L); VCF positions are 32-bit.
        const double rounded = discrete ? x : std::round(x);
        // Tested as a double before the cast, since converting an out-of-range double to an
        // integer is undefined; the negated form also refuses a NaN. The largest rounded position
        // accepted is 2147483646, which becomes 2147483647.
        if (!(rounded + 1 <= INT32_MAX)) {
            return fail(RMX_ERR_BAD_PARAM_VALUE, "site " + std::to_string(s) + " (position " +
                                                     site_position_text(ts, s) +
                                                     ") is beyond the largest VCF position");
        }
        int64_t p = static_cast<int64_t>(rounded) + 1;
        // Sites at 2.6 and 3.4 both round to 3 and want position 4. With strict_positions that is
        // an error; otherwise the second moves to 5. A third site at 3.7 wants 5, finds it taken
        // and moves to 6, so one collision can push several sites along.
        if (s > 0 && p <= previous) {
            if (options.strict_positions) {
                return fail(RMX_ERR_BAD_PARAM_VALUE,
                            "sites " + std::to_string(s - 1) + " and " + std::to_string(s) +
                                " (positions " + site_position_text(ts, s - 1) + " and " +
                                site_position_text(ts, s) + ") both fall on VCF position " +
                                std::to_string(previous) + " after rounding");
            }
            p = previous + 1;
            if (p > INT32_MAX) {
                return fail(RMX_ERR_BAD_PARAM_VALUE, "site " + std::to_string(s) +
                                                         " cannot move past the largest VCF "
                                                         "position");
            }
            layout->moved++;
        }
        layout->positions[s] = static_cast<int32_t>(p);
        // Holds the position given, not the one wanted; this is what keeps the positions strictly
        // increasing after a move.
        previous = p;
    }
    const double length = std::ceil(tables->sequence_length);
    layout->contig_length =
        length < static_cast<double>(INT64_MAX) ? static_cast<int64_t>(length) : INT64_MAX;
    // Rounding and moving can carry a site past the end: with a sequence length of 10, a site at
    // 9.6 gets position 11, so the contig length is raised to 11. The last position is the
    // largest, so previous is enough.
    layout->contig_length = std::max(layout->contig_length, previous);
    return 0;
}

struct HeaderDeleter {
    void operator()(bcf_hdr_t *h) const { bcf_hdr_destroy(h); }
};

// Copies without the terminator and returns the new end. The caller must have reserved the room.
char *put_text(char *p, const char *text) {
    const size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    return p + n;
}

// Appends the text of a decimal number and returns the end.
char *put_int(char *p, int64_t v) {
    // An int64_t takes at most 20 characters, so the conversion cannot run out of its 24. The
    // caller's reservation has to cover what is really written.
    return std::to_chars(p, p + 24, v).ptr;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "BCF values are written as they lie in memory, which BCF wants little-endian");

// The width of T is the width in the file, so callers name T explicitly instead of letting it
// follow from the argument.
template <class T> void put_le(std::string &out, T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(reinterpret_cast<const char *>(b), sizeof(T));
}

// BCF's typed values: a descriptor byte (count << 4 | type) before the values.
constexpr int kInt8 = 1, kInt16 = 2, kInt32 = 3, kChar = 7;

// Picks the narrowest type. BCF reserves the eight lowest values of its one- and two-byte integers
// for missing and end-of-vector marks, hence the lower limits -120 and -32760. The value 300
// becomes 0x12 0x2c 0x01.
void put_typed_int(std::string &out, int32_t v) {
    if (v >= -120 && v <= 127) {
        out += static_cast<char>(0x10 | kInt8);
        out += static_cast<char>(static_cast<int8_t>(v));
    } else if (v >= -32760 && v <= 32767) {
        out += static_cast<char>(0x10 | kInt16);
        put_le<int16_t>(out, static_cast<int16_t>(v));
    } else {
        out += static_cast<char>(0x10 | kInt32);
        put_le<int32_t>(out, v);
    }
}

// The count has only four bits, and 15 there means that the real count follows as a typed integer.
// A string of 20 characters thus starts with 0xf7 0x11 0x14, while one of 3 starts with 0x37.
void put_descriptor(std::string &out, size_t count, int type) {
    if (count < 15) {
        out += static_cast<char>((count << 4) | static_cast<size_t>(type));
    } else {
        out += static_cast<char>(0xf0 | type);
        put_typed_int(out, static_cast<int32_t>(count));
    }
}

void put_typed_string(std::string &out, const char *s, size_t n) {
    put_descriptor(out, n, kChar);
    out.append(s, n);
}

// Holds what one output needs across its records. prepare settles the layout, the header text and
// the genotype slots without touching any output, and must have returned 0 before write is called.
// Options and failure reporter are kept by reference, so both have to outlive the writer.
class Writer {
  public:
    Writer(const rmx_treeseq_t *ts, const rmx_vcf_options_t &options, rmx_vcf_type_t type,
           const Failure &fail)
        : ts_(ts), options_(options), type_(type), fail_(fail) {}

    int prepare(rmx_vcf_report_t *report);
    int write(std::FILE *out);

  private:
    bool bcf() const { return type_ == RMX_VCF_BCF || type_ == RMX_VCF_BCF_UNCOMPRESSED; }
    int build_header();
    int check_alleles(const rmx_variant_t *var, rmx_size_t s);
    void format_text_record(BlockWriter &out, const rmx_variant_t *var, rmx_size_t s);
    void format_bcf_record(BlockWriter &out, const rmx_variant_t *var, rmx_size_t s);

    const rmx_treeseq_t *ts_;
    const rmx_vcf_options_t &options_;
    rmx_vcf_type_t type_;
    const Failure &fail_;
    Layout layout_;
    std::unique_ptr<bcf_hdr_t, HeaderDeleter> header_;
    std::string header_text_;
    // Numbers in the header's dictionaries, which BCF records use in place of the names;
    // build_header looks them up.
    int contig_ = 0, pass_ = 0, gt_ = 0;
    // For each genotype slot, the sample index whose allele goes there, or -1 for the padding
    // that ends a column of lower ploidy.
    std::vector<int32_t> slot_sample_;
    // Column j holds sample j alone: the genotypes go out in the order they come.
    bool identity_ = false;
    // Members rather than locals so that their memory is reused from one BCF record to the next.
    std::string shared_, scratch_;
};

// Lets htslib check each line as it is appended, then keeps the formatted text in header_text_.
// Needs a finished layout: the contig length, the note on moved sites and the sample names all
// come from it.
int Writer::build_header() {
    header_.reset(bcf_hdr_init("w"));
    if (!header_) {
        return fail_(RMX_ERR_NO_MEMORY, "cannot make a VCF header");
    }
    bcf_hdr_t *h = header_.get();
    const rmx_version_t v = rmx_version();
    std::vector<std::string> lines;
    char source[64];
    std::snprintf(source, sizeof source, "##source=ramix %d.%d.%d", v.major, v.minor, v.patch);
    lines.emplace_back(source);
    for (size_t k = 0; k < options_.num_header_lines; k++) {
        const char *line = options_.header_lines[k];
        // An embedded newline would smuggle a second line into the header behind the check of the
        // first.
        if (line == nullptr || std::strncmp(line, "##", 2) != 0 ||
            std::strchr(line, '\n') != nullptr) {
            return fail_(RMX_ERR_BAD_PARAM_VALUE,
                         std::string("a header line must start with ## and hold no newline: ") +
                             (line == nullptr ? "(null)" : line));
        }
        lines.emplace_back(line);
    }
    if (!rmx_treeseq_get_discrete_genome(ts_)) {
        lines.emplace_back("##ramix_positions=Site positions of a continuous genome rounded to "
                           "the nearest whole number, then 1 added");
    }
    if (layout_.moved > 0) {
        lines.push_back("##ramix_moved_sites=" + std::to_string(layout_.moved) +
                        " sites moved to the next free position, their own being taken");
    }
    const char *contig = options_.contig_id == nullptr ? "1" : options_.contig_id;
    lines.push_back(std::string("##contig=<ID=") + contig +
                    ",length=" + std::to_string(layout_.contig_length) + ">");
    lines.emplace_back("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">");
    for (const std::string &line : lines) {
        if (bcf_hdr_append(h, line.c_str()) != 0) {
            return fail_(RMX_ERR_BAD_PARAM_VALUE, "htslib refused the header line " + line);
        }
    }
    for (const Column &column : layout_.columns) {
        if (bcf_hdr_add_sample(h, column.name.c_str()) != 0) {
            return fail_(RMX_ERR_NO_MEMORY, "cannot add sample " + column.name);
        }
    }
    // Has to follow the last added sample and precede the formatting, since htslib brings its
    // dictionaries and sample list up to date here.
    if (bcf_hdr_sync(h) != 0) {
        return fail_(RMX_ERR_NO_MEMORY, "cannot complete the VCF header");
    }
    contig_ = bcf_hdr_name2id(h, contig);
    pass_ = bcf_hdr_id2int(h, BCF_DT_ID, "PASS");
    gt_ = bcf_hdr_id2int(h, BCF_DT_ID, "GT");
    kstring_t text = KS_INITIALIZE;
    // The flag makes htslib write the dictionary numbers (IDX) into the header lines, which
    // belongs in BCF, whose records refer to entries by number.
    const int ret = bcf_hdr_format(h, bcf() ? 1 : 0, &text);
    if (ret == 0) {
        header_text_.assign(text.s, text.l);
    }
    // Released before the result is tested, so the error return does not leak it.
    ks_free(&text);
    if (ret != 0 || contig_ < 0 || pass_ < 0 || gt_ < 0) {
        return fail_(RMX_ERR_NO_MEMORY, "cannot format the VCF header");
    }
    return 0;
}

// The contig name is checked before it can reach a header line, and the layout comes before the
// header, which quotes it. The genotype slots are worked out last.
int Writer::prepare(rmx_vcf_report_t *report) {
    const char *contig = options_.contig_id == nullptr ? "1" : options_.contig_id;
    if (!valid_contig_id(contig)) {
        return fail_(RMX_ERR_BAD_PARAM_VALUE, std::string("invalid contig name '") + contig + "'");
    }
    int ret = make_layout(ts_, options_, &layout_, fail_);
    if (ret != 0) {
        return ret;
    }
    // Stored before the header is built, so the caller gets the count even if a later step fails.
    report->moved_sites = layout_.moved;
    ret = build_header();
    if (ret != 0) {
        return ret;
    }
    const size_t P = layout_.max_ploidy;
    // Each column owns P consecutive slots. With P = 2, a column of samples 0 and 1 followed by a
    // column of sample 2 alone gives 0, 1, 2, -1.
    slot_sample_.assign(layout_.columns.size() * P, -1);
    const rmx_id_t *index_of = ts_->sample_index_map;
    for (size_t c = 0; c < layout_.columns.size(); c++) {
        const std::vector<rmx_id_t> &nodes = layout_.columns[c].nodes;
        for (size_t k = 0; k < nodes.size(); k++) {
            slot_sample_[c * P + k] = index_of[nodes[k]];
        }
    }
    // Holds only if all columns are haploid and slot i names sample i; a single difference ends
    // the loop. put_genotypes can then skip the lookup.
    identity_ = P == 1;
    for (size_t i = 0; identity_ && i < slot_sample_.size(); i++) {
        identity_ = slot_sample_[i] == static_cast<int32_t>(i);
    }
    return 0;
}

// Must run before a record is formatted. The formatters rely on its limit: allele indexes stay at
// or below 65534, five digits in text, and the allele count fits the 16 bits BCF gives it.
int Writer::check_alleles(const rmx_variant_t *var, rmx_size_t s) {
    if (var->num_alleles > kMaxVcfAlleles) {
        return fail_(RMX_ERR_BAD_PARAM_VALUE, "site " + std::to_string(s) + " has " +
                                                  std::to_string(var->num_alleles) +
                                                  " alleles; a VCF record holds at most 65535");
    }
    for (rmx_size_t a = 0; a < var->num_alleles; a++) {
        if (!writable_allele(var->alleles[a], var->allele_lengths[a])) {
            return fail_(RMX_ERR_BAD_PARAM_VALUE,
                         "site " + std::to_string(s) + " (position " + site_position_text(ts_, s) +
                             ") has the allele '" +
                             std::string(var->alleles[a], var->allele_lengths[a]) +
                             "', which VCF cannot hold (empty, or with a comma, blank or "
                             "control character)");
        }
    }
    return 0;
}

void Writer::format_text_record(BlockWriter &out, const rmx_variant_t *var, rmx_size_t s) {
    const char *contig = options_.contig_id == nullptr ? "1" : options_.contig_id;
    // An upper bound, since the code below writes without checking the room. The 64 bytes cover
    // the position of up to ten digits, the tabs and dots, and the PASS and GT texts; each allele
    // brings one byte more for its separator.
    size_t fixed = std::strlen(contig) + 64;
    for (rmx_size_t a = 0; a < var->num_alleles; a++) {
        fixed += var->allele_lengths[a] + 1;
    }
    // Six bytes hold an allele index below 100000 and its separator.
    const size_t P = layout_.max_ploidy;
    char *const start = out.reserve(fixed + slot_sample_.size() * 6 + 1);
    char *p = start;
    p = put_text(p, contig);
    *p++ = '\t';
    p = put_int(p, layout_.positions[s]);
    *p++ = '\t';
    *p++ = '.';
    *p++ = '\t';
    std::memcpy(p, var->alleles[0], var->allele_lengths[0]);
    p += var->allele_lengths[0];
    *p++ = '\t';
    // A site with the ancestral allele alone has no ALT, which VCF writes as a dot.
    if (var->num_alleles == 1) {
        *p++ = '.';
    }
    for (rmx_size_t a = 1; a < var->num_alleles; a++) {
        if (a > 1) {
            *p++ = ',';
        }
        std::memcpy(p, var->alleles[a], var->allele_lengths[a]);
        p += var->allele_lengths[a];
    }
    // Without a sample there is no FORMAT column either.
    p = put_text(p, layout_.columns.empty() ? "\t.\tPASS\t." : "\t.\tPASS\t.\tGT");
    const int32_t *genotypes = var->genotypes;
    const int32_t *slot = slot_sample_.data();
    for (size_t c = 0; c < layout_.columns.size(); c++, slot += P) {
        *p++ = '\t';
        // Padding stands only at the end of a column, so the first -1 ends it: where P is 2, a
        // haploid column reads "1" and a diploid one "0|1".
        for (size_t k = 0; k < P && slot[k] >= 0; k++) {
            if (k > 0) {
                // Alleles of a column come from distinct genomes in a known order.
                *p++ = '|';
            }
            const int32_t g = genotypes[slot[k]];
            // Single digits are by far the cheapest case and skip the general conversion. A
            // negative genotype is missing data and becomes a dot.
            if (g >= 0 && g < 10) {
                *p++ = static_cast<char>('0' + g);
            } else if (g < 0) {
                *p++ = '.';
            } else {
                p = put_int(p, g);
            }
        }
    }
    *p++ = '\n';
    out.commit(static_cast<size_t>(p - start));
}

// Every genotype value of one record in BCF's encoding, ((allele + 1) << 1) | phased with
// allele -1 (0) for missing data, and the end-of-vector value padding a column of lower
// ploidy.
template <class T>
void put_genotypes(char *dst, const int32_t *genotypes, const std::vector<int32_t> &slot_sample,
                   size_t P, bool identity, T vector_end) {
    // The values need not be aligned in the output; memcpy of one value is one store.
    const size_t slots = slot_sample.size();
    // Each value is stored as (allele + 1) << 1: allele 0 gives 2, allele 1 gives 4, and missing
    // data, -1, gives 0.
    if (identity) {
        // One haploid column per sample, in sample order: no lookup, no padding, no phase.
        for (size_t i = 0; i < slots; i++) {
            const T v = static_cast<T>(static_cast<uint32_t>(genotypes[i] + 1) << 1);
            std::memcpy(dst + i * sizeof(T), &v, sizeof(T));
        }
        return;
    }
    // Only the alleles after the first of a column carry the phase bit, matching the '|' of the
    // text form: 0|1 becomes 2, 5. A slot without a sample gets the end-of-vector value instead.
    for (size_t i = 0; i < slots; i++) {
        const int32_t j = slot_sample[i];
        const T v = j < 0 ? vector_end
                          : static_cast<T>((static_cast<uint32_t>(genotypes[j] + 1) << 1) |
                                           static_cast<uint32_t>(i % P != 0));
        std::memcpy(dst + i * sizeof(T), &v, sizeof(T));
    }
}

// Builds the shared part (site, alleles, filter) in shared_ and the start of the individual part
// in scratch_, because the record opens with the lengths of both. The genotype values are not
// collected first; their size follows from the slot count and the width.
void Writer::format_bcf_record(BlockWriter &out, const rmx_variant_t *var, rmx_size_t s) {
    std::string &shared = shared_;
    shared.clear();
    put_le<int32_t>(shared, contig_);
    // BCF counts positions from 0, whereas the layout holds the 1-based ones of the text form.
    put_le<int32_t>(shared, layout_.positions[s] - 1);
    // The length on the reference is that of the ancestral allele, which is written as REF.
    put_le<int32_t>(shared, static_cast<int32_t>(var->allele_lengths[0]));
    put_le<uint32_t>(shared, 0x7f800001u); // missing QUAL
    // The allele count fills the upper 16 bits and the INFO count, 0 here, the lower: three
    // alleles give 0x00030000.
    put_le<uint32_t>(shared, static_cast<uint32_t>(var->num_alleles) << 16);
    const size_t n = layout_.columns.size();
    const size_t P = layout_.max_ploidy;
    // The FORMAT count takes the top 8 bits and the column count the lower 24, which is why
    // make_layout limits the columns to kMaxColumns. Without columns both are 0.
    put_le<uint32_t>(shared, (static_cast<uint32_t>(n > 0) << 24) | static_cast<uint32_t>(n));
    put_descriptor(shared, 0, kChar); // no ID
    for (rmx_size_t a = 0; a < var->num_alleles; a++) {
        put_typed_string(shared, var->alleles[a], var->allele_lengths[a]);
    }
    // FILTER is a vector of dictionary numbers, here one, in a single byte.
    put_descriptor(shared, 1, kInt8);
    shared += static_cast<char>(pass_);

    // The individual part: the GT key and the type of its values, then the values, written
    // straight into the output.
    std::string &head = scratch_;
    head.clear();
    int type = kInt8;
    size_t width = 0;
    // Without columns the head stays empty and width stays 0, so the individual part has length 0.
    if (n > 0) {
        put_typed_int(head, gt_);
        // The smallest type that holds the largest allele.
        const rmx_size_t top = (var->num_alleles + 1) << 1 | 1;
        // With 62 alleles top is 63 << 1 | 1 = 127 and one byte per value is enough; with 63 it is
        // 129 and the record goes to two bytes. The step to four bytes comes after 16382 alleles,
        // where top is 32767.
        type = top <= 127 ? kInt8 : top <= 32767 ? kInt16 : kInt32;
        put_descriptor(head, P, type);
        width = type == kInt8 ? 1 : type == kInt16 ? 2 : 4;
    }
    const size_t values = slot_sample_.size() * width;
    // Neither length counts these eight bytes themselves.
    const uint32_t lengths[2] = {static_cast<uint32_t>(shared.size()),
                                 static_cast<uint32_t>(head.size() + values)};
    char *const start = out.reserve(sizeof lengths + shared.size() + head.size() + values);
    char *p = start;
    std::memcpy(p, lengths, sizeof lengths);
    p += sizeof lengths;
    std::memcpy(p, shared.data(), shared.size());
    p += shared.size();
    std::memcpy(p, head.data(), head.size());
    p += head.size();
    // The end-of-vector value differs by width, so each branch passes the one that belongs to its
    // type.
    if (type == kInt8) {
        put_genotypes<int8_t>(p, var->genotypes, slot_sample_, P, identity_, -127);
    } else if (type == kInt16) {
        put_genotypes<int16_t>(p, var->genotypes, slot_sample_, P, identity_, -32767);
    } else {
        put_genotypes<int32_t>(p, var->genotypes, slot_sample_, P, identity_, INT32_MIN + 1);
    }
    // put_genotypes leaves p at the start of the values, so their size is added here.
    out.commit(static_cast<size_t>(p - start) + values);
}

// Writes header and records in one pass over the sites. On an early return the destructors of gen
// and out still run, and the latter stops and joins the compressing threads; what was pending is
// then not written.
int Writer::write(std::FILE *stream) {
    BlockWriter::Mode mode = type_ == RMX_VCF_PLAIN              ? BlockWriter::Mode::PLAIN
                             : type_ == RMX_VCF_BCF_UNCOMPRESSED ? BlockWriter::Mode::BGZF_STORED
                                                                 : BlockWriter::Mode::BGZF;
    BlockWriter out(stream, mode, options_.threads,
                    options_.compression_level == 0 ? RMX_VCF_DEFAULT_LEVEL
                                                    : options_.compression_level);
    int ret = out.start();
    if (ret != 0) {
        return fail_(ret, "cannot start the compressing threads");
    }
    if (bcf()) {
        out.write("BCF\2\2", 5);
        // BCF counts the terminating NUL in the header length, so the + 1 here has to match the
        // one in the write of the text.
        const uint32_t length = static_cast<uint32_t>(header_text_.size() + 1);
        out.write(reinterpret_cast<const char *>(&length), 4);
        out.write(header_text_.c_str(), header_text_.size() + 1);
    } else {
        out.write(header_text_.data(), header_text_.size());
    }

    rmx::Record<rmx_vargen_t, rmx_vargen_free> gen;
    ret = rmx_vargen_init(gen.get(), ts_, nullptr, 0, nullptr,
                          options_.isolated_not_missing ? RMX_ISOLATED_NOT_MISSING : 0);
    if (ret != 0) {
        return fail_(ret, std::string("cannot decode genotypes: ") + rmx_strerror(ret));
    }
    rmx_variant_t *var = nullptr;
    rmx_size_t s = 0;
    // rmx_vargen_next gives 1 for a site, and anything else ends the loop. ret is reused for
    // check_alleles inside, but each turn sets it anew.
    while ((ret = rmx_vargen_next(gen.get(), &var)) == 1) {
        ret = check_alleles(var, s);
        if (ret != 0) {
            return ret;
        }
        if (bcf()) {
            format_bcf_record(out, var, s);
        } else {
            format_text_record(out, var, s);
        }
        // Leaves ret at 0 from check_alleles, so the decoding error below is not reported; finish
        // then returns the error the block writer remembered.
        if (out.maybe_flush() != 0) {
            break;
        }
        s++;
    }
    if (ret < 0) {
        // s has not been raised for the site that failed, so it names that site.
        return fail_(ret, "cannot decode site " + std::to_string(s) + ": " + rmx_strerror(ret));
    }
    // Needed even when few records were written: the header and any records below the batch size
    // are still in memory until now.
    ret = out.finish();
    if (ret != 0) {
        return fail_(ret, std::string("write failed: ") +
                              (ret == RMX_ERR_IO ? std::strerror(errno) : rmx_strerror(ret)));
    }
    return 0;
}

// Checks the options, prepares everything, and only then opens the output, so that a layout or
// header VCF cannot hold leaves an existing file at path alone.
int write_vcf(const rmx_treeseq_t *ts, const char *path, const rmx_vcf_options_t &options,
              rmx_vcf_report_t *report) {
    const Failure fail(report);
    const rmx_vcf_type_t type =
        options.type == RMX_VCF_FROM_NAME ? rmx_vcf_type_of_name(path) : options.type;
    if (type < RMX_VCF_FROM_NAME || type > RMX_VCF_BCF_UNCOMPRESSED) {
        return fail(RMX_ERR_BAD_PARAM_VALUE, "unknown output type");
    }
    // Level 0 passes on purpose: it stands for the default, which Writer::write fills in.
    if (options.compression_level < 0 || options.compression_level > 9) {
        return fail(RMX_ERR_BAD_PARAM_VALUE, "the compression level runs from 1 to 9");
    }
    if (options.threads > kMaxThreads) {
        return fail(RMX_ERR_BAD_PARAM_VALUE, "at most 1024 compressing threads");
    }
    Writer writer(ts, options, type, fail);
    int ret = writer.prepare(report);
    if (ret != 0) {
        return ret;
    }
    rmx::Record<rmx_output_t, rmx_output_abandon> out;
    ret = std::strcmp(path, "-") == 0 ? rmx_output_open_stream(out.get(), stdout)
                                      : rmx_output_open(out.get(), path);
    if (ret != 0) {
        return fail(ret, std::string(path) + ": cannot open for writing: " +
                             (ret == RMX_ERR_IO ? std::strerror(errno) : rmx_strerror(ret)));
    }
    ret = writer.write(out->stream);
    if (ret != 0) {
        return ret;
    }
    // Reached only after the whole stream was written without error; a failure before this returns
    // without committing.
    ret = rmx_output_commit(out.get());
    if (ret != 0) {
        return fail(ret, std::string(path) + ": write failed: " + std::strerror(errno));
    }
    return 0;
}

} // namespace

} // namespace rmx_vcf

extern "C" {

// All-zero options already mean something: a null contig_id is read as "1", compression_level 0 as
// the default level, and threads 0 leaves the compressing to the caller.
void rmx_vcf_options_init(rmx_vcf_options_t *options) {
    std::memset(options, 0, sizeof *options);
}

// Only the last suffix counts, and case matters: "a.vcf.gz" is bgzipped VCF and so is "a.bcf.gz",
// while "a.BCF" is plain text. No path, or "-", gives plain text as well.
rmx_vcf_type_t rmx_vcf_type_of_name(const char *path) {
    if (path == nullptr || std::strcmp(path, "-") == 0) {
        return RMX_VCF_PLAIN;
    }
    if (rmx_vcf::ends_with(path, ".bcf")) {
        return RMX_VCF_BCF;
    }
    if (rmx_vcf::ends_with(path, ".gz") || rmx_vcf::ends_with(path, ".bgz")) {
        return RMX_VCF_BGZF;
    }
    return RMX_VCF_PLAIN;
}

int rmx_vcf_write(const rmx_treeseq_t *ts, const char *path, const rmx_vcf_options_t *options,
                  rmx_vcf_report_t *report) {
    rmx_vcf_report_t own_report;
    if (report == nullptr) {
        report = &own_report;
    }
    // Cleared before any check, so a caller never reads an old message or count, whichever way the
    // call ends.
    std::memset(report, 0, sizeof *report);
    rmx_vcf_options_t defaults;
    rmx_vcf_options_init(&defaults);
    if (ts == nullptr || path == nullptr) {
        return rmx_vcf::Failure(report)(RMX_ERR_BAD_PARAM_VALUE, "no tree sequence or no path");
    }
    // No C++ exception may leave a function with C linkage that C code calls. Buffers such as
    // those behind BlockWriter::reserve throw when memory runs out; by the time the handler runs,
    // unwinding has joined the threads.
    try {
        return rmx_vcf::write_vcf(ts, path, options == nullptr ? defaults : *options, report);
    } catch (const std::exception &) {
        return rmx_vcf::Failure(report)(RMX_ERR_NO_MEMORY, "out of memory");
    }
}

} // extern "C"
