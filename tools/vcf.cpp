// VCF output: the layout (columns, positions) is settled first, so that a problem such as two
// sites on one position is reported before a byte is written; then the variant generator
// decodes each site and htslib formats the record.
#include "vcf.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <htslib/hts.h>
#include <htslib/vcf.h>

#include <ramix/genotypes.h>

namespace ramix_tools {

namespace {

// htslib keeps the allele count of a record in 16 bits.
constexpr rmx_size_t kMaxVcfAlleles = 65535;

// The shortest text that reads back as the site's position.
std::string site_position_text(const rmx_treeseq_t *ts, rmx_size_t s) {
    // The shortest round-trip form of a double takes at most 24 characters, so the buffer cannot
    // run out and the error code of the result needs no test. to_chars writes no terminating zero,
    // hence the string is built from the two ends.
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
        // The first test covers space, tab and newline, the second DEL and the bytes of non-ASCII
        // text. A comma has to go because write_sites() joins the alleles with commas.
        if (c <= ' ' || c >= 0x7f || c == ',') {
            return false;
        }
    }
    return true;
}

// The name is pasted unescaped into the ##contig=<ID=...,length=...> line and also becomes the
// first tab-separated field of the records, so characters that end or split either one are
// refused.
bool valid_contig_id(const std::string &id) {
    if (id.empty()) {
        return false;
    }
    for (unsigned char c : id) {
        if (c <= ' ' || c >= 0x7f || c == ',' || c == '<' || c == '>' || c == '=') {
            return false;
        }
    }
    return true;
}

struct HeaderDeleter {
    void operator()(bcf_hdr_t *h) const { bcf_hdr_destroy(h); }
};
struct RecordDeleter {
    void operator()(bcf1_t *r) const { bcf_destroy(r); }
};

// Writes one file: run() settles the layout, then builds the header, opens the file and writes the
// sites, each step using what the one before left in the members. The options, path and error
// string belong to the caller and must outlive the object.
class VcfWriter {
  public:
    VcfWriter(const rmx_treeseq_t *ts, const VcfOptions &options, const std::string &path,
              std::string *error)
        : ts_(ts), options_(options), path_(path), error_(error) {}
    // run() closes the file itself and nulls file_, so this close matters when an exception such
    // as bad_alloc leaves run() halfway.
    ~VcfWriter() {
        if (file_ != nullptr) {
            hts_close(file_);
        }
    }
    VcfWriter(const VcfWriter &) = delete;
    VcfWriter &operator=(const VcfWriter &) = delete;

    int run();

  private:
    // Lets a caller store the message and return the code in one statement. The code must be
    // negative for write_sites(), which turns other values into success at its end.
    int fail(int err, const std::string &message) {
        *error_ = message;
        return err;
    }
    int build_header();
    int open_file();
    int write_sites();

    const rmx_treeseq_t *ts_;
    const VcfOptions &options_;
    const std::string &path_;
    std::string *error_;
    VcfLayout layout_;
    std::unique_ptr<bcf_hdr_t, HeaderDeleter> header_;
    htsFile *file_ = nullptr;
};

int VcfWriter::build_header() {
    // In mode "w" htslib puts the fileformat line and the PASS filter into the new header;
    // write_sites() looks PASS up later.
    header_.reset(bcf_hdr_init("w"));
    if (!header_) {
        return fail(RMX_ERR_NO_MEMORY, "cannot make a VCF header");
    }
    bcf_hdr_t *h = header_.get();
    const rmx_version_t v = rmx_version();
    std::vector<std::string> lines;
    char source[64];
    std::snprintf(source, sizeof source, "##source=ramix %d.%d.%d", v.major, v.minor, v.patch);
    lines.emplace_back(source);
    for (const std::string &line : options_.header_lines) {
        // An embedded newline would smuggle in a second line that skipped the ## test. Lines
        // shorter than two characters also compare unequal and are refused.
        if (line.compare(0, 2, "##") != 0 || line.find('\n') != std::string::npos) {
            return fail(RMX_ERR_BAD_PARAM_VALUE,
                        "a header line must start with ## and hold no newline: " + line);
        }
        lines.push_back(line);
    }
    if (layout_.rounded) {
        lines.emplace_back("##ramix_positions=Site positions of a continuous genome rounded to "
                           "the nearest whole number, then 1 added");
    }
    lines.push_back("##contig=<ID=" + options_.contig_id +
                    ",length=" + std::to_string(layout_.contig_length) + ">");
    lines.emplace_back("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">");
    for (const std::string &line : lines) {
        if (bcf_hdr_append(h, line.c_str()) != 0) {
            return fail(RMX_ERR_BAD_PARAM_VALUE, "htslib refused the header line " + line);
        }
    }
    // Samples are added in layout order, and the genotype slots in write_sites() follow the same
    // order; changing one without the other would put genotypes under the wrong names.
    for (const VcfColumn &column : layout_.columns) {
        if (bcf_hdr_add_sample(h, column.name.c_str()) != 0) {
            return fail(RMX_ERR_NO_MEMORY, "cannot add sample " + column.name);
        }
    }
    // The sync brings htslib's id and sample tables up to date with what was added, so it must
    // come before the header is written or names are looked up in it.
    if (bcf_hdr_sync(h) != 0) {
        return fail(RMX_ERR_NO_MEMORY, "cannot complete the VCF header");
    }
    return 0;
}

int VcfWriter::open_file() {
    bool bgzf = false;
    switch (options_.compression) {
    case VcfOptions::Compression::BGZF:
        bgzf = true;
        break;
    case VcfOptions::Compression::PLAIN:
        break;
    case VcfOptions::Compression::FROM_PATH: {
        auto ends_with = [&](const char *suffix) {
            const size_t n = std::strlen(suffix);
            // The size test comes first because path_.size() - n is unsigned and would wrap around
            // for a path shorter than the suffix.
            return path_.size() >= n && path_.compare(path_.size() - n, n, suffix) == 0;
        };
        bgzf = ends_with(".gz") || ends_with(".bgz");
        break;
    }
    }
    file_ = hts_open(path_.c_str(), bgzf ? "wz" : "w");
    if (file_ == nullptr) {
        return fail(RMX_ERR_IO, path_ + ": cannot open for writing: " + std::strerror(errno));
    }
    // On failure the file stays open here; run() closes and removes it.
    if (bcf_hdr_write(file_, header_.get()) != 0) {
        return fail(RMX_ERR_IO, path_ + ": cannot write the VCF header");
    }
    return 0;
}

int VcfWriter::write_sites() {
    bcf_hdr_t *h = header_.get();
    std::unique_ptr<bcf1_t, RecordDeleter> record(bcf_init());
    if (!record) {
        return fail(RMX_ERR_NO_MEMORY, "cannot make a VCF record");
    }
    const int contig = bcf_hdr_name2id(h, options_.contig_id.c_str());
    int pass = bcf_hdr_id2int(h, BCF_DT_ID, "PASS");
    const rmx_size_t P = layout_.max_ploidy;
    // Each column gets P slots, whatever its own ploidy. With columns {4, 5} and {7}, P is 2 and
    // the four slots stand for nodes 4, 5, 7 and padding.
    const size_t num_slots = layout_.columns.size() * P;
    // For each genotype slot, the sample index whose allele goes there, or -1 for the padding
    // that ends a column of lower ploidy.
    std::vector<int32_t> slot_sample(num_slots, -1);
    std::vector<int32_t> slot_phased(num_slots, 0);
    const rmx_id_t *index_of = ts_->sample_index_map;
    for (size_t c = 0; c < layout_.columns.size(); c++) {
        const std::vector<rmx_id_t> &nodes = layout_.columns[c].nodes;
        for (size_t k = 0; k < nodes.size(); k++) {
            // Genotypes are looked up by sample index, not by node id, so the node is translated
            // once here rather than at each site.
            slot_sample[c * P + k] = index_of[nodes[k]];
            slot_phased[c * P + k] = k > 0;
        }
    }
    std::vector<int32_t> gt(num_slots);
    std::string alleles;

    rmx_vargen_t gen;
    int ret = rmx_vargen_init(&gen, ts_, nullptr, 0, nullptr,
                              options_.isolated_not_missing ? RMX_ISOLATED_NOT_MISSING : 0);
    if (ret != 0) {
        rmx_vargen_free(&gen);
        return fail(ret, std::string("cannot decode genotypes: ") + rmx_strerror(ret));
    }
    rmx_variant_t *var = nullptr;
    rmx_size_t s = 0;
    // ret drives the loop: 1 means a variant was decoded, 0 the end of the sites, a negative value
    // an error. The body keeps it at 1 unless something fails.
    while ((ret = rmx_vargen_next(&gen, &var)) == 1) {
        if (var->num_alleles > kMaxVcfAlleles) {
            ret = fail(RMX_ERR_BAD_PARAM_VALUE, "site " + std::to_string(s) + " has " +
                                                    std::to_string(var->num_alleles) +
                                                    " alleles; a VCF record holds at most 65535");
            break;
        }
        alleles.clear();
        // The ret == 1 condition stops the scan at the first bad allele, so that its message is
        // the one reported.
        for (rmx_size_t a = 0; a < var->num_alleles && ret == 1; a++) {
            const char *allele = var->alleles[a];
            const rmx_size_t length = var->allele_lengths[a];
            if (!writable_allele(allele, length)) {
                ret =
                    fail(RMX_ERR_BAD_PARAM_VALUE,
                         "site " + std::to_string(s) + " (position " + site_position_text(ts_, s) +
                             ") has the allele '" + std::string(allele, length) +
                             "', which VCF cannot hold (empty, or with a comma, blank or "
                             "control character)");
            }
            if (a > 0) {
                alleles += ',';
            }
            // The joined text has the form bcf_update_alleles_str takes: alleles "A" and "T" give
            // "A,T", where the first becomes REF and the rest ALT. The order must stay that of
            // var->alleles, since the genotypes are indexes into it.
            alleles.append(allele, length);
        }
        if (ret != 1) {
            break;
        }
        bcf1_t *rec = record.get();
        bcf_clear(rec);
        rec->rid = contig;
        // Layout positions count from 1, while htslib keeps them from 0 and adds the 1 back when
        // it prints.
        rec->pos = layout_.positions[s] - 1;
        bcf_float_set_missing(rec->qual);
        // htslib's encoding is ((allele + 1) << 1) | phased, with allele -1 for missing data:
        // alleles along a column come from distinct genomes in a known order, so all but the
        // first of a column are phased.
        const int32_t *genotypes = var->genotypes;
        // For example, alleles 0 and 1 in a two-slot column become 2 and 5, printed as 0|1.
        // Missing data in a first slot becomes 0, printed as a dot.
        for (size_t i = 0; i < num_slots; i++) {
            const int32_t j = slot_sample[i];
            gt[i] = j < 0 ? bcf_int32_vector_end
                          : static_cast<int32_t>(static_cast<uint32_t>(genotypes[j] + 1) << 1) |
                                slot_phased[i];
        }
        // The genotype call is skipped when there are no slots, as htslib divides the number of
        // values by the number of samples to get the ploidy.
        if (bcf_update_alleles_str(h, rec, alleles.c_str()) != 0 ||
            bcf_update_filter(h, rec, &pass, 1) != 0 ||
            (num_slots > 0 &&
             bcf_update_genotypes(h, rec, gt.data(), static_cast<int>(num_slots)) != 0)) {
            ret =
                fail(RMX_ERR_NO_MEMORY, "cannot fill the VCF record of site " + std::to_string(s));
            break;
        }
        if (bcf_write(file_, h, rec) != 0) {
            ret = fail(RMX_ERR_IO, path_ + ": write failed");
            break;
        }
        // s moves on only after a record is written, so inside the loop it is the index of the
        // current site, both for layout_.positions and for the messages.
        s++;
    }
    rmx_vargen_free(&gen);
    // An empty message means the generator itself failed; failures in the loop body went through
    // fail() and keep their more precise text. This relies on run() having cleared the string.
    if (ret < 0 && error_->empty()) {
        return fail(ret, std::string("cannot decode site ") + std::to_string(s) + ": " +
                             rmx_strerror(ret));
    }
    return ret < 0 ? ret : 0;
}

int VcfWriter::run() {
    error_->clear();
    if (!valid_contig_id(options_.contig_id)) {
        return fail(RMX_ERR_BAD_PARAM_VALUE, "invalid contig name '" + options_.contig_id + "'");
    }
    // The layout and header come before open_file(), so a request refused there leaves an existing
    // file at the path untouched.
    int ret = vcf_layout(ts_, options_, &layout_, error_);
    if (ret == 0) {
        ret = build_header();
    }
    if (ret == 0) {
        ret = open_file();
    }
    if (ret == 0) {
        ret = write_sites();
    }
    // file_ is set only once the open succeeded, so a failed open removes nothing.
    if (file_ != nullptr) {
        const int closed = hts_close(file_);
        file_ = nullptr;
        // Closing flushes buffered output, so a full disk may show up only here. An earlier error
        // keeps its own message.
        if (closed != 0 && ret == 0) {
            ret = fail(RMX_ERR_IO, path_ + ": write failed");
        }
        // A half-written file would pass for a complete one.
        if (ret != 0 && path_ != "-") {
            // The path "-" is standard output to htslib, so there is no file to remove.
            std::remove(path_.c_str());
        }
    }
    return ret;
}

} // namespace

// Fills the columns and the 1-based positions, which come out strictly increasing. Nothing is
// written, and on failure the layout may be partly filled.
int vcf_layout(const rmx_treeseq_t *ts, const VcfOptions &options, VcfLayout *layout,
               std::string *error) {
    *layout = VcfLayout();
    const rmx_table_collection_t *tables = ts->tables;
    const rmx_id_t *node_individual = tables->nodes.individual;
    // Columns, in the order of their first sample node.
    std::vector<int64_t> individual_column(tables->individuals.num_rows, -1);
    for (rmx_size_t j = 0; j < ts->num_samples; j++) {
        const rmx_id_t u = ts->samples[j];
        const rmx_id_t ind = node_individual[u];
        // Samples without an individual get a column of their own even when haploid is off.
        // Samples 0, 1 and 2 with individuals 3, 3 and none give ind3 with nodes 0 and 1, then
        // node2.
        if (options.haploid || ind == RMX_NULL) {
            layout->columns.push_back({"node" + std::to_string(u), {u}});
            continue;
        }
        int64_t &column = individual_column[static_cast<size_t>(ind)];
        // -1 marks an individual not met yet; its column is made at its first sample, and later
        // samples join it even if others lie between.
        if (column < 0) {
            column = static_cast<int64_t>(layout->columns.size());
            layout->columns.push_back({"ind" + std::to_string(ind), {}});
        }
        layout->columns[static_cast<size_t>(column)].nodes.push_back(u);
    }
    for (const VcfColumn &column : layout->columns) {
        layout->max_ploidy = std::max<rmx_size_t>(layout->max_ploidy, column.nodes.size());
    }

    const bool discrete = rmx_treeseq_get_discrete_genome(ts);
    layout->rounded = !discrete;
    const rmx_site_table_t &sites = tables->sites;
    const double L = tables->sequence_length;
    int64_t previous = 0;
    layout->positions.resize(sites.num_rows);
    for (rmx_size_t s = 0; s < sites.num_rows; s++) {
        const double x = sites.position[s];
        // Positions lie in [0, L); VCF 4.2 positions are 32-bit.
        const double rounded = discrete ? x : std::round(x);
        // The limit is tested on the double, before the cast to an integer. Written as a negation,
        // the test also refuses NaN.
        if (!(rounded + 1 <= INT32_MAX)) {
            *error = "site " + std::to_string(s) + " (position " + site_position_text(ts, s) +
                     ") is beyond the largest VCF position";
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        int64_t p = static_cast<int64_t>(rounded) + 1;
        // Sites are expected in increasing order of position. previous is the position last
        // assigned, perhaps already shifted, so p can be below it as well as equal. Sites at 1.2,
        // 1.4 and 1.6 first give 2, 2 and 3; with shifting they end at 2, 3 and 4.
        if (s > 0 && p <= previous) {
            if (!options.shift_collisions) {
                *error = "sites " + std::to_string(s - 1) + " and " + std::to_string(s) +
                         " (positions " + site_position_text(ts, s - 1) + " and " +
                         site_position_text(ts, s) + ") both fall on VCF position " +
                         std::to_string(previous) + " after rounding";
                return RMX_ERR_BAD_PARAM_VALUE;
            }
            p = previous + 1;
            // A shift can pass the limit although the rounded position itself was within it.
            if (p > INT32_MAX) {
                *error = "site " + std::to_string(s) + " cannot move past the largest VCF position";
                return RMX_ERR_BAD_PARAM_VALUE;
            }
        }
        layout->positions[s] = p;
        previous = p;
    }
    const double length = std::ceil(L);
    // Converting a double of 2^63 or more to int64_t is undefined, so such lengths are capped
    // instead.
    layout->contig_length =
        length < static_cast<double>(INT64_MAX) ? static_cast<int64_t>(length) : INT64_MAX;
    // Rounding and shifting can push the last site past the genome's end: with length 10, a site
    // at 9.7 rounds to 10 and lands on 11, so the contig is declared 11 long.
    if (previous > layout->contig_length) {
        layout->contig_length = previous;
    }
    return 0;
}

int write_vcf(const rmx_treeseq_t *ts, const VcfOptions &options, const std::string &path,
              std::string *error) {
    // Strings and vectors may throw while the writer works; callers get an error code instead,
    // after the writer's destructor has closed the file.
    try {
        VcfWriter writer(ts, options, path, error);
        return writer.run();
    } catch (const std::bad_alloc &) {
        *error = "out of memory";
        return RMX_ERR_NO_MEMORY;
    }
}

} // namespace ramix_tools
