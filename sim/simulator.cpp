// Hudson's coalescent with recombination over flat arrays, mutation throwing, and a forward
// Wright-Fisher recorder. See simulator.h for the models and units.
#include "sim/simulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory_resource>
#include <new>
#include <vector>

namespace {

// xoshiro256** seeded through splitmix64: the same stream on every platform, which the
// standard distributions do not promise.
class Rng {
  public:
    explicit Rng(uint64_t seed) {
        for (auto &word : s_) {
            seed += UINT64_C(0x9E3779B97F4A7C15);
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
            z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
            word = z ^ (z >> 31);
        }
    }
    uint64_t next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // [0, 1)
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // (0, 1]
    double uniform_pos() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }
    // 0 .. n - 1 without modulo bias.
    uint64_t below(uint64_t n) {
        uint64_t threshold = (0 - n) % n;
        for (;;) {
            uint64_t x = next();
            unsigned __int128 m = static_cast<unsigned __int128>(x) * n;
            if (static_cast<uint64_t>(m) >= threshold) {
                return static_cast<uint64_t>(m >> 64);
            }
        }
    }
    double exponential(double rate) { return -std::log(uniform_pos()) / rate; }
    // Arrivals of a unit-rate process before `mean`: linear in the result, which is what the
    // caller pays for anyway.
    uint64_t poisson(double mean) {
        uint64_t count = 0;
        double acc = exponential(1.0);
        while (acc < mean) {
            count++;
            acc += exponential(1.0);
        }
        return count;
    }

  private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

// Prefix sums over a growable array of non-negative doubles, with search by cumulative value.
class Fenwick {
  public:
    void reset(size_t capacity) {
        size_ = 1;
        while (size_ < capacity) {
            size_ <<= 1;
        }
        tree_.assign(size_ + 1, 0.0);
        value_.assign(size_, 0.0);
        updates_ = 0;
    }
    size_t capacity() const { return size_; }
    void grow(size_t capacity) {
        if (capacity <= size_) {
            return;
        }
        std::vector<double> values = std::move(value_);
        reset(capacity);
        std::copy(values.begin(), values.end(), value_.begin());
        rebuild();
    }
    double get(size_t j) const { return value_[j]; }
    void set(size_t j, double v) {
        double delta = v - value_[j];
        value_[j] = v;
        if (delta != 0.0) {
            for (size_t k = j + 1; k <= size_; k += k & (~k + 1)) {
                tree_[k] += delta;
            }
            // Differences accumulate rounding error; an exact rebuild now and then bounds it.
            if (++updates_ >= (size_t(1) << 22)) {
                rebuild();
            }
        }
    }
    double total() const { return tree_[size_]; }
    // The index j whose cumulative range contains x (0 < x <= total), or capacity() when
    // rounding pushed x past the end.
    size_t find(double x) const {
        size_t pos = 0;
        for (size_t step = size_; step > 0; step >>= 1) {
            if (pos + step <= size_ && tree_[pos + step] < x) {
                pos += step;
                x -= tree_[pos];
            }
        }
        return pos;
    }

  private:
    void rebuild() {
        std::fill(tree_.begin(), tree_.end(), 0.0);
        for (size_t k = 1; k <= size_; k++) {
            tree_[k] += value_[k - 1];
            size_t parent = k + (k & (~k + 1));
            if (parent <= size_) {
                tree_[parent] += tree_[k];
            }
        }
        updates_ = 0;
    }
    std::vector<double> tree_;
    std::vector<double> value_;
    size_t size_ = 0;
    size_t updates_ = 0;
};

struct Edge {
    double left;
    double right;
    int32_t parent;
    int32_t child;
};

struct Segment {
    double left;
    double right;
    int32_t node;
    int32_t prev;
    int32_t next;
};

constexpr int32_t kNil = -1;

class Hudson {
  public:
    explicit Hudson(const sim::CoalescentParams &p)
        : p_(p), rng_(p.seed), gap_(p.discrete_genome ? 1.0 : 0.0), overlap_(&pool_) {}

    void run() {
        const uint32_t n = p_.num_samples;
        const double L = p_.sequence_length;
        node_time_.assign(n, 0.0);
        mass_.reset(std::max<size_t>(1024, 2 * static_cast<size_t>(n)));
        if (n < 2) {
            return;
        }
        for (uint32_t j = 0; j < n; j++) {
            int32_t s = alloc(0.0, L, static_cast<int32_t>(j));
            set_mass(s);
            lineages_.push_back(s);
        }
        overlap_.emplace(0.0, static_cast<int32_t>(n));
        overlap_.emplace(L, -1);
        const double coal_scale = 1.0 / (2.0 * p_.population_size);
        const double r = p_.recombination_rate;
        while (!lineages_.empty()) {
            const double k = static_cast<double>(lineages_.size());
            const double coal_rate = k * (k - 1.0) / 2.0 * coal_scale;
            double mass = r > 0.0 ? mass_.total() : 0.0;
            if (!(mass > 1e-12 * L)) {
                mass = 0.0;
            }
            const double rec_rate = r * mass;
            const double total = coal_rate + rec_rate;
            time_ += rng_.exponential(total);
            if (rng_.uniform() * total < rec_rate) {
                recombine(mass);
            } else {
                coalesce();
            }
        }
    }

    const std::vector<double> &node_times() const { return node_time_; }
    const std::vector<Edge> &edges() const { return edges_; }

  private:
    int32_t alloc(double left, double right, int32_t node) {
        int32_t s;
        if (!free_.empty()) {
            s = free_.back();
            free_.pop_back();
        } else {
            s = static_cast<int32_t>(seg_.size());
            seg_.push_back(Segment{});
            if (seg_.size() > mass_.capacity()) {
                mass_.grow(2 * mass_.capacity());
            }
        }
        seg_[s] = Segment{left, right, node, kNil, kNil};
        return s;
    }
    void release(int32_t s) {
        mass_.set(static_cast<size_t>(s), 0.0);
        free_.push_back(s);
    }
    // The number (or length) of recombination points that split the lineage at or before the
    // segment: inside the first segment, or between the previous segment's end and this one's.
    void set_mass(int32_t s) {
        const Segment &x = seg_[s];
        double m = x.prev == kNil ? x.right - x.left - gap_ : x.right - seg_[x.prev].right;
        mass_.set(static_cast<size_t>(s), std::max(m, 0.0));
    }

    void recombine(double total) {
        int32_t y;
        double k;
        for (;;) {
            size_t j = mass_.find(rng_.uniform_pos() * total);
            if (j >= seg_.size() || mass_.get(j) <= 0.0) {
                continue;
            }
            y = static_cast<int32_t>(j);
            const Segment &s = seg_[y];
            const bool head = s.prev == kNil;
            if (p_.discrete_genome) {
                if (head) {
                    k = s.left + 1.0 +
                        static_cast<double>(
                            rng_.below(static_cast<uint64_t>(s.right - s.left - 1.0)));
                } else {
                    double lo = seg_[s.prev].right;
                    k = lo + static_cast<double>(rng_.below(static_cast<uint64_t>(s.right - lo)));
                }
            } else {
                double lo = head ? s.left : seg_[s.prev].right;
                k = lo + rng_.uniform() * (s.right - lo);
                if (head && !(k > s.left)) {
                    continue;
                }
            }
            if (k < s.right) {
                break;
            }
        }
        if (k <= seg_[y].left) {
            // Between two segments: the lineage splits without cutting a segment.
            int32_t x = seg_[y].prev;
            seg_[x].next = kNil;
            seg_[y].prev = kNil;
            set_mass(y);
            lineages_.push_back(y);
            return;
        }
        int32_t z = alloc(k, seg_[y].right, seg_[y].node);
        seg_[z].next = seg_[y].next;
        if (seg_[z].next != kNil) {
            seg_[seg_[z].next].prev = z;
        }
        seg_[y].next = kNil;
        seg_[y].right = k;
        set_mass(y);
        set_mass(z);
        lineages_.push_back(z);
    }

    void coalesce() {
        const size_t k = lineages_.size();
        size_t a = static_cast<size_t>(rng_.below(k));
        size_t b = static_cast<size_t>(rng_.below(k - 1));
        if (b >= a) {
            b++;
        }
        int32_t x = lineages_[a];
        int32_t y = lineages_[b];
        for (size_t j : {std::max(a, b), std::min(a, b)}) {
            lineages_[j] = lineages_.back();
            lineages_.pop_back();
        }
        int32_t z = merge(x, y);
        if (z != kNil) {
            lineages_.push_back(z);
        }
    }

    void append(int32_t alpha) {
        seg_[alpha].next = kNil;
        if (tail_ != kNil && seg_[tail_].right == seg_[alpha].left &&
            seg_[tail_].node == seg_[alpha].node) {
            seg_[tail_].right = seg_[alpha].right;
            release(alpha);
            set_mass(tail_);
            return;
        }
        seg_[alpha].prev = tail_;
        if (tail_ == kNil) {
            head_ = alpha;
        } else {
            seg_[tail_].next = alpha;
        }
        tail_ = alpha;
        set_mass(alpha);
    }

    // Moves x past r: drops it when it ends there, else trims its left end.
    int32_t advance(int32_t x, double r) {
        if (seg_[x].right == r) {
            int32_t next = seg_[x].next;
            release(x);
            return next;
        }
        seg_[x].left = r;
        return x;
    }

    int32_t new_node() {
        double t = time_;
        if (!node_time_.empty() && !(t > node_time_.back())) {
            t = std::nextafter(node_time_.back(), std::numeric_limits<double>::infinity());
        }
        node_time_.push_back(t);
        return static_cast<int32_t>(node_time_.size() - 1);
    }

    using OverlapMap = std::pmr::map<double, int32_t>;

    // The entry whose interval contains x. Overlaps within one merge come in increasing
    // order and usually close together, so a short walk from the previous one beats a search.
    OverlapMap::iterator find_overlap(double x, OverlapMap::iterator from) {
        if (from != overlap_.end() && from->first <= x) {
            for (int steps = 0; steps < 8; steps++) {
                auto next = std::next(from);
                if (next->first > x) {
                    return from;
                }
                from = next;
            }
        }
        return std::prev(overlap_.upper_bound(x));
    }

    // Two lineages meet on [l, r): one lineage fewer carries it. Where a single one is left
    // the material has found its most recent common ancestor and goes no further; elsewhere
    // it continues under the new node v.
    OverlapMap::iterator decrement_overlap(double l, double r, int32_t v,
                                           OverlapMap::iterator from) {
        auto it = find_overlap(l, from);
        if (it->first != l) {
            it = overlap_.emplace_hint(std::next(it), l, it->second);
        }
        // Neighbouring stretches that end up with equal counts are joined, which keeps the
        // map, and every later walk over it, short.
        bool has_prev = it != overlap_.begin();
        auto prev = has_prev ? std::prev(it) : it;
        double run = -1.0;
        bool in_run = false;
        while (it->first < r) {
            auto next = std::next(it);
            if (next->first > r) {
                next = overlap_.emplace_hint(next, r, it->second);
            }
            const double start = it->first;
            const int32_t count = --it->second;
            if (count > 1) {
                if (!in_run) {
                    run = start;
                    in_run = true;
                }
            } else if (in_run) {
                append(alloc(run, start, v));
                in_run = false;
            }
            if (has_prev && prev->second == count) {
                overlap_.erase(it);
            } else {
                prev = it;
                has_prev = true;
            }
            it = next;
        }
        if (in_run) {
            append(alloc(run, r, v));
        }
        if (has_prev && prev->second == it->second) {
            overlap_.erase(it);
            return prev;
        }
        return it;
    }

    int32_t merge(int32_t x, int32_t y) {
        head_ = tail_ = kNil;
        int32_t v = kNil;
        auto cursor = overlap_.end();
        pending_.clear();
        while (x != kNil || y != kNil) {
            int32_t alpha = kNil;
            if (x == kNil || y == kNil) {
                if (x == kNil) {
                    std::swap(x, y);
                }
                alpha = x;
                x = seg_[x].next;
            } else {
                if (seg_[y].left < seg_[x].left) {
                    std::swap(x, y);
                }
                if (seg_[x].right <= seg_[y].left) {
                    alpha = x;
                    x = seg_[x].next;
                } else if (seg_[x].left != seg_[y].left) {
                    alpha = alloc(seg_[x].left, seg_[y].left, seg_[x].node);
                    seg_[x].left = seg_[y].left;
                } else {
                    if (v == kNil) {
                        v = new_node();
                    }
                    const double l = seg_[x].left;
                    const double r = std::min(seg_[x].right, seg_[y].right);
                    add_pending(l, r, v, seg_[x].node);
                    add_pending(l, r, v, seg_[y].node);
                    cursor = decrement_overlap(l, r, v, cursor);
                    x = advance(x, r);
                    y = advance(y, r);
                }
            }
            if (alpha != kNil) {
                append(alpha);
            }
        }
        if (v != kNil) {
            flush_edges();
        }
        return head_;
    }

    // Overlaps arrive in increasing left order, so a child's piece that continues its
    // previous one extends it.
    void add_pending(double l, double r, int32_t parent, int32_t child) {
        if (static_cast<size_t>(child) >= last_pending_.size()) {
            last_pending_.resize(node_time_.size(), kNil);
        }
        int32_t j = last_pending_[child];
        if (j != kNil && pending_[j].right == l) {
            pending_[j].right = r;
            return;
        }
        last_pending_[child] = static_cast<int32_t>(pending_.size());
        pending_.push_back(Edge{l, r, parent, child});
    }

    // Edges of one event, by child then left.
    void flush_edges() {
        std::sort(pending_.begin(), pending_.end(), [](const Edge &a, const Edge &b) {
            return a.child != b.child ? a.child < b.child : a.left < b.left;
        });
        for (const Edge &e : pending_) {
            last_pending_[e.child] = kNil;
            edges_.push_back(e);
        }
    }

    const sim::CoalescentParams &p_;
    Rng rng_;
    const double gap_;
    double time_ = 0.0;
    std::vector<Segment> seg_;
    std::vector<int32_t> free_;
    Fenwick mass_;
    std::vector<int32_t> lineages_;
    std::pmr::unsynchronized_pool_resource pool_;
    // Number of lineages carrying ancestral material, piecewise constant from each key to the
    // next; material is dropped once only one lineage would carry it.
    OverlapMap overlap_;
    std::vector<double> node_time_;
    std::vector<Edge> edges_;
    std::vector<Edge> pending_;
    std::vector<int32_t> last_pending_;
    int32_t head_ = kNil;
    int32_t tail_ = kNil;
};

bool whole(double x) {
    return std::isfinite(x) && x == std::trunc(x);
}

// ----------------------------------------------------------------- mutations

struct Mutation {
    double position;
    double time;
    int32_t node;
};

// Parents of each node at increasing positions, from the edges in any order.
class TreeSweep {
  public:
    TreeSweep(const rmx_edge_table_t &edges, size_t num_nodes) : edges_(edges) {
        size_t m = edges.num_rows;
        in_.resize(m);
        out_.resize(m);
        for (size_t j = 0; j < m; j++) {
            in_[j] = out_[j] = static_cast<int32_t>(j);
        }
        std::sort(in_.begin(), in_.end(), [&](int32_t a, int32_t b) {
            return edges.left[a] != edges.left[b] ? edges.left[a] < edges.left[b] : a < b;
        });
        std::sort(out_.begin(), out_.end(), [&](int32_t a, int32_t b) {
            return edges.right[a] != edges.right[b] ? edges.right[a] < edges.right[b] : a < b;
        });
        parent.assign(num_nodes, kNil);
    }
    // Applies every change at coordinates up to x, removals first at equal coordinates.
    void advance_to(double x) {
        const size_t m = in_.size();
        for (;;) {
            bool can_out = k_ < m && edges_.right[out_[k_]] <= x;
            bool can_in = j_ < m && edges_.left[in_[j_]] <= x;
            if (can_out && (!can_in || edges_.right[out_[k_]] <= edges_.left[in_[j_]])) {
                parent[edges_.child[out_[k_]]] = kNil;
                k_++;
            } else if (can_in) {
                parent[edges_.child[in_[j_]]] = edges_.parent[in_[j_]];
                j_++;
            } else {
                break;
            }
        }
    }
    std::vector<int32_t> parent;

  private:
    const rmx_edge_table_t &edges_;
    std::vector<int32_t> in_, out_;
    size_t j_ = 0, k_ = 0;
};

const char NUCLEOTIDES[] = "ACGT";

int throw_mutations(rmx_table_collection_t *tables, double rate, uint64_t seed, bool finite_sites,
                    bool discrete_genome) {
    if (!(rate >= 0.0) || !std::isfinite(rate)) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    const rmx_edge_table_t &edges = tables->edges;
    const double *node_time = tables->nodes.time;
    const size_t num_nodes = tables->nodes.num_rows;
    const bool integer_positions = finite_sites || discrete_genome;
    Rng rng(seed ^ UINT64_C(0x6D75746174696F6E));
    std::vector<Mutation> muts;
    for (size_t e = 0; e < edges.num_rows; e++) {
        const double left = edges.left[e];
        const double right = edges.right[e];
        const double tc = node_time[edges.child[e]];
        const double tp = node_time[edges.parent[e]];
        const double branch = tp - tc;
        const double lo = integer_positions ? std::ceil(left) : left;
        const double span = (integer_positions ? std::ceil(right) : right) - lo;
        if (!(branch > 0.0) || !(span > 0.0)) {
            continue;
        }
        uint64_t k = rng.poisson(rate * span * branch);
        for (uint64_t j = 0; j < k; j++) {
            double pos;
            if (integer_positions) {
                pos = lo + static_cast<double>(rng.below(static_cast<uint64_t>(span)));
            } else {
                pos = lo + rng.uniform() * span;
                if (!(pos < right)) {
                    pos = std::nextafter(right, -std::numeric_limits<double>::infinity());
                }
            }
            double t = tc + rng.uniform() * branch;
            if (!(t < tp)) {
                t = std::nextafter(tp, -std::numeric_limits<double>::infinity());
            }
            t = std::max(t, tc);
            muts.push_back(Mutation{pos, t, edges.child[e]});
        }
    }
    std::sort(muts.begin(), muts.end(), [](const Mutation &a, const Mutation &b) {
        if (a.position != b.position) {
            return a.position < b.position;
        }
        if (a.time != b.time) {
            return a.time > b.time;
        }
        return a.node < b.node;
    });
    rmx_site_table_clear(&tables->sites);
    rmx_mutation_table_clear(&tables->mutations);
    if (!finite_sites) {
        double last = -1.0;
        for (const Mutation &m : muts) {
            if (m.position == last) {
                continue; // one mutation per site
            }
            last = m.position;
            rmx_id_t site = rmx_site_table_add_row(&tables->sites, m.position, "0", 1, nullptr, 0);
            if (site < 0) {
                return site;
            }
            rmx_id_t ret = rmx_mutation_table_add_row(&tables->mutations, site, m.node, RMX_NULL,
                                                      m.time, "1", 1, nullptr, 0);
            if (ret < 0) {
                return ret;
            }
        }
        return 0;
    }
    TreeSweep sweep(edges, num_nodes);
    std::vector<int32_t> bottom(num_nodes, kNil);
    std::vector<int> state;
    for (size_t first = 0; first < muts.size();) {
        size_t last = first;
        while (last < muts.size() && muts[last].position == muts[first].position) {
            last++;
        }
        sweep.advance_to(muts[first].position);
        const int ancestral = static_cast<int>(rng.below(4));
        rmx_id_t site = rmx_site_table_add_row(&tables->sites, muts[first].position,
                                               &NUCLEOTIDES[ancestral], 1, nullptr, 0);
        if (site < 0) {
            return site;
        }
        const rmx_id_t base = static_cast<rmx_id_t>(tables->mutations.num_rows);
        state.clear();
        // Oldest first, so every mutation above this one on its lineage is already placed.
        for (size_t j = first; j < last; j++) {
            const int32_t u = muts[j].node;
            int32_t parent = bottom[u];
            if (parent == kNil) {
                int32_t w = sweep.parent[u];
                while (w != kNil && bottom[w] == kNil) {
                    w = sweep.parent[w];
                }
                parent = w == kNil ? kNil : bottom[w];
            }
            const int inherited = parent == kNil ? ancestral : state[parent - base];
            const int derived = (inherited + 1 + static_cast<int>(rng.below(3))) % 4;
            state.push_back(derived);
            rmx_id_t id =
                rmx_mutation_table_add_row(&tables->mutations, site, u, parent, muts[j].time,
                                           &NUCLEOTIDES[derived], 1, nullptr, 0);
            if (id < 0) {
                return id;
            }
            bottom[u] = id;
        }
        for (size_t j = first; j < last; j++) {
            bottom[muts[j].node] = kNil;
        }
        first = last;
    }
    return 0;
}

int clear_for_output(rmx_table_collection_t *out, double sequence_length) {
    int ret = rmx_table_collection_clear(
        out, RMX_CLEAR_METADATA_SCHEMAS | RMX_CLEAR_TS_METADATA_AND_SCHEMA | RMX_CLEAR_PROVENANCE);
    if (ret != 0) {
        return ret;
    }
    out->sequence_length = sequence_length;
    return 0;
}

bool valid_length(double L, bool discrete) {
    return std::isfinite(L) && L > 0 && (!discrete || whole(L));
}

int simulate_coalescent(const sim::CoalescentParams &p, rmx_table_collection_t *out) {
    if (p.num_samples > static_cast<uint32_t>(INT32_MAX / 4) ||
        !valid_length(p.sequence_length, p.discrete_genome) || !(p.population_size > 0.0) ||
        !std::isfinite(p.population_size) || !(p.recombination_rate >= 0.0) ||
        !std::isfinite(p.recombination_rate) || !(p.mutation_rate >= 0.0) ||
        !std::isfinite(p.mutation_rate) || p.ploidy == 0 || p.num_samples % p.ploidy != 0) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    Hudson sim(p);
    sim.run();
    int ret = clear_for_output(out, p.sequence_length);
    if (ret != 0) {
        return ret;
    }
    rmx_id_t pop = rmx_population_table_add_row(&out->populations, nullptr, 0);
    if (pop < 0) {
        return pop;
    }
    // With ploidy above one, sample genomes 0..k-1 are individual 0, k..2k-1 individual 1...
    if (p.ploidy > 1) {
        for (uint32_t i = 0; i < p.num_samples / p.ploidy; i++) {
            rmx_id_t id = rmx_individual_table_add_row(&out->individuals, 0, nullptr, 0, nullptr, 0,
                                                       nullptr, 0);
            if (id < 0) {
                return id;
            }
        }
    }
    const std::vector<double> &times = sim.node_times();
    for (size_t u = 0; u < times.size(); u++) {
        const bool sample = u < p.num_samples;
        rmx_flags_t flags = sample ? RMX_NODE_IS_SAMPLE : 0;
        const rmx_id_t individual =
            sample && p.ploidy > 1 ? static_cast<rmx_id_t>(u / p.ploidy) : RMX_NULL;
        rmx_id_t id =
            rmx_node_table_add_row(&out->nodes, flags, times[u], pop, individual, nullptr, 0);
        if (id < 0) {
            return id;
        }
    }
    for (const Edge &e : sim.edges()) {
        rmx_id_t id =
            rmx_edge_table_add_row(&out->edges, e.left, e.right, e.parent, e.child, nullptr, 0);
        if (id < 0) {
            return id;
        }
    }
    if (p.mutation_rate > 0.0) {
        ret = throw_mutations(out, p.mutation_rate, p.seed, p.finite_sites, p.discrete_genome);
        if (ret != 0) {
            return ret;
        }
    }
    return rmx_table_collection_build_index(out, 0);
}

// ----------------------------------------------------------------- forward Wright-Fisher

int add_mosaic_edges(rmx_table_collection_t *out, Rng &rng, const sim::WrightFisherParams &p,
                     rmx_id_t child, rmx_id_t p1, rmx_id_t p2, std::vector<double> &points) {
    const double L = p.sequence_length;
    points.clear();
    uint64_t k = p.recombination_rate > 0 ? rng.poisson(p.recombination_rate * L) : 0;
    for (uint64_t j = 0; j < k; j++) {
        if (p.discrete_genome) {
            if (L >= 2.0) {
                points.push_back(1.0 +
                                 static_cast<double>(rng.below(static_cast<uint64_t>(L) - 1)));
            }
        } else {
            double x = rng.uniform() * L;
            if (x > 0.0) {
                points.push_back(x);
            }
        }
    }
    std::sort(points.begin(), points.end());
    const rmx_id_t parents[2] = {p1, p2};
    int which = 0;
    double start = 0.0;
    for (size_t j = 0; j < points.size();) {
        const double x = points[j];
        size_t same = 0;
        while (j < points.size() && points[j] == x) {
            j++;
            same++;
        }
        if (same % 2 == 0) {
            continue; // crossovers at one point cancel in pairs
        }
        if (parents[which] != parents[which ^ 1]) {
            rmx_id_t id =
                rmx_edge_table_add_row(&out->edges, start, x, parents[which], child, nullptr, 0);
            if (id < 0) {
                return id;
            }
            start = x;
        }
        which ^= 1;
    }
    rmx_id_t id = rmx_edge_table_add_row(&out->edges, start, L, parents[which], child, nullptr, 0);
    return id < 0 ? id : 0;
}

// Sorts and reduces the tables to the history of the living generation, which becomes nodes
// 0 .. N-1.
int simplify_to(rmx_table_collection_t *tables, std::vector<rmx_id_t> &current) {
    int ret = rmx_table_collection_sort(tables, nullptr, 0);
    if (ret != 0) {
        return ret;
    }
    ret = rmx_table_collection_simplify(tables, current.data(), current.size(), 0, nullptr);
    if (ret != 0) {
        return ret;
    }
    for (size_t j = 0; j < current.size(); j++) {
        current[j] = static_cast<rmx_id_t>(j);
    }
    return 0;
}

int simulate_wright_fisher(const sim::WrightFisherParams &p, rmx_table_collection_t *out) {
    const uint32_t N = p.population_size;
    if (N == 0 || N > static_cast<uint32_t>(INT32_MAX / 4) ||
        !valid_length(p.sequence_length, p.discrete_genome) || !(p.recombination_rate >= 0.0) ||
        !std::isfinite(p.recombination_rate)) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    int ret = clear_for_output(out, p.sequence_length);
    if (ret != 0) {
        return ret;
    }
    Rng rng(p.seed);
    const double G = static_cast<double>(p.generations);
    std::vector<rmx_id_t> current(N), next(N);
    for (uint32_t j = 0; j < N; j++) {
        rmx_flags_t flags = p.generations == 0 ? RMX_NODE_IS_SAMPLE : 0;
        current[j] = rmx_node_table_add_row(&out->nodes, flags, G, RMX_NULL, RMX_NULL, nullptr, 0);
        if (current[j] < 0) {
            return current[j];
        }
    }
    std::vector<double> points;
    for (uint32_t g = 1; g <= p.generations; g++) {
        const rmx_flags_t flags = g == p.generations ? RMX_NODE_IS_SAMPLE : 0;
        for (uint32_t j = 0; j < N; j++) {
            rmx_id_t child =
                rmx_node_table_add_row(&out->nodes, flags, G - g, RMX_NULL, RMX_NULL, nullptr, 0);
            if (child < 0) {
                return child;
            }
            rmx_id_t p1 = current[rng.below(N)];
            rmx_id_t p2 = current[rng.below(N)];
            ret = add_mosaic_edges(out, rng, p, child, p1, p2, points);
            if (ret != 0) {
                return ret;
            }
            next[j] = child;
        }
        std::swap(current, next);
        if (p.simplify_interval > 0 && (g % p.simplify_interval == 0 || g == p.generations)) {
            ret = simplify_to(out, current);
            if (ret != 0) {
                return ret;
            }
        }
    }
    if (p.simplify_interval > 0) {
        if (p.generations == 0) {
            ret = simplify_to(out, current);
        }
        return ret != 0 ? ret : rmx_table_collection_build_index(out, 0);
    }
    return 0;
}

} // namespace

int sim::coalescent(const sim::CoalescentParams &params, rmx_table_collection_t *out) {
    try {
        return simulate_coalescent(params, out);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

int sim::mutate(rmx_table_collection_t *tables, double rate, uint64_t seed, bool finite_sites,
                bool discrete_genome) {
    try {
        return throw_mutations(tables, rate, seed, finite_sites, discrete_genome);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

int sim::wright_fisher(const sim::WrightFisherParams &params, rmx_table_collection_t *out) {
    try {
        return simulate_wright_fisher(params, out);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}
