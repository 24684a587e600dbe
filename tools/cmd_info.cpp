// `ramix info`: the summary of a file that a user wants first. It comes from the store's
// header keys and key directory, where every array's type and length are recorded, and
// from the node columns; the edge arrays, usually most of a file, are read only for the
// tree count. So a file of any size is summarised at once, and a file whose tables would
// not pass `ramix check` is still described. Columns are streamed through one small buffer
// rather than read whole, so a summary needs little memory and no copy of a whole column.
#include "cli.h"

#include "colvault/colvault.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace ramix_cli {

namespace {

void row(const char *key, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void row(const char *key, const char *fmt, ...) {
    std::printf("%-20s ", key);
    std::va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::putchar('\n');
}

void count_row(const char *key, rmx_size_t n) {
    row(key, "%" PRIu64, static_cast<uint64_t>(n));
}

std::string human_size(std::uint64_t bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        unit++;
    }
    char buf[64];
    if (unit == 0) {
        std::snprintf(buf, sizeof buf, "%" PRIu64 " B", bytes);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f %s (%" PRIu64 " bytes)", value, units[unit], bytes);
    }
    return buf;
}

const char *yes_no(bool value) {
    return value ? "yes" : "no";
}

bool is_whole(double x) {
    return std::trunc(x) == x;
}

// A store opened for reading arrays piece by piece, closed at scope exit.
class Store {
  public:
    Store() { std::memset(&store_, 0, sizeof(store_)); }
    ~Store() {
        if (open_) {
            colvault_close(&store_);
        }
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    int open(const char *path) {
        open_ = true;
        const int ret = colvault_open(&store_, path, "r", 0);
        return ret == 0 ? 0 : rmx_set_cvl_error(ret);
    }
    // The directory entry of key, or nullptr when the store has no such key.
    const cvl_item_t *item(const char *key) const {
        const size_t n = std::strlen(key);
        for (size_t j = 0; j < store_.num_items; j++) {
            const cvl_item_t &it = store_.items[j];
            if (it.key_len == n && std::memcmp(it.key, key, n) == 0) {
                return &it;
            }
        }
        return nullptr;
    }
    colvault_t *get() { return &store_; }

  private:
    colvault_t store_;
    bool open_ = false;
};

// One array of a store read front to back in pieces of 256 KiB: few enough calls that they
// cost nothing next to the copying, small enough that a piece is still in the processor's
// cache when it is scanned (on a 10^7-node file, larger pieces were slower and a mapping of
// the file no faster). The store checked at open that the array lies inside the file, and it
// reports a file that ends before a piece does.
template <class T> class ArrayReader {
  public:
    static constexpr size_t kChunk = (size_t(1) << 18) / sizeof(T);

    // key must be present with the given type.
    int start(Store &store, const char *key, int type) {
        item_ = store.item(key);
        if (item_ == nullptr) {
            return RMX_ERR_REQUIRED_COL_NOT_FOUND;
        }
        if (item_->type != type) {
            return RMX_ERR_BAD_COLUMN_TYPE;
        }
        store_ = &store;
        type_ = type;
        done_ = 0;
        return chunk_.allocate(kChunk) == 0 ? 0 : RMX_ERR_NO_MEMORY;
    }
    size_t size() const { return item_->array_len; }
    // The next piece; *n is 0 once the array is read.
    int next(const T **data, size_t *n) {
        const size_t m = std::min(kChunk, item_->array_len - done_);
        *data = chunk_.get();
        *n = m;
        if (m == 0) {
            return 0;
        }
        const int ret = colvault_read_range(store_->get(), item_->key, item_->key_len, type_, done_,
                                            m, chunk_.get());
        if (ret != 0) {
            return rmx_set_cvl_error(ret);
        }
        done_ += m;
        return 0;
    }
    // Calls visit(data, n) on each piece in turn, stopping at the first non-zero return.
    template <class Visit> int each(Visit visit) {
        for (;;) {
            const T *data;
            size_t n;
            int ret = next(&data, &n);
            if (ret != 0 || n == 0) {
                return ret;
            }
            ret = visit(data, n);
            if (ret != 0) {
                return ret;
            }
        }
    }

  private:
    Store *store_ = nullptr;
    const cvl_item_t *item_ = nullptr;
    int type_ = 0;
    size_t done_ = 0;
    rmx::Buffer<T> chunk_;
};

// The node columns are all that a summary reads of a file, so their scans are written on
// 16-byte vectors (a width every target has): the compiler would not otherwise reorder the
// floating-point minimum and maximum into vector operations.
typedef uint32_t U32x4 __attribute__((vector_size(16)));
typedef double F64x2 __attribute__((vector_size(16)));
typedef int64_t I64x2 __attribute__((vector_size(16)));

// Rows of a piece of the flags column that have the sample flag.
rmx_size_t count_samples(const uint32_t *flags, size_t n) {
    static_assert((RMX_NODE_IS_SAMPLE & (RMX_NODE_IS_SAMPLE - 1)) == 0, "one bit");
    // A lane counts at most n / 4 rows, and a piece has fewer than 2^32.
    U32x4 lanes = {0, 0, 0, 0};
    size_t u = 0;
    for (; u + 4 <= n; u += 4) {
        U32x4 f;
        std::memcpy(&f, flags + u, sizeof f);
        lanes += (f & RMX_NODE_IS_SAMPLE) / RMX_NODE_IS_SAMPLE;
    }
    rmx_size_t count = rmx_size_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
    for (; u < n; u++) {
        count += (flags[u] & RMX_NODE_IS_SAMPLE) != 0;
    }
    return count;
}

// The minima, maxima and NaN marks of times taken two at a time. An infinite time needs no
// mark of its own: it ends up as the minimum or the maximum.
struct TimeLanes {
    F64x2 lo, hi;
    I64x2 nan;
    TimeLanes(double l, double h) : lo{l, l}, hi{h, h}, nan{0, 0} {}
    void add(const double *t) {
        F64x2 x;
        std::memcpy(&x, t, sizeof x);
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
        nan |= x != x;
    }
    void merge(const TimeLanes &o) {
        lo = o.lo < lo ? o.lo : lo;
        hi = o.hi > hi ? o.hi : hi;
        nan |= o.nan;
    }
};

// Widens [*lo, *hi] to hold a piece of times (at least one); false if a time is not finite.
// Four sets of lanes run side by side, so that no one chain of dependent operations sets the
// pace.
bool widen_time_range(const double *t, size_t n, double *lo, double *hi) {
    TimeLanes a(*lo, *hi), b = a, c = a, d = a;
    size_t u = 0;
    for (; u + 8 <= n; u += 8) {
        a.add(t + u);
        b.add(t + u + 2);
        c.add(t + u + 4);
        d.add(t + u + 6);
    }
    a.merge(b);
    c.merge(d);
    a.merge(c);
    bool nan = (a.nan[0] | a.nan[1]) != 0;
    double l = std::min(a.lo[0], a.lo[1]), h = std::max(a.hi[0], a.hi[1]);
    for (; u < n; u++) {
        nan = nan || std::isnan(t[u]);
        l = std::min(l, t[u]);
        h = std::max(h, t[u]);
    }
    *lo = l;
    *hi = h;
    // With one time or more read, a range still infinite at either end holds an infinite time
    // (or only NaN).
    return !nan && std::isfinite(l) && std::isfinite(h);
}

// The columns of one table as the file holds them: fixed columns of one element per row
// and ragged ones of data plus num_rows + 1 offsets.
struct Column {
    const char *key;
    int type;
    bool required;
};
struct TableKeys {
    const char *name;
    std::vector<Column> fixed;
    std::vector<Column> ragged;
};

const TableKeys kTables[] = {
    {"nodes",
     {{"nodes/time", CVL_FLOAT64, true},
      {"nodes/flags", CVL_UINT32, true},
      {"nodes/population", CVL_INT32, true},
      {"nodes/individual", CVL_INT32, true}},
     {{"nodes/metadata", CVL_UINT8, true}}},
    {"edges",
     {{"edges/left", CVL_FLOAT64, true},
      {"edges/right", CVL_FLOAT64, true},
      {"edges/parent", CVL_INT32, true},
      {"edges/child", CVL_INT32, true}},
     {{"edges/metadata", CVL_UINT8, false}}},
    {"sites",
     {{"sites/position", CVL_FLOAT64, true}},
     {{"sites/ancestral_state", CVL_UINT8, true}, {"sites/metadata", CVL_UINT8, true}}},
    {"mutations",
     {{"mutations/site", CVL_INT32, true},
      {"mutations/node", CVL_INT32, true},
      {"mutations/parent", CVL_INT32, true},
      {"mutations/time", CVL_FLOAT64, false}},
     {{"mutations/derived_state", CVL_UINT8, true}, {"mutations/metadata", CVL_UINT8, true}}},
    {"individuals",
     {{"individuals/flags", CVL_UINT32, true}},
     {{"individuals/location", CVL_FLOAT64, true},
      {"individuals/parents", CVL_INT32, false},
      {"individuals/metadata", CVL_UINT8, true}}},
    {"populations", {}, {{"populations/metadata", CVL_UINT8, true}}},
    {"migrations",
     {{"migrations/left", CVL_FLOAT64, true},
      {"migrations/right", CVL_FLOAT64, true},
      {"migrations/node", CVL_INT32, true},
      {"migrations/source", CVL_INT32, true},
      {"migrations/dest", CVL_INT32, true},
      {"migrations/time", CVL_FLOAT64, true}},
     {{"migrations/metadata", CVL_UINT8, false}}},
    {"provenances",
     {},
     {{"provenances/timestamp", CVL_UINT8, true}, {"provenances/record", CVL_UINT8, true}}},
};

// A table's row count from the directory, with the checks a load makes on the lengths and
// types of its columns (not on their contents: that is `ramix check`'s part).
int row_count(const Store &store, const TableKeys &table, rmx_size_t *num_rows) {
    bool known = false;
    rmx_size_t n = 0;
    for (const Column &c : table.fixed) {
        const cvl_item_t *it = store.item(c.key);
        if (it == nullptr) {
            if (c.required) {
                return RMX_ERR_REQUIRED_COL_NOT_FOUND;
            }
            continue;
        }
        if (it->type != c.type) {
            return RMX_ERR_BAD_COLUMN_TYPE;
        }
        if (known && it->array_len != n) {
            return RMX_ERR_FILE_FORMAT;
        }
        known = true;
        n = it->array_len;
    }
    for (const Column &c : table.ragged) {
        const cvl_item_t *data = store.item(c.key);
        const std::string offset_key = std::string(c.key) + "_offset";
        const cvl_item_t *offsets = store.item(offset_key.c_str());
        if (data == nullptr && offsets == nullptr) {
            if (c.required) {
                return RMX_ERR_REQUIRED_COL_NOT_FOUND;
            }
            continue;
        }
        if (data == nullptr || offsets == nullptr) {
            return RMX_ERR_BOTH_COLUMNS_REQUIRED;
        }
        if (data->type != c.type || (offsets->type != CVL_UINT32 && offsets->type != CVL_UINT64)) {
            return RMX_ERR_BAD_COLUMN_TYPE;
        }
        if (offsets->array_len == 0 || (known && offsets->array_len != n + 1)) {
            return RMX_ERR_FILE_FORMAT;
        }
        known = true;
        n = offsets->array_len - 1;
    }
    if (!known) {
        return RMX_ERR_FILE_FORMAT;
    }
    *num_rows = n;
    return 0;
}

// What the directory and the node columns tell.
struct Summary {
    rmx_size_t counts[sizeof kTables / sizeof kTables[0]] = {};
    bool has_index = false;
    bool has_reference = false;
    rmx_size_t num_samples = 0;
    double min_time = INFINITY;
    double max_time = -INFINITY;
    bool discrete_time = true;
};

int summarise(Store &store, bool with_trees, Summary *s) {
    for (size_t t = 0; t < sizeof kTables / sizeof kTables[0]; t++) {
        int ret = row_count(store, kTables[t], &s->counts[t]);
        if (ret != 0) {
            return ret;
        }
    }
    const rmx_size_t num_nodes = s->counts[0];
    const rmx_size_t num_edges = s->counts[1];
    const cvl_item_t *insertion = store.item("indexes/edge_insertion_order");
    const cvl_item_t *removal = store.item("indexes/edge_removal_order");
    if ((insertion == nullptr) != (removal == nullptr)) {
        return RMX_ERR_BOTH_COLUMNS_REQUIRED;
    }
    if (insertion != nullptr) {
        if (insertion->type != CVL_INT32 || removal->type != CVL_INT32) {
            return RMX_ERR_BAD_COLUMN_TYPE;
        }
        if (insertion->array_len != num_edges || removal->array_len != num_edges) {
            return RMX_ERR_FILE_FORMAT;
        }
        s->has_index = true;
    }
    for (const char *key : {"reference_sequence/data", "reference_sequence/url",
                            "reference_sequence/metadata", "reference_sequence/metadata_schema"}) {
        const cvl_item_t *it = store.item(key);
        s->has_reference = s->has_reference || (it != nullptr && it->array_len > 0);
    }
    ArrayReader<uint32_t> flags;
    int ret = flags.start(store, "nodes/flags", CVL_UINT32);
    if (ret == 0) {
        ret = flags.each([&](const uint32_t *f, size_t n) {
            s->num_samples += count_samples(f, n);
            return 0;
        });
    }
    ArrayReader<double> time;
    if (ret == 0) {
        ret = time.start(store, "nodes/time", CVL_FLOAT64);
    }
    if (ret == 0 && time.size() != num_nodes) {
        ret = RMX_ERR_FILE_FORMAT;
    }
    if (ret == 0) {
        ret = time.each([&](const double *t, size_t n) {
            if (!widen_time_range(t, n, &s->min_time, &s->max_time)) {
                return RMX_ERR_TIME_NONFINITE;
            }
            // Whether times are whole numbers is told only with the tree figures.
            for (size_t u = 0; u < n && with_trees && s->discrete_time; u++) {
                s->discrete_time = is_whole(t[u]);
            }
            return 0;
        });
    }
    return ret;
}

// The trees: one per gap between consecutive distinct edge ends (0 and L included), which
// needs only the edges' coordinates, each checked to lie in [0, L).
struct TreeFigures {
    rmx_size_t num_trees = 0;
    bool discrete_genome = true;
    bool discrete_time = true;
};

// Calls visit(left, right, n) on matching pieces of the two edge coordinate columns, after
// checking each edge's interval, until it returns false.
template <class Visit> int each_edge_piece(Store &store, double L, Visit visit) {
    ArrayReader<double> left, right;
    int ret = left.start(store, "edges/left", CVL_FLOAT64);
    if (ret == 0) {
        ret = right.start(store, "edges/right", CVL_FLOAT64);
    }
    if (ret == 0 && left.size() != right.size()) {
        ret = RMX_ERR_FILE_FORMAT;
    }
    while (ret == 0) {
        const double *l, *r;
        size_t n, n_right;
        ret = left.next(&l, &n);
        if (ret == 0) {
            ret = right.next(&r, &n_right);
        }
        if (ret != 0 || n == 0) {
            break;
        }
        for (size_t j = 0; j < n; j++) {
            if (!std::isfinite(l[j]) || !std::isfinite(r[j])) {
                return RMX_ERR_GENOME_COORDS_NONFINITE;
            }
            if (l[j] < 0) {
                return RMX_ERR_LEFT_LESS_ZERO;
            }
            if (r[j] > L) {
                return RMX_ERR_RIGHT_GREATER_SEQ_LENGTH;
            }
            if (!(l[j] < r[j])) {
                return RMX_ERR_BAD_EDGE_INTERVAL;
            }
        }
        if (!visit(l, r, n)) {
            break;
        }
    }
    return ret;
}

// Whole-number coordinates (the usual case) are counted on a bitmap over [0, L] when it is
// no larger than the ends would be to sort: one pass, no sort. Anything else is sorted; the
// bitmap's pass stops at the first piece with a fraction, as the sorting pass reads and
// checks every edge again.
int count_breakpoints(Store &store, double L, size_t num_edges, TreeFigures *f) {
    const double kSmallMap = double(1 << 24);
    const bool try_map = is_whole(L) && L <= std::max(kSmallMap, 128.0 * double(num_edges + 1));
    rmx::Buffer<uint64_t> bits;
    if (try_map && bits.allocate_zeroed(static_cast<size_t>(L) / 64 + 1) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    bool whole = try_map;
    int ret = each_edge_piece(store, L, [&](const double *l, const double *r, size_t n) {
        for (size_t j = 0; j < n && whole; j++) {
            whole = is_whole(l[j]) && is_whole(r[j]);
            const size_t a = static_cast<size_t>(l[j]), b = static_cast<size_t>(r[j]);
            bits[a / 64] |= uint64_t(1) << (a % 64);
            bits[b / 64] |= uint64_t(1) << (b % 64);
        }
        return whole;
    });
    if (ret != 0) {
        return ret;
    }
    if (whole) {
        const size_t end = static_cast<size_t>(L);
        bits[0] |= 1;
        bits[end / 64] |= uint64_t(1) << (end % 64);
        rmx_size_t set = 0;
        for (uint64_t word : bits) {
            set += static_cast<rmx_size_t>(__builtin_popcountll(word));
        }
        f->num_trees = set - 1;
        return 0;
    }
    bits.reset();
    std::vector<double> ends;
    ends.reserve(2 * num_edges + 2);
    ends.push_back(0);
    ends.push_back(L);
    ret = each_edge_piece(store, L, [&](const double *l, const double *r, size_t n) {
        for (size_t j = 0; j < n; j++) {
            ends.push_back(l[j]);
            ends.push_back(r[j]);
        }
        return true;
    });
    if (ret != 0) {
        return ret;
    }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    f->num_trees = ends.size() - 1;
    for (double x : ends) {
        f->discrete_genome = f->discrete_genome && is_whole(x);
    }
    return 0;
}

// Clears *all at the first value of a float64 column that keep refuses. The column must be
// present with that type, but its values are read only while *all holds.
template <class Keep> int scan_while(Store &store, const char *key, bool *all, Keep keep) {
    ArrayReader<double> x;
    int ret = x.start(store, key, CVL_FLOAT64);
    if (ret == 0 && *all) {
        // 1 stops the reading: not an error.
        ret = x.each([&](const double *p, size_t n) {
            for (size_t j = 0; j < n && *all; j++) {
                *all = keep(p[j]);
            }
            return *all ? 0 : 1;
        });
    }
    return ret < 0 ? ret : 0;
}

int count_trees(Store &store, double L, size_t num_edges, TreeFigures *f) {
    int ret = count_breakpoints(store, L, num_edges, f);
    // Site positions and migration ends count for the genome, mutation and migration times
    // for time, as in a tree sequence.
    for (const char *key : {"sites/position", "migrations/left", "migrations/right"}) {
        if (ret == 0) {
            ret = scan_while(store, key, &f->discrete_genome, is_whole);
        }
    }
    for (const char *key : {"mutations/time", "migrations/time"}) {
        if (ret == 0 && store.item(key) != nullptr) {
            ret = scan_while(store, key, &f->discrete_time,
                             [](double t) { return is_whole(t) || rmx_is_unknown_time(t); });
        }
    }
    return ret;
}

int run_info(const Args &args) {
    const char *path = args.positional()[0].c_str();
    const bool with_trees = args.has("--trees");
    // The header keys, checked as a load checks them; the tables stay on disk.
    TableCollection header;
    int err = rmx_table_collection_load(header.get(), path,
                                        RMX_LOAD_SKIP_TABLES | RMX_LOAD_SKIP_REFERENCE_SEQUENCE);
    if (err < 0) {
        return args.library_error(path, err);
    }
    const rmx_table_collection_t *tc = header.get();
    Store store;
    err = store.open(path);
    Summary s;
    if (err == 0) {
        err = summarise(store, with_trees, &s);
    }
    TreeFigures trees;
    if (err == 0 && with_trees) {
        err = count_trees(store, tc->sequence_length, s.counts[1], &trees);
    }
    if (err < 0) {
        return args.library_error(path, err);
    }

    struct stat st {};
    bool have_size = ::stat(path, &st) == 0;
    row("file", "%s", path);
    if (have_size) {
        row("file size", "%s", human_size(static_cast<std::uint64_t>(st.st_size)).c_str());
    }
    row("file uuid", "%s", tc->file_uuid != nullptr ? tc->file_uuid : "(none)");
    row("sequence length", "%s", format_double(tc->sequence_length).c_str());
    row("time units", "%.*s", static_cast<int>(tc->time_units_length), tc->time_units);
    row("metadata", "%" PRIu64 " bytes", static_cast<uint64_t>(tc->metadata_length));
    if (with_trees) {
        count_row("trees", trees.num_trees);
    } else {
        row("trees", "(counted with --trees)");
    }
    count_row("samples", s.num_samples);
    for (size_t t = 0; t < sizeof kTables / sizeof kTables[0]; t++) {
        count_row(kTables[t].name, s.counts[t]);
    }
    if (s.min_time <= s.max_time) {
        row("time range", "%s .. %s", format_double(s.min_time).c_str(),
            format_double(s.max_time).c_str());
    } else {
        row("time range", "(no times)");
    }
    if (with_trees) {
        row("discrete genome", "%s", yes_no(trees.discrete_genome));
        row("discrete time", "%s", yes_no(s.discrete_time && trees.discrete_time));
    }
    row("indexes", "%s", s.has_index ? "present" : "absent");
    row("reference sequence", "%s", s.has_reference ? "present" : "absent");
    return finish_output(args);
}

} // namespace

const Command info_command = {
    "info",
    "FILE",
    "Summarise a .trees file: table sizes, samples, times and flags.",
    "The summary is read from the file's key directory and its node columns, so it\n"
    "takes a moment whatever the file's size; the lengths and types of all columns\n"
    "are checked, their contents are not. --trees also reads the edges' coordinates\n"
    "(and site positions, mutation and migration times) to count the trees and tell\n"
    "whether genome and times are discrete. Whether the tables form a valid tree\n"
    "sequence is what `ramix check` decides, reading every table.",
    {
        {"--trees", nullptr, "count the trees and tell whether coordinates are discrete"},
    },
    1,
    1,
    run_info,
};

} // namespace ramix_cli
