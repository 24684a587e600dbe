// Hudson's coalescent with recombination over flat arrays, mutation throwing, and a forward
// Wright-Fisher recorder. See simulator.h for the models and units.
#include "sim/simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <memory_resource>
#include <new>
#include <vector>

namespace {

// xoshiro256** seeded through splitmix64: the same stream on every platform, which the
// standard distributions do not promise.
class Rng {
  public:
    // The four state words are successive splitmix64 outputs. The mixing maps different inputs to
    // different outputs, so at most one word can be zero, and xoshiro's forbidden all-zero state
    // cannot arise, not even from seed 0.
    explicit Rng(uint64_t seed) {
        for (auto &word : s_) {
            seed += UINT64_C(0x9E3779B97F4A7C15);
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
            z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
            word = z ^ (z >> 31);
        }
    }
    // The result is computed from the state before the update, and the order of the XOR steps is
    // part of the algorithm: changing it changes the stream, and with it the output of every seed.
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
        // The high half of the 128-bit product x * n is the result; draws whose low half is below
        // 2^64 mod n are rejected, which leaves the same number of x for each result. For n = 3
        // the threshold is 1, so just a low half of 0 is redrawn. n must not be 0, as it is a
        // divisor here.
        uint64_t threshold = (0 - n) % n;
        for (;;) {
            uint64_t x = next();
            unsigned __int128 m = static_cast<unsigned __int128>(x) * n;
            if (static_cast<uint64_t>(m) >= threshold) {
                return static_cast<uint64_t>(m >> 64);
            }
        }
    }
    // Uses the draw that excludes 0, since log(0) would give an infinite time. A draw of exactly 1
    // gives a waiting time of 0, so callers must cope with ties. The rate must be positive.
    double exponential(double rate) { return -std::log(uniform_pos()) / rate; }
    // Arrivals of a unit-rate process before `mean`: linear in the result, which is what the
    // caller pays for anyway.
    uint64_t poisson(double mean) {
        // Sums unit-rate waiting times until they reach the mean; a mean of 0 gives 0 but still
        // uses up one draw.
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
    // Rounds the capacity up to a power of two and clears everything. total() and find() rely on
    // that size: the last tree node then covers the whole array.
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
        // The old values must be moved out first, because reset() clears both arrays. The tree
        // cannot be copied over, as its layout depends on the size, so it is rebuilt from the
        // values.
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
            // The tree is 1-based, and k & (~k + 1) is the lowest set bit of k. Adding it steps to
            // the next node that covers element j: from k = 3 to 4, then 8, up to the size.
            for (size_t k = j + 1; k <= size_; k += k & (~k + 1)) {
                tree_[k] += delta;
            }
            // Differences accumulate rounding error; an exact rebuild now and then bounds it.
            if (++updates_ >= (size_t(1) << 22)) {
                rebuild();
            }
        }
    }
    // With a power-of-two size the last node holds the sum of the whole array, so this needs no
    // loop.
    double total() const { return tree_[size_]; }
    // The index j whose cumulative range contains x (0 < x <= total), or capacity() when
    // rounding pushed x past the end.
    size_t find(double x) const {
        // Walks down from the largest step, skipping blocks whose sum is below x. With values 2,
        // 0, 3, 0 and x = 2.5, the blocks of 4 (sum 5) is not skipped, the block of 2 (sum 2) is,
        // and the remaining 0.5 falls in index 2. The strict comparison puts x = 2 in index 0.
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
    // Rebuilds in linear time: a node is complete when the loop reaches it, because the nodes that
    // feed into it have smaller indexes, so it can pass its sum on to its parent once.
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

// An edge says that `child` inherits [left, right) from `parent`.
struct Edge {
    double left;
    double right;
    int32_t parent;
    int32_t child;
};

// A stretch [left, right) of ancestral material, carried by tree node `node`. prev and next are
// indexes into Hudson's segment array and chain one lineage's segments from left to right; a
// lineage is known by the index of its first segment.
struct Segment {
    double left;
    double right;
    int32_t node;
    int32_t prev;
    int32_t next;
    int32_t pop; // the population of the lineage; fills what would be padding
};

constexpr int32_t kNil = -1;

// Cumulative recombination rate along the sequence, piecewise linear.
class GeneticMap {
  public:
    // Expects a map that passed valid_map: positions that strictly increase and one rate fewer
    // than positions. With positions 0, 100, 200 and rates 0.01, 0.02 the cumulative values are 0,
    // 1, 3.
    explicit GeneticMap(const sim::RecombinationMap &m) : pos_(m.position), rate_(m.rate) {
        cum_.assign(pos_.size(), 0.0);
        for (size_t j = 0; j + 1 < pos_.size(); j++) {
            cum_[j + 1] = cum_[j] + rate_[j] * (pos_[j + 1] - pos_[j]);
        }
    }
    double total() const { return cum_.back(); }
    // Interpolates within the interval that holds x and clamps outside the map. With cumulative
    // values 0, 1, 3 over 0, 100, 200, x = 150 gives 1 + 0.02 * 50 = 2.
    double at(double x) const {
        size_t j =
            static_cast<size_t>(std::upper_bound(pos_.begin(), pos_.end(), x) - pos_.begin());
        if (j == 0) {
            return 0.0;
        }
        if (j >= pos_.size()) {
            return cum_.back();
        }
        return cum_[j - 1] + rate_[j - 1] * (x - pos_[j - 1]);
    }
    // The position where the cumulative rate reaches g, never inside a stretch of rate 0.
    double inverse(double g) const {
        // upper_bound finds the first cumulative value above g, so the interval before it has
        // cum[j] <= g < cum[j + 1] and thus a positive rate. That keeps the division below from
        // dividing by 0 and steps over stretches of rate 0, where neighbouring values are equal.
        size_t j =
            static_cast<size_t>(std::upper_bound(cum_.begin(), cum_.end(), g) - cum_.begin());
        if (j == 0) {
            return pos_.front();
        }
        if (j >= cum_.size()) {
            return pos_.back();
        }
        j--;
        double x = pos_[j] + (g - cum_[j]) / rate_[j];
        // Rounding in the division could push x slightly out of its interval.
        return std::min(std::max(x, pos_[j]), pos_[j + 1]);
    }

  private:
    std::vector<double> pos_, rate_, cum_;
};

// Runs the coalescent backwards in time. Lineages are chains of segments; mass_ holds a
// recombination weight for each segment slot, so a breakpoint is drawn by cumulative weight.
// recombine() splits a chain in two, coalesce() joins two through merge(), which makes the new
// node, records edges and uses overlap_ to drop material that has reached its common ancestor. The
// run ends when no lineage is left. An object is good for one run: the two run() functions fill
// the same node, edge and segment arrays and do not clear them.
class Hudson {
  public:
    Hudson(const sim::CoalescentParams &p, const GeneticMap *map)
        : p_(p), rng_(p.seed), gap_(p.discrete_genome ? 1.0 : 0.0), map_(map),
          rec_scale_(map != nullptr ? 1.0 : p.recombination_rate),
          mass_floor_(1e-12 * (map != nullptr ? map->total() : p.sequence_length)),
          overlap_(&pool_) {}

    void run() {
        const uint32_t n = p_.num_samples;
        node_time_.assign(n, 0.0);
        lineages_.resize(1);
        mass_.reset(std::max<size_t>(1024, 2 * static_cast<size_t>(n)));
        // With fewer than two samples there is nothing to join; the nodes are already recorded and
        // there are no edges.
        if (n < 2) {
            return;
        }
        start(n);
        for (uint32_t j = 0; j < n; j++) {
            add_lineage(static_cast<int32_t>(j), 0);
        }
        std::vector<int32_t> &lineages = lineages_[0];
        const double coal_scale = 1.0 / (2.0 * p_.population_size);
        const double r = rec_scale_;
        // Material stays in a lineage as long as at least two lineages carry its position, so the
        // list holds either no lineage or two or more. The total rate is therefore positive inside
        // the loop and coalesce() finds a pair.
        while (!lineages.empty()) {
            const double k = static_cast<double>(lineages.size());
            const double coal_rate = k * (k - 1.0) / 2.0 * coal_scale;
            const double mass = recombination_mass();
            const double rec_rate = r * mass;
            const double total = coal_rate + rec_rate;
            time_ += rng_.exponential(total);
            // Picks the event type in proportion to its rate. With a recombination rate of 0 the
            // comparison is false for every draw, so recombine() is not called with an empty mass.
            if (rng_.uniform() * total < rec_rate) {
                recombine(mass);
            } else {
                coalesce(0);
            }
        }
    }

    // The structured coalescent through `model` (times in generations). Returns false, with
    // the reason, when lineages are left that can never meet.
    bool run(const sim::Demography &model, const std::vector<sim::SampleGroup> &samples,
             std::string *error);

    const std::vector<double> &node_times() const { return node_time_; }
    const std::vector<int32_t> &node_populations() const { return node_pop_; }
    const std::vector<Edge> &edges() const { return edges_; }

  private:
    // The whole sequence starts with n carriers. The entry at the sequence end is a sentinel: it
    // gives each real entry a successor, and its -1 cannot equal a count, which keeps it from
    // being joined with a neighbour.
    void start(uint32_t n) {
        overlap_.emplace(0.0, static_cast<int32_t>(n));
        overlap_.emplace(p_.sequence_length, -1);
    }
    // A whole sample genome enters as a lineage.
    void add_lineage(int32_t node, int32_t pop) {
        // alloc() stamps cur_pop_ on the segment, so it has to be set first.
        cur_pop_ = pop;
        int32_t s = alloc(0.0, p_.sequence_length, node);
        set_mass(s);
        lineages_[static_cast<size_t>(pop)].push_back(s);
    }
    // Treats a total at or below the floor as 0. Otherwise a tiny rounding residue could trigger
    // an event for which recombine() finds no segment with mass.
    double recombination_mass() const {
        double mass = rec_scale_ > 0.0 ? mass_.total() : 0.0;
        return mass > mass_floor_ ? mass : 0.0;
    }

    // Reuses a freed slot if there is one, else extends the array and grows mass_ to match, since
    // both share the same index. Extending can move the array, so a Segment reference must not be
    // held across this call. The new segment is unlinked and has no mass until set_mass() runs.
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
        seg_[s] = Segment{left, right, node, kNil, kNil, cur_pop_};
        return s;
    }
    void release(int32_t s) {
        // A freed slot must weigh nothing, or a breakpoint could be drawn in a segment that no
        // longer exists.
        mass_.set(static_cast<size_t>(s), 0.0);
        free_.push_back(s);
    }
    // The number (or length) of recombination points that split the lineage at or before the
    // segment: inside the first segment, or between the previous segment's end and this one's.
    // With a map the same stretch is measured in cumulative rate: a whole-number breakpoint k
    // cuts between k - 1 and k and weighs the rate over [k - 1, k).
    void set_mass(int32_t s) {
        const Segment &x = seg_[s];
        double m;
        if (map_ == nullptr) {
            // In a discrete genome a first segment [0, 10) has 9 breakpoints, 1 to 9. A segment
            // [15, 20) after one that ends at 10 has 10, namely 10 to 19: up to 15 they split
            // between the segments, from 16 on they cut this one. The value depends on prev, so it
            // must be refreshed when prev or its right end changes.
            m = x.prev == kNil ? x.right - x.left - gap_ : x.right - seg_[x.prev].right;
        } else {
            // With whole positions, [15, 20) after an end at 10 measures from 9 to 19, which
            // covers breakpoints 10 to 19, each by the unit stretch on its left.
            double lo = x.prev == kNil ? x.left : seg_[x.prev].right - gap_;
            m = map_->at(x.right - gap_) - map_->at(lo);
        }
        // Differences of cumulative rates can come out slightly negative, which the prefix sums do
        // not allow.
        mass_.set(static_cast<size_t>(s), std::max(m, 0.0));
    }

    // A breakpoint in segment y with the map: uniform in cumulative rate over its mass.
    double map_breakpoint(int32_t y, size_t j) {
        // Must start from the same base as set_mass(), or the draw would not match the weight that
        // selected the segment. In a discrete genome a point x = 3.7 lies in [3, 4) and becomes
        // breakpoint 4.
        const Segment &s = seg_[y];
        const bool head = s.prev == kNil;
        double base = head ? s.left : seg_[s.prev].right - gap_;
        double x = map_->inverse(map_->at(base) + rng_.uniform() * mass_.get(j));
        return p_.discrete_genome ? std::floor(x) + 1.0 : x;
    }

    // Draws a segment in proportion to its mass, then a breakpoint k within the stretch that the
    // mass measures, and splits the lineage there. Each failed draw starts over with a new
    // segment, so the choice stays proportional to mass.
    void recombine(double total) {
        int32_t y;
        double k;
        for (;;) {
            size_t j = mass_.find(rng_.uniform_pos() * total);
            // Rounding in the prefix sums can lead to an unused slot or to a segment without mass.
            if (j >= seg_.size() || mass_.get(j) <= 0.0) {
                continue;
            }
            y = static_cast<int32_t>(j);
            const Segment &s = seg_[y];
            const bool head = s.prev == kNil;
            if (map_ != nullptr) {
                k = map_breakpoint(y, j);
                if (head && !(k > s.left)) {
                    continue;
                }
            } else if (p_.discrete_genome) {
                // A positive mass means a first segment at least 2 long, so the argument of
                // below() is at least 1. For [0, 10) the result is 0 to 8 and k is 1 to 9.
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
                // A cut at the left end of a first segment would leave an empty piece.
                if (head && !(k > s.left)) {
                    continue;
                }
            }
            // Rounding can put k on the right end, where the right-hand piece would be empty.
            if (k < s.right) {
                break;
            }
        }
        // A first segment has k > left by now, so y has a predecessor here. The predecessor's mass
        // does not depend on what follows it and stays valid; y becomes a first segment and needs
        // a new one.
        if (k <= seg_[y].left) {
            // Between two segments: the lineage splits without cutting a segment.
            int32_t x = seg_[y].prev;
            seg_[x].next = kNil;
            seg_[y].prev = kNil;
            set_mass(y);
            lineages_[static_cast<size_t>(seg_[y].pop)].push_back(y);
            return;
        }
        // The right-hand piece stays in the population of the lineage it came from.
        cur_pop_ = seg_[y].pop;
        int32_t z = alloc(k, seg_[y].right, seg_[y].node);
        seg_[z].next = seg_[y].next;
        // The segment after z keeps its mass: its predecessor is now z, but that one ends where y
        // used to end.
        if (seg_[z].next != kNil) {
            seg_[seg_[z].next].prev = z;
        }
        seg_[y].next = kNil;
        seg_[y].right = k;
        set_mass(y);
        set_mass(z);
        lineages_[static_cast<size_t>(cur_pop_)].push_back(z);
    }

    void coalesce(int32_t pop) {
        std::vector<int32_t> &lineages = lineages_[static_cast<size_t>(pop)];
        const size_t k = lineages.size();
        size_t a = static_cast<size_t>(rng_.below(k));
        // Draws b from the k - 1 other lineages and shifts it past a. With k = 5 and a = 2, the
        // draws 0, 1, 2, 3 stand for 0, 1, 3, 4. At least two lineages are required.
        size_t b = static_cast<size_t>(rng_.below(k - 1));
        if (b >= a) {
            b++;
        }
        int32_t x = lineages[a];
        int32_t y = lineages[b];
        // Removes the larger index first. Each removal moves the last element into the hole, and
        // in the other order that could move the second lineage away from its index.
        for (size_t j : {std::max(a, b), std::min(a, b)}) {
            lineages[j] = lineages.back();
            lineages.pop_back();
        }
        // The node that merge() may create, and the segments it allocates, take this population.
        cur_pop_ = pop;
        int32_t z = merge(x, y);
        // When the material of both lineages has found its common ancestor, nothing is left and no
        // lineage goes back on the list.
        if (z != kNil) {
            lineages.push_back(z);
        }
    }

    // Moves the lineage at `index` of population `from` to population `to`.
    void migrate(size_t from, size_t index, size_t to) {
        std::vector<int32_t> &lineages = lineages_[from];
        int32_t head = lineages[index];
        lineages[index] = lineages.back();
        lineages.pop_back();
        // The population is stored in every segment because recombine() reads it from whichever
        // segment it hits, not from the first one.
        for (int32_t s = head; s != kNil; s = seg_[s].next) {
            seg_[s].pop = static_cast<int32_t>(to);
        }
        lineages_[to].push_back(head);
    }

    // Adds a segment to the right end of the chain that merge() is building, and sets its mass now
    // that its predecessor is known. A piece that continues the tail with the same node is
    // absorbed into it, which keeps chains short. The old next link is lost, so the caller must
    // read it beforehand.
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
        // The mass is out of date after the trim; it is set again when the rest of the segment
        // reaches append().
        seg_[x].left = r;
        return x;
    }

    // Gives each new node a time strictly above the newest one. A waiting time can be 0 or too
    // small to change time_, and then the next representable number is used, so that a parent is
    // older than its children.
    int32_t new_node() {
        double t = time_;
        if (!node_time_.empty() && !(t > newest_)) {
            t = std::nextafter(newest_, std::numeric_limits<double>::infinity());
        }
        newest_ = t;
        node_time_.push_back(t);
        // Populations are recorded in structured runs alone; an empty list makes write_genealogy()
        // use population 0.
        if (structured_) {
            node_pop_.push_back(cur_pop_);
        }
        return static_cast<int32_t>(node_time_.size() - 1);
    }

    using OverlapMap = std::pmr::map<double, int32_t>;

    // The entry whose interval contains x. Overlaps within one merge come in increasing
    // order and usually close together, so a short walk from the previous one beats a search.
    OverlapMap::iterator find_overlap(double x, OverlapMap::iterator from) {
        // An iterator at the end marks a merge without an earlier overlap. Within the walk x lies
        // before the sentinel, so the next entry exists. After 8 steps it falls back to the tree
        // search.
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
        // Splits the entry so that one starts exactly at l. With 3 samples on [0, 10) and an
        // overlap on [2, 6), the map {0:3, 10:-1} becomes {0:3, 2:3, 10:-1} here and {0:3, 2:2,
        // 6:3, 10:-1} at the end.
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
            // The successor is fetched before `it` may be erased below. If the entry reaches
            // beyond r it is split there, so that the part after r keeps its count.
            auto next = std::next(it);
            if (next->first > r) {
                next = overlap_.emplace_hint(next, r, it->second);
            }
            const double start = it->first;
            const int32_t count = --it->second;
            // Neighbouring stretches that still have more than one carrier are gathered into one
            // run, and thus one segment under v, even when their counts differ. A stretch that
            // falls to one carrier ends the run and gets no segment.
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
        // The entry at r was not lowered, but the one before it was and may now have the same
        // count. The iterator returned is at or before r, which suits the next overlap as its
        // starting point.
        if (has_prev && prev->second == it->second) {
            overlap_.erase(it);
            return prev;
        }
        return it;
    }

    // Walks two chains from left to right and builds their union. Material in one chain alone is
    // passed on unchanged; where both carry a position, the two nodes get edges to the new node v,
    // and v's material continues. Returns the first segment of the result, or kNil if nothing is
    // left. Without an overlap no node is made and the two chains simply become one.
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
                // Moves on before append() clears the link.
                x = seg_[x].next;
            } else {
                // After the swap x is the one that starts further left, which leaves three cases:
                // x ends before y starts, x starts earlier but overlaps, or both start together.
                if (seg_[y].left < seg_[x].left) {
                    std::swap(x, y);
                }
                if (seg_[x].right <= seg_[y].left) {
                    alpha = x;
                    x = seg_[x].next;
                } else if (seg_[x].left != seg_[y].left) {
                    // Cuts off the part of x before y starts. The next round then finds equal left
                    // ends and handles the overlap.
                    alpha = alloc(seg_[x].left, seg_[y].left, seg_[x].node);
                    seg_[x].left = seg_[y].left;
                } else {
                    if (v == kNil) {
                        v = new_node();
                    }
                    const double l = seg_[x].left;
                    const double r = std::min(seg_[x].right, seg_[y].right);
                    // Both edges are noted while x and y still exist; advance() may release them.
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
        // The list is indexed by child node. It is extended to cover all nodes so far, and new
        // entries say that the child has no pending edge.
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
        // Sorting breaks the indexes kept in last_pending_, which is why the entries used are
        // reset below. That also leaves the list clean for the next merge. As each event's node is
        // newer than those before it, edges_ as a whole is ordered by parent time.
        std::sort(pending_.begin(), pending_.end(), [](const Edge &a, const Edge &b) {
            return a.child != b.child ? a.child < b.child : a.left < b.left;
        });
        for (const Edge &e : pending_) {
            last_pending_[e.child] = kNil;
            edges_.push_back(e);
        }
    }

    // Held by reference, as is the map by pointer: both must outlive the simulation.
    const sim::CoalescentParams &p_;
    Rng rng_;
    const double gap_;
    const GeneticMap *map_;
    // Recombinations per unit of mass: the uniform rate, or 1 when the map measures the mass.
    const double rec_scale_;
    // Below this the remaining mass is rounding left over from removed segments.
    const double mass_floor_;
    double time_ = 0.0;
    // The time of the newest node, which every new internal node must exceed.
    double newest_ = 0.0;
    bool structured_ = false;
    int32_t cur_pop_ = 0;
    // Segments in use and free slots share this array; mass_ has the same indexing.
    std::vector<Segment> seg_;
    std::vector<int32_t> free_;
    Fenwick mass_;
    std::vector<std::vector<int32_t>> lineages_; // per population, by head segment
    std::vector<int32_t> node_pop_;
    // Declared before overlap_, which allocates from it, so that the pool is built first and
    // destroyed last.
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

// Sizes and migration rates hold piecewise between the model's event times; this is one
// deme's between two of them.
struct DemeState {
    bool active = false;
    double size = 1.0; // at time `since`
    double since = 0.0;
    // Going back in time the size changes as exp(-alpha (t - since)).
    double alpha = 0.0;
};

// Fills in the state that holds from t backwards in time. Epochs run from oldest to newest, each
// beginning where the one before it ended. If the deme does not exist at t, the state is inactive.
void deme_state_at(const sim::Deme &deme, double t, DemeState *out) {
    *out = DemeState{};
    if (!deme.exists_at(t)) {
        return;
    }
    double start = deme.start_time;
    for (const sim::DemeEpoch &e : deme.epochs) {
        if (t >= e.end_time && t < start) {
            out->active = true;
            out->size = e.end_size;
            out->since = e.end_time;
            // From 100 at time 50 to 1000 at time 0, alpha is ln(10) / 50, about 0.046, and going
            // back 50 gives 1000 * exp(-ln 10) = 100. An epoch that starts at infinity has equal
            // sizes by consistent(), so alpha is 0 there.
            out->alpha =
                e.exponential ? std::log(e.end_size / e.start_size) / (start - e.end_time) : 0.0;
            return;
        }
        start = e.end_time;
    }
}

// Alternates between random events and the model's fixed event times. Sizes and migration rates
// are set at each fixed time; in between, waiting times are drawn from the current state. A draw
// that would cross the next fixed time is dropped and drawn again from there, which is correct
// because the process has no memory. Expects a model that passed consistent(), with its times in
// generations.
bool Hudson::run(const sim::Demography &model, const std::vector<sim::SampleGroup> &samples,
                 std::string *error) {
    structured_ = true;
    const size_t num_pops = model.demes.size();
    lineages_.assign(num_pops, {});
    struct Pending {
        double time;
        int32_t node;
        int32_t pop;
    };
    std::vector<Pending> pending;
    for (const sim::SampleGroup &g : samples) {
        for (uint32_t j = 0; j < g.count; j++) {
            // Nodes are numbered in the order of the groups, before the sort by time, so samples
            // keep the indexes 0 to n - 1 and their grouping into individuals.
            const auto node = static_cast<int32_t>(node_time_.size());
            pending.push_back(Pending{g.time, node, static_cast<int32_t>(g.deme)});
            node_time_.push_back(g.time);
            node_pop_.push_back(static_cast<int32_t>(g.deme));
        }
    }
    const size_t n = pending.size();
    mass_.reset(std::max<size_t>(1024, 2 * n));
    if (n < 2) {
        return true;
    }
    // Counts the samples of later times from the outset. Material is therefore kept while an older
    // sample is still to come, even if a single lineage carries it for now.
    start(static_cast<uint32_t>(n));
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Pending &a, const Pending &b) { return a.time < b.time; });
    std::vector<double> times;
    for (const Pending &q : pending) {
        times.push_back(q.time);
    }
    for (const sim::Deme &d : model.demes) {
        times.push_back(d.start_time);
        for (const sim::DemeEpoch &e : d.epochs) {
            times.push_back(e.end_time);
        }
    }
    for (const sim::DemeMigration &m : model.migrations) {
        times.push_back(m.start_time);
        times.push_back(m.end_time);
    }
    for (const sim::DemePulse &q : model.pulses) {
        times.push_back(q.time);
    }
    // Time 0 is handled before the loop, and infinite start times are no events.
    times.erase(std::remove_if(times.begin(), times.end(),
                               [](double t) { return !(t > 0.0) || std::isinf(t); }),
                times.end());
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());

    std::vector<DemeState> state(num_pops);
    // mig[d * num_pops + s]: rate at which a lineage in d moves to s.
    std::vector<double> mig(num_pops * num_pops), mig_out(num_pops);
    size_t next_sample = 0;
    auto add_samples = [&](double t) {
        for (; next_sample < n && pending[next_sample].time <= t; next_sample++) {
            add_lineage(pending[next_sample].node, pending[next_sample].pop);
            // Nodes made from now on must be older than these samples, which may become their
            // children.
            newest_ = std::max(newest_, pending[next_sample].time);
        }
    };
    auto set_state = [&](double t) {
        for (size_t d = 0; d < num_pops; d++) {
            deme_state_at(model.demes[d], t, &state[d]);
        }
        std::fill(mig.begin(), mig.end(), 0.0);
        std::fill(mig_out.begin(), mig_out.end(), 0.0);
        for (const sim::DemeMigration &m : model.migrations) {
            // The interval includes its younger end and excludes its older one. At an event time
            // this gives the state that holds further back, in line with deme_state_at().
            if (t >= m.end_time && t < m.start_time) {
                mig[m.dest * num_pops + m.source] += m.rate;
                mig_out[m.dest] += m.rate;
            }
        }
    };
    // Picks an index by weight; rounding that runs past the end lands on the last positive one.
    auto choose = [&](const double *weights, size_t count, double total) {
        double u = rng_.uniform() * total;
        size_t last = 0;
        for (size_t j = 0; j < count; j++) {
            if (weights[j] > 0.0) {
                if (u < weights[j]) {
                    return j;
                }
                u -= weights[j];
                last = j;
            }
        }
        return last;
    };
    // Each lineage of `from` moves to one of `to` with the matching probability, or stays.
    auto scatter = [&](size_t from, const std::vector<size_t> &to, const std::vector<double> &p) {
        std::vector<int32_t> &lineages = lineages_[from];
        // Runs from the last index down because migrate() fills the hole with the last lineage;
        // that one has already had its draw, so none is moved or skipped by mistake.
        for (size_t j = lineages.size(); j-- > 0;) {
            double u = rng_.uniform();
            for (size_t k = 0; k < to.size(); k++) {
                if (u < p[k]) {
                    migrate(from, j, to[k]);
                    break;
                }
                // One uniform draw decides among the targets: with p = 0.2 and 0.3, u = 0.4 fails
                // the first test, leaves 0.2 and takes the second. From 0.5 up the lineage stays.
                u -= p[k];
            }
        }
    };

    add_samples(0.0);
    set_state(0.0);
    size_t next_event = 0;
    // Rates of the events whose rates stay constant until the next model event: recombination,
    // then per deme migration and (where the size is constant) coalescence.
    std::vector<double> rates(1 + 2 * num_pops);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (;;) {
        size_t total_lineages = 0;
        for (const auto &l : lineages_) {
            total_lineages += l.size();
        }
        // Having no lineage is not enough to stop, as samples of older times may still have to
        // enter.
        if (total_lineages == 0 && next_sample == n) {
            break;
        }
        const double t_next = next_event < times.size() ? times[next_event] : kInf;
        const double mass = recombination_mass();
        rates[0] = rec_scale_ * mass;
        double total = rates[0];
        double exp_wait = kInf;
        size_t exp_pop = 0;
        for (size_t d = 0; d < num_pops; d++) {
            const double k = static_cast<double>(lineages_[d].size());
            const double pairs = k * (k - 1.0) / 2.0;
            const DemeState &st = state[d];
            // Slot 0 is recombination, slot 1 + 2d the migration out of deme d and slot 2 + 2d its
            // coalescence; the choice of event below decodes the same layout.
            rates[1 + 2 * d] = k * mig_out[d];
            rates[2 + 2 * d] = 0.0;
            if (pairs > 0.0) {
                const double size = st.size * std::exp(-st.alpha * (time_ - st.since));
                // A deme of changing size gets its own waiting time below, so its slot in the
                // constant rates stays 0.
                if (st.alpha == 0.0) {
                    rates[2 + 2 * d] = pairs / (2.0 * size);
                } else {
                    // Inverts the integrated rate pairs / (2 N(s)) with N changing exponentially.
                    const double x = 2.0 * size * st.alpha * rng_.exponential(1.0) / pairs;
                    // With negative alpha the deme grows going back, and the rate integrated over
                    // all time is finite. If the draw exceeds it, x is at or below -1 and the
                    // lineages do not meet under this size function, hence an infinite wait.
                    const double w = x > -1.0 ? std::log1p(x) / st.alpha : kInf;
                    if (w < exp_wait) {
                        exp_wait = w;
                        exp_pop = d;
                    }
                }
            }
            total += rates[1 + 2 * d] + rates[2 + 2 * d];
        }
        double wait = total > 0.0 ? rng_.exponential(total) : kInf;
        // The earlier of the two waiting times decides. The other one is dropped and drawn afresh
        // in the next round.
        const bool growing = exp_wait < wait;
        if (growing) {
            wait = exp_wait;
        }
        if (!(time_ + wait < t_next)) {
            // With no fixed time left, an infinite wait means that no event is possible: the
            // remaining lineages sit alone in demes that no migration leaves.
            if (std::isinf(t_next)) {
                std::string where;
                for (size_t d = 0; d < num_pops; d++) {
                    if (!lineages_[d].empty()) {
                        where += (where.empty() ? "'" : ", '") + model.demes[d].name + "'";
                    }
                }
                *error = "lineages in demes " + where +
                         " can never find a common ancestor: no migration joins these demes "
                         "and none descends from another";
                return false;
            }
            // At a fixed time the order matters: samples enter first so that pulses and deme
            // starts at that time apply to them, then pulses move lineages, then demes that begin
            // here hand theirs to their ancestors, and last the rates are set for the time beyond.
            time_ = t_next;
            add_samples(time_);
            // Going through the pulses backwards undoes the last one in the file first when
            // several share a time, as suits a walk back in time.
            for (size_t j = model.pulses.size(); j-- > 0;) {
                const sim::DemePulse &q = model.pulses[j];
                // Exact comparison works because the event times were copied from these same
                // fields.
                if (q.time == time_) {
                    scatter(q.dest, q.sources, q.proportions);
                }
            }
            for (size_t d = 0; d < num_pops; d++) {
                const sim::Deme &deme = model.demes[d];
                if (deme.start_time == time_) {
                    // Repeated because proportions that add up to slightly less than 1 through
                    // rounding can leave a lineage behind. Ancestors start earlier than this deme,
                    // so lineages do not land in a deme that ends its walk at the same time.
                    while (!lineages_[d].empty()) {
                        scatter(d, deme.ancestors, deme.proportions);
                    }
                }
            }
            set_state(time_);
            next_event++;
            continue;
        }
        time_ += wait;
        if (growing) {
            coalesce(static_cast<int32_t>(exp_pop));
            continue;
        }
        const size_t event = choose(rates.data(), rates.size(), total);
        if (event == 0) {
            recombine(mass);
        } else if (event % 2 == 0) {
            coalesce(static_cast<int32_t>((event - 2) / 2));
        } else {
            const size_t d = (event - 1) / 2;
            const size_t index = static_cast<size_t>(rng_.below(lineages_[d].size()));
            const size_t to = choose(&mig[d * num_pops], num_pops, mig_out[d]);
            migrate(d, index, to);
        }
    }
    return true;
}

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
            // When a child changes parent at x, its old edge ends and its new one starts there.
            // Removing first is essential: the other order would wipe out the parent just set.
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

// Replaces the sites and mutations of the tables with new ones drawn along the edges. The number
// on an edge is Poisson with mean rate * span * branch length; positions and times are uniform.
// Without finite_sites each position keeps one mutation from "0" to "1"; with it, mutations at a
// position stack up as nucleotide changes. The nodes and edges must be in place.
int throw_mutations(rmx_table_collection_t *tables, double rate, uint64_t seed, bool finite_sites,
                    bool discrete_genome) {
    if (!(rate >= 0.0) || !std::isfinite(rate)) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    const rmx_edge_table_t &edges = tables->edges;
    const double *node_time = tables->nodes.time;
    const size_t num_nodes = tables->nodes.num_rows;
    const bool integer_positions = finite_sites || discrete_genome;
    // write_genealogy() passes the seed that also drove the genealogy; the XOR gives the mutations
    // a different stream.
    Rng rng(seed ^ UINT64_C(0x6D75746174696F6E));
    std::vector<Mutation> muts;
    for (size_t e = 0; e < edges.num_rows; e++) {
        const double left = edges.left[e];
        const double right = edges.right[e];
        const double tc = node_time[edges.child[e]];
        const double tp = node_time[edges.parent[e]];
        const double branch = tp - tc;
        // Counts the whole numbers in [left, right): for [2.5, 5.2) the bounds become 3 and 6, so
        // the 3 positions 3, 4 and 5. An edge without a whole number has span 0 and is skipped.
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
                // Rounding can reach the right end, which does not belong to the edge.
                if (!(pos < right)) {
                    pos = std::nextafter(right, -std::numeric_limits<double>::infinity());
                }
            }
            double t = tc + rng.uniform() * branch;
            // Times lie in [tc, tp). A mutation on a parent's branch is therefore strictly older
            // than one on the branch below it, on which the stacking of mutations depends.
            if (!(t < tp)) {
                t = std::nextafter(tp, -std::numeric_limits<double>::infinity());
            }
            t = std::max(t, tc);
            muts.push_back(Mutation{pos, t, edges.child[e]});
        }
    }
    // By position, then oldest first. The node breaks ties, so that the result does not depend on
    // how the sort treats equal elements.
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
            // As the oldest comes first, it is the oldest mutation at a position that stays.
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
    // For each node, the newest mutation placed on its branch at the current site. It is kNil
    // throughout between sites.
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
        // Mutation ids at this site count up from here, so id - base is the index into `state`.
        const rmx_id_t base = static_cast<rmx_id_t>(tables->mutations.num_rows);
        state.clear();
        // Oldest first, so every mutation above this one on its lineage is already placed.
        for (size_t j = first; j < last; j++) {
            const int32_t u = muts[j].node;
            int32_t parent = bottom[u];
            // An earlier mutation on the same branch is the direct parent. Otherwise the walk goes
            // up the tree to the first ancestor with one; reaching the root means that the
            // ancestral state is inherited.
            if (parent == kNil) {
                int32_t w = sweep.parent[u];
                while (w != kNil && bottom[w] == kNil) {
                    w = sweep.parent[w];
                }
                parent = w == kNil ? kNil : bottom[w];
            }
            const int inherited = parent == kNil ? ancestral : state[parent - base];
            // Adds 1 to 3 modulo 4, so the new state differs from the inherited one and the three
            // others are equally likely: from 3, the draws 0, 1, 2 give 0, 1, 2.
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
        // Resets just the nodes used, which costs time by the mutations at the site and not by the
        // number of nodes.
        for (size_t j = first; j < last; j++) {
            bottom[muts[j].node] = kNil;
        }
        first = last;
    }
    return 0;
}

// Empties the output, metadata schemas and provenance included, so rows added afterwards are
// numbered from 0, as the callers' references between tables assume.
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

// No map is valid. A map must run from exactly 0 to exactly L with strictly increasing positions
// and one finite rate per interval; GeneticMap relies on this without checking. The negated
// comparisons also reject NaN.
bool valid_map(const sim::RecombinationMap *m, double L) {
    if (m == nullptr) {
        return true;
    }
    const auto &x = m->position;
    if (x.size() < 2 || m->rate.size() + 1 != x.size() || x.front() != 0.0 || x.back() != L) {
        return false;
    }
    for (size_t j = 0; j + 1 < x.size(); j++) {
        if (!(x[j] < x[j + 1]) || !(m->rate[j] >= 0.0) || !std::isfinite(m->rate[j])) {
            return false;
        }
    }
    return true;
}

// Checks what both coalescent models need. recombination_rate must be in range even when a map is
// given, although the simulation then uses the map alone.
bool valid_params(const sim::CoalescentParams &p) {
    return valid_length(p.sequence_length, p.discrete_genome) && p.recombination_rate >= 0.0 &&
           std::isfinite(p.recombination_rate) && p.mutation_rate >= 0.0 &&
           std::isfinite(p.mutation_rate) && valid_map(p.recombination_map, p.sequence_length);
}

// Sample nodes 0 .. n-1 taken `ploidy` at a time make one individual each.
int add_sample_individuals(rmx_table_collection_t *out, size_t num_samples, uint32_t ploidy) {
    if (ploidy <= 1) {
        return 0;
    }
    // 6 samples with ploidy 2 make 3 individuals; 5 samples are an error, as one would be
    // incomplete.
    if (num_samples % ploidy != 0) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    for (size_t j = 0; j < num_samples / ploidy; j++) {
        rmx_id_t id =
            rmx_individual_table_add_row(&out->individuals, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        if (id < 0) {
            return id;
        }
    }
    return 0;
}

// Nodes (population per node, or 0 for all), edges and mutations of a finished simulation.
int write_genealogy(const Hudson &sim, const sim::CoalescentParams &p, size_t num_samples,
                    rmx_table_collection_t *out) {
    // Individuals come first because the nodes refer to them by row number: sample u belongs to
    // individual u / ploidy, so with ploidy 2 the samples 4 and 5 go to individual 2.
    int ret = add_sample_individuals(out, num_samples, p.ploidy);
    if (ret != 0) {
        return ret;
    }
    const std::vector<double> &times = sim.node_times();
    const std::vector<int32_t> &pops = sim.node_populations();
    for (size_t u = 0; u < times.size(); u++) {
        rmx_flags_t flags = u < num_samples ? RMX_NODE_IS_SAMPLE : 0;
        rmx_id_t individual =
            p.ploidy > 1 && u < num_samples ? static_cast<rmx_id_t>(u / p.ploidy) : RMX_NULL;
        // Node populations are also row numbers, in the population table that the caller has
        // filled.
        rmx_id_t pop = pops.empty() ? 0 : pops[u];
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
    // Built last, once the edges are complete.
    return rmx_table_collection_build_index(out, 0);
}

// Checks the parameters, simulates, and writes the tables at the end. `out` is first touched after
// the simulation, so bad parameters leave it as it was.
int simulate_coalescent(const sim::CoalescentParams &p, rmx_table_collection_t *out) {
    if (p.num_samples > static_cast<uint32_t>(INT32_MAX / 4) || !valid_params(p) ||
        !(p.population_size > 0.0) || !std::isfinite(p.population_size) || p.ploidy == 0 ||
        p.num_samples % p.ploidy != 0) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    // Declared before the simulation, which keeps a plain pointer to it.
    std::unique_ptr<GeneticMap> map;
    if (p.recombination_map != nullptr) {
        map = std::make_unique<GeneticMap>(*p.recombination_map);
    }
    Hudson sim(p, map.get());
    sim.run();
    int ret = clear_for_output(out, p.sequence_length);
    if (ret != 0) {
        return ret;
    }
    // Becomes row 0, the population that write_genealogy() gives to nodes without one of their
    // own.
    rmx_id_t pop = rmx_population_table_add_row(&out->populations, nullptr, 0);
    if (pop < 0) {
        return pop;
    }
    return write_genealogy(sim, p, p.num_samples, out);
}

std::string format_time(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", t);
    return buf;
}

void append_json_string(std::string *out, const std::string &s) {
    *out += '"';
    for (char c : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters. Cast to unsigned, UTF-8 text goes through unchanged.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            *out += buf;
        } else {
            *out += c;
        }
    }
    *out += '"';
}

const char kPopulationSchema[] =
    "{\"codec\":\"json\",\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\","
    "\"description\":\"Name of the deme\"},\"description\":{\"type\":\"string\",\"description\":"
    "\"What the deme stands for\"}},\"required\":[\"name\",\"description\"],"
    "\"additionalProperties\":true}";

// A model built by hand rather than read from a file gets the checks its indexes and sizes
// need before the simulation trusts them.
bool consistent(const sim::Demography &model) {
    const size_t num_pops = model.demes.size();
    auto sizes_ok = [](double x) { return x > 0.0 && std::isfinite(x); };
    for (const sim::Deme &d : model.demes) {
        // An infinite start time and an empty ancestor list must go together. At least one epoch
        // is needed because end_time() reads the last one.
        if (d.epochs.empty() || d.ancestors.size() != d.proportions.size() ||
            std::isinf(d.start_time) != d.ancestors.empty() || !(d.start_time > 0.0)) {
            return false;
        }
        double previous = d.start_time;
        for (const sim::DemeEpoch &e : d.epochs) {
            // End times must strictly decrease from the deme's start, so that each epoch has a
            // positive length to divide by. An epoch that starts at infinity must have a constant
            // size.
            if (!(e.end_time >= 0.0 && e.end_time < previous) || !sizes_ok(e.start_size) ||
                !sizes_ok(e.end_size) || (std::isinf(previous) && e.start_size != e.end_size)) {
                return false;
            }
            previous = e.end_time;
        }
        for (size_t k = 0; k < d.ancestors.size(); k++) {
            if (d.ancestors[k] >= num_pops ||
                !model.demes[d.ancestors[k]].exists_at(d.start_time) ||
                !(d.proportions[k] >= 0.0 && d.proportions[k] <= 1.0)) {
                return false;
            }
        }
    }
    for (const sim::DemeMigration &m : model.migrations) {
        if (m.source >= num_pops || m.dest >= num_pops || m.source == m.dest ||
            !(m.rate >= 0.0 && m.rate <= 1.0) || !(m.end_time >= 0.0) ||
            !(m.start_time > m.end_time)) {
            return false;
        }
    }
    for (const sim::DemePulse &q : model.pulses) {
        if (q.dest >= num_pops || q.sources.size() != q.proportions.size() || !(q.time > 0.0) ||
            !std::isfinite(q.time)) {
            return false;
        }
        for (size_t k = 0; k < q.sources.size(); k++) {
            if (q.sources[k] >= num_pops || !model.demes[q.sources[k]].exists_at(q.time) ||
                !(q.proportions[k] >= 0.0 && q.proportions[k] <= 1.0)) {
                return false;
            }
        }
    }
    return true;
}

// Converts the model and the sample times to generations in copies, simulates, and writes one
// population per deme. The number of samples and the sizes come from the groups and the model, not
// from num_samples and population_size in `p`. `error` must not be null; the public function sees
// to that.
int simulate_structured(const sim::CoalescentParams &p, const sim::Demography &model,
                        const std::vector<sim::SampleGroup> &samples, rmx_table_collection_t *out,
                        std::string *error) {
    if (!valid_params(p) || p.ploidy == 0) {
        *error = "parameters out of range";
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    // The simulation runs in generations.
    sim::Demography g = model;
    const double scale = model.generation_time;
    if (!(scale > 0.0) || !std::isfinite(scale) || g.demes.empty() || !consistent(model)) {
        *error = "the model is inconsistent (demes without epochs, indexes out of range, times "
                 "out of order or sizes that are not positive)";
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    for (sim::Deme &d : g.demes) {
        d.start_time /= scale;
        for (sim::DemeEpoch &e : d.epochs) {
            e.end_time /= scale;
        }
    }
    for (sim::DemeMigration &m : g.migrations) {
        m.start_time /= scale;
        m.end_time /= scale;
    }
    for (sim::DemePulse &q : g.pulses) {
        q.time /= scale;
    }
    g.generation_time = 1.0;
    std::vector<sim::SampleGroup> gs = samples;
    // 64 bits wide so that adding up 32-bit counts does not wrap around before the limit is
    // tested.
    uint64_t n = 0;
    for (sim::SampleGroup &s : gs) {
        if (s.deme >= model.demes.size()) {
            *error = "a sample group names a deme the model does not have";
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        const sim::Deme &d = model.demes[s.deme];
        // Tested before the conversion, so the message shows times in the model's own units.
        if (!d.exists_at(s.time)) {
            *error = "deme '" + d.name + "' does not exist at time " + format_time(s.time) +
                     " (its lifetime is (" + format_time(d.start_time) + ", " +
                     format_time(d.end_time()) + "])";
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        // Tested per group, so that an individual's genomes come from the same group and thus the
        // same deme and time.
        if (s.count % p.ploidy != 0) {
            *error = "the samples of deme '" + d.name + "' do not make whole individuals of " +
                     std::to_string(p.ploidy) + " genomes";
            return RMX_ERR_BAD_PARAM_VALUE;
        }
        s.time /= scale;
        n += s.count;
    }
    if (n > static_cast<uint64_t>(INT32_MAX / 4)) {
        *error = "too many samples";
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    std::unique_ptr<GeneticMap> map;
    if (p.recombination_map != nullptr) {
        map = std::make_unique<GeneticMap>(*p.recombination_map);
    }
    Hudson sim(p, map.get());
    if (!sim.run(g, gs, error)) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    int ret = clear_for_output(out, p.sequence_length);
    if (ret != 0) {
        return ret;
    }
    // The length leaves out the terminating null character.
    ret = rmx_population_table_set_metadata_schema(&out->populations, kPopulationSchema,
                                                   sizeof kPopulationSchema - 1);
    if (ret != 0) {
        return ret;
    }
    // Demes are written in the model's order, without skipping those that have no samples, because
    // node populations are indexes into that list.
    for (const sim::Deme &d : model.demes) {
        std::string json = "{\"name\":";
        append_json_string(&json, d.name);
        json += ",\"description\":";
        append_json_string(&json, d.description);
        json += "}";
        rmx_id_t id = rmx_population_table_add_row(&out->populations, json.data(), json.size());
        if (id < 0) {
            return id;
        }
    }
    return write_genealogy(sim, p, static_cast<size_t>(n), out);
}

// ----------------------------------------------------------------- forward Wright-Fisher

int add_mosaic_edges(rmx_table_collection_t *out, Rng &rng, const sim::WrightFisherParams &p,
                     rmx_id_t child, rmx_id_t p1, rmx_id_t p2, std::vector<double> &points) {
    const double L = p.sequence_length;
    points.clear();
    uint64_t k = p.recombination_rate > 0 ? rng.poisson(p.recombination_rate * L) : 0;
    for (uint64_t j = 0; j < k; j++) {
        if (p.discrete_genome) {
            // Whole-number crossovers lie in 1 to L - 1, so a sequence of length 1 has none.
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
        // With points 30, 30, 70 the pair at 30 has no effect, and the result is [0, 70) from the
        // first parent and [70, L) from the second.
        while (j < points.size() && points[j] == x) {
            j++;
            same++;
        }
        if (same % 2 == 0) {
            continue; // crossovers at one point cancel in pairs
        }
        // If both parents are the same node, a switch changes nothing, and the stretch continues
        // as one edge.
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
    // Simplifying renumbers the nodes, so the old ids are void; the living generation now has its
    // positions in the list as ids.
    for (size_t j = 0; j < current.size(); j++) {
        current[j] = static_cast<rmx_id_t>(j);
    }
    return 0;
}

// Simulates forwards in time: each generation adds N nodes, and each child draws its two parents
// independently from the generation before, possibly the same one twice. Times count backwards
// from the end, so founders are at G and the last generation at 0. Simplifying now and then drops
// extinct lines and keeps the tables small.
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
        // Without any generations the founders are the final population and become the samples.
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
        // The last generation is simplified even when it is not a multiple of the interval: with
        // interval 100 and 250 generations this runs at 100, 200 and 250.
        if (p.simplify_interval > 0 && (g % p.simplify_interval == 0 || g == p.generations)) {
            ret = simplify_to(out, current);
            if (ret != 0) {
                return ret;
            }
        }
    }
    // With an interval of 0 the tables keep the full history and are returned unsorted and without
    // an index. The loop above does not run for 0 generations, so that case is simplified here.
    if (p.simplify_interval > 0) {
        if (p.generations == 0) {
            ret = simplify_to(out, current);
        }
        return ret != 0 ? ret : rmx_table_collection_build_index(out, 0);
    }
    return 0;
}

} // namespace

// Turns a failed allocation into an error code, as do the other public functions below. If it
// strikes while the tables are being written, `out` may be left partly filled.
int sim::coalescent(const sim::CoalescentParams &params, rmx_table_collection_t *out) {
    try {
        return simulate_coalescent(params, out);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

int sim::coalescent(const CoalescentParams &params, const Demography &model,
                    const std::vector<SampleGroup> &samples, rmx_table_collection_t *out,
                    std::string *error) {
    // The simulation writes messages without testing the pointer, so a caller's null is replaced
    // by a dummy string. When memory runs out, no message is set.
    std::string ignored;
    try {
        return simulate_structured(params, model, samples, out,
                                   error != nullptr ? error : &ignored);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

// Existing sites and mutations are discarded, so calling this again replaces the earlier result
// and does not add to it.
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
