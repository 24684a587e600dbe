/*
 * Generates a random genealogy straight into a table collection. Nodes get random times, the
 * genome is cut into intervals, and each interval gets a forest held as an array of parents
 * indexed by node. Runs of intervals with the same parent become edges, and mutations are placed
 * on the forest that covers their site. The order of the stages matters, because later ones read
 * what earlier ones left in time_, breaks_ and forests_, and because they share one random stream.
 * A list of named option sets offers variations to feed to the same generator.
 */
#include "support/random_trees_gen.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace rmx_test {

namespace {

// One parent and child link over the span from left up to, but not including, right. Edges are
// gathered in this form so that they can be sorted before any row is written.
struct Edge {
    double left, right;
    rmx_id_t parent, child;
};

// Serves a single run on empty tables: the stages append to the vectors and to the tables, and
// they take row ids to start at 0. It keeps a reference to the options and a pointer to the
// tables, so both must outlive it.
class Generator {
  public:
    Generator(const RandomTreesOptions &o, rmx_table_collection_t *t)
        : o_(o), t_(t), rng_(o.seed) {}

    int run() {
        t_->sequence_length = o_.sequence_length;
        int ret = make_nodes();
        if (ret < 0) {
            return ret;
        }
        make_breakpoints();
        make_forests();
        ret = add_edges();
        if (ret < 0) {
            return ret;
        }
        // The edges are final at this point; the sites and mutations added next do not touch them,
        // so the index stays good.
        ret = rmx_table_collection_build_index(t_, 0);
        if (ret < 0) {
            return ret;
        }
        ret = add_sites_and_mutations();
        if (ret < 0) {
            return ret;
        }
        // Mutation rows are added with a parent of RMX_NULL, so this has to come after the last of
        // them.
        return rmx_table_collection_compute_mutation_parents(t_, 0);
    }

  private:
    // The standard does not fix the algorithms of its distributions or of std::shuffle, so one
    // seed can give different tables under different standard libraries.
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
    // Both ends are included, and hi must not be below lo.
    int uniform_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return uniform() < p; }

    // Populations and individuals go in first, so that nodes can refer to them by ids from 0 to
    // the count minus 1. Times and sample flags are gathered before any node row is added, because
    // the shuffle has to happen before ids are given out.
    int make_nodes() {
        for (int j = 0; j < o_.num_populations; j++) {
            if (rmx_population_table_add_row(&t_->populations, nullptr, 0) < 0) {
                return RMX_ERR_NO_MEMORY;
            }
        }
        for (int j = 0; j < o_.num_individuals; j++) {
            if (rmx_individual_table_add_row(&t_->individuals, 0, nullptr, 0, nullptr, 0, nullptr,
                                             0) < 0) {
                return RMX_ERR_NO_MEMORY;
            }
        }
        struct Proto {
            double time;
            bool sample;
        };
        std::vector<Proto> protos;
        for (int j = 0; j < o_.num_leaf_samples; j++) {
            protos.push_back({0.0, true});
        }
        // With 12 internal nodes this is 26: whole times run from 1 to 26 and fractional ones
        // start at 0.25. Either way an internal node is older than a leaf sample. Whole times may
        // coincide, and nodes of equal age are never linked.
        const double max_time = 2.0 * (o_.num_internal + 1);
        for (int j = 0; j < o_.num_internal; j++) {
            double time = o_.integer_times ? uniform_int(1, static_cast<int>(max_time))
                                           : 0.25 + uniform() * max_time;
            protos.push_back({time, chance(o_.internal_sample_prob)});
        }
        // Node ids in no time order, so that nothing relies on older nodes having larger ids.
        std::shuffle(protos.begin(), protos.end(), rng_);
        for (const Proto &p : protos) {
            // The count is tested first because with no populations the range 0 to -1 would be
            // invalid; the same holds for individuals below.
            const rmx_id_t population = o_.num_populations > 0 && chance(0.8)
                                            ? uniform_int(0, o_.num_populations - 1)
                                            : RMX_NULL;
            const rmx_id_t individual = o_.num_individuals > 0 && chance(0.5)
                                            ? uniform_int(0, o_.num_individuals - 1)
                                            : RMX_NULL;
            const rmx_id_t id =
                rmx_node_table_add_row(&t_->nodes, p.sample ? RMX_NODE_IS_SAMPLE : 0, p.time,
                                       population, individual, nullptr, 0);
            if (id < 0) {
                return id;
            }
            // Ids count up from 0, so time_[id] is the time of that node.
            time_.push_back(p.time);
        }
        return 0;
    }

    // Leaves breaks_ strictly increasing from 0 to the sequence length. Interval k runs from
    // breaks_[k] to breaks_[k + 1], so there is one more break than there are intervals.
    void make_breakpoints() {
        const double L = o_.sequence_length;
        std::set<double> points;
        const int wanted = std::max(0, o_.num_intervals - 1);
        // The set drops duplicates, and whole numbers are in short supply: a length of 100 offers
        // only 1 to 99. The cap on attempts ends the loop when the wanted number cannot be
        // reached, so there may be fewer intervals than asked for.
        for (int attempts = 0; static_cast<int>(points.size()) < wanted && attempts < 100 * wanted;
             attempts++) {
            double x = o_.integer_coordinates ? std::floor(uniform() * L) : uniform() * L;
            // Both ends of the genome are added below; letting them in here would create an empty
            // interval.
            if (x > 0 && x < L) {
                points.insert(x);
            }
        }
        breaks_.push_back(0);
        breaks_.insert(breaks_.end(), points.begin(), points.end());
        breaks_.push_back(L);
    }

    // Picks evenly among the nodes strictly older than c, or gives RMX_NULL when there is none or
    // the node is detached. Since each parent is strictly older than its child, no forest can
    // contain a cycle.
    rmx_id_t random_parent(rmx_id_t c) {
        std::vector<rmx_id_t> older;
        for (size_t u = 0; u < time_.size(); u++) {
            if (time_[u] > time_[c]) {
                older.push_back(static_cast<rmx_id_t>(u));
            }
        }
        if (older.empty() || chance(o_.detach_prob)) {
            return RMX_NULL;
        }
        return older[uniform_int(0, static_cast<int>(older.size()) - 1)];
    }

    // Carries one parent array from interval to interval and redraws each entry with change_prob,
    // so neighbouring forests are related. A redraw may return the parent the node already had.
    void make_forests() {
        const size_t n = time_.size();
        std::vector<rmx_id_t> state(n);
        for (size_t c = 0; c < n; c++) {
            state[c] = random_parent(static_cast<rmx_id_t>(c));
        }
        for (size_t k = 0; k + 1 < breaks_.size(); k++) {
            if (k > 0) {
                for (size_t c = 0; c < n; c++) {
                    if (chance(o_.change_prob)) {
                        state[c] = random_parent(static_cast<rmx_id_t>(c));
                    }
                }
            }
            // A gap stores a forest without parents but leaves state alone, so the interval after
            // it continues from the parents in force before it.
            if (chance(o_.gap_prob)) {
                forests_.push_back(std::vector<rmx_id_t>(n, RMX_NULL));
            } else {
                forests_.push_back(state);
            }
        }
    }

    // Joins neighbouring intervals in which a child keeps its parent. With breaks 0, 30, 70, 100
    // and parents 5, 5, 7, the child gets one edge from 0 to 70 under 5 and one from 70 to 100
    // under 7.
    int add_edges() {
        std::vector<Edge> edges;
        const size_t n = time_.size();
        for (size_t c = 0; c < n; c++) {
            size_t k = 0;
            while (k < forests_.size()) {
                const rmx_id_t p = forests_[k][c];
                size_t end = k + 1;
                while (end < forests_.size() && forests_[end][c] == p) {
                    end++;
                }
                if (p != RMX_NULL) {
                    // breaks_[end] exists even for a run that reaches the last interval, because
                    // breaks_ is one longer than forests_.
                    edges.push_back({breaks_[k], breaks_[end], p, static_cast<rmx_id_t>(c)});
                }
                k = end;
            }
        }
        // Younger parents come first, and the edges of one parent stay together, ordered by child
        // and then left. No library sort follows before the index is built, so this comparison
        // alone decides the row order.
        std::sort(edges.begin(), edges.end(), [&](const Edge &a, const Edge &b) {
            return std::make_tuple(time_[a.parent], a.parent, a.child, a.left) <
                   std::make_tuple(time_[b.parent], b.parent, b.child, b.left);
        });
        for (const Edge &e : edges) {
            rmx_id_t ret =
                rmx_edge_table_add_row(&t_->edges, e.left, e.right, e.parent, e.child, nullptr, 0);
            if (ret < 0) {
                return ret;
            }
        }
        return 0;
    }

    // Finds the first break above x and steps back one. With breaks 0, 30, 70, 100, x = 30 finds
    // index 2 and gives interval 1, the one starting at 30. x must be at least 0 and below the
    // sequence length, or the result is no index into forests_.
    size_t interval_of(double x) const {
        size_t k = static_cast<size_t>(std::upper_bound(breaks_.begin(), breaks_.end(), x) -
                                       breaks_.begin());
        return k - 1;
    }

    std::string random_state() {
        // One state is longer than a character and one is empty. Draws are independent, so a
        // derived state may equal the ancestral one.
        static const char *alleles[] = {"A", "C", "G", "T", "AT", ""};
        return alleles[uniform_int(0, 5)];
    }

    int add_sites_and_mutations() {
        const double L = o_.sequence_length;
        std::set<double> positions;
        for (int attempts = 0;
             static_cast<int>(positions.size()) < o_.num_sites && attempts < 100 * o_.num_sites;
             attempts++) {
            double x;
            if (chance(0.2)) {
                // Sites sitting exactly on a breakpoint belong to the tree starting there.
                x = breaks_[uniform_int(0, static_cast<int>(breaks_.size()) - 2)];
            } else {
                x = o_.integer_coordinates ? std::floor(uniform() * L) : uniform() * L;
            }
            if (x >= 0 && x < L) {
                positions.insert(x);
            }
        }
        rmx_id_t site = 0;
        // The set yields distinct positions in increasing order, so rows are added sorted and site
        // matches the id of the row just added.
        for (double x : positions) {
            const std::string ancestral = random_state();
            if (rmx_site_table_add_row(&t_->sites, x, ancestral.data(), ancestral.size(), nullptr,
                                       0) < 0) {
                return RMX_ERR_NO_MEMORY;
            }
            const std::vector<rmx_id_t> &forest = forests_[interval_of(x)];
            struct Mut {
                rmx_id_t node;
                double time;
                std::string state;
            };
            std::vector<Mut> muts;
            const int k = uniform_int(0, o_.max_mutations_per_site);
            for (int j = 0; j < k; j++) {
                const rmx_id_t node = uniform_int(0, static_cast<int>(time_.size()) - 1);
                const rmx_id_t p = forest[node];
                const double lo = time_[node];
                // A mutation lies on the branch above its node, from the node's time up to its
                // parent's; a root has no parent, so one unit of time is allowed. Times 4 and 10
                // with a draw of 0.5 give 7. Should rounding carry the sum up to hi, the node's
                // own time is used.
                const double hi = p == RMX_NULL ? lo + 1.0 : time_[p];
                double mt = lo + uniform() * (hi - lo);
                if (mt >= hi) {
                    mt = lo;
                }
                muts.push_back({node, mt, random_state()});
            }
            // Older first: an ancestor's mutation then precedes its descendants' ones, with
            // known times as with unknown ones (node times order them too).
            std::stable_sort(muts.begin(), muts.end(), [&](const Mut &a, const Mut &b) {
                if (o_.known_mutation_times) {
                    return a.time > b.time;
                }
                // Mutations on the same node tie here, and the stable sort keeps them in the order
                // drawn.
                return time_[a.node] > time_[b.node];
            });
            for (const Mut &m : muts) {
                const double mt = o_.known_mutation_times ? m.time : RMX_UNKNOWN_TIME;
                if (rmx_mutation_table_add_row(&t_->mutations, site, m.node, RMX_NULL, mt,
                                               m.state.data(), m.state.size(), nullptr, 0) < 0) {
                    return RMX_ERR_NO_MEMORY;
                }
            }
            site++;
        }
        return 0;
    }

    const RandomTreesOptions &o_;
    rmx_table_collection_t *t_;
    std::mt19937_64 rng_;
    std::vector<double> time_;
    std::vector<double> breaks_;
    // forests_[k][c] is the parent of node c in interval k, or RMX_NULL.
    std::vector<std::vector<rmx_id_t>> forests_;
};

} // namespace

// Each shape starts from fresh default options and changes only the fields it is about, so it
// follows later changes to the other defaults. None sets the seed, which leaves it for the caller
// to vary.
std::vector<RandomTreesShape> random_trees_shapes() {
    struct Edit {
        const char *name;
        void (*edit)(RandomTreesOptions &);
    };
    static const Edit edits[] = {
        {"default", [](RandomTreesOptions &) {}},
        {"connected",
         [](RandomTreesOptions &o) {
             // Without detaching or gaps a node lacks a parent only when nothing is older, so
             // several roots remain only if nodes share the greatest time.
             o.detach_prob = 0;
             o.gap_prob = 0;
             o.internal_sample_prob = 0;
         }},
        {"many roots", [](RandomTreesOptions &o) { o.detach_prob = 0.45; }},
        {"gappy", [](RandomTreesOptions &o) { o.gap_prob = 0.45; }},
        {"fractional",
         [](RandomTreesOptions &o) {
             o.integer_coordinates = false;
             o.integer_times = false;
             o.known_mutation_times = false;
         }},
        {"busy",
         [](RandomTreesOptions &o) {
             o.change_prob = 0.6;
             o.num_intervals = 40;
             o.num_internal = 25;
             o.num_leaf_samples = 12;
             o.max_mutations_per_site = 6;
         }},
        {"tiny",
         [](RandomTreesOptions &o) {
             o.num_leaf_samples = 1;
             o.num_internal = 2;
             o.num_intervals = 3;
         }},
        {"no samples, no sites",
         [](RandomTreesOptions &o) {
             o.num_leaf_samples = 0;
             // Needed as well as the zero above, since internal nodes could otherwise still be
             // samples.
             o.internal_sample_prob = 0;
             o.num_sites = 0;
         }},
        {"internal samples", [](RandomTreesOptions &o) { o.internal_sample_prob = 0.7; }},
        {"one interval", [](RandomTreesOptions &o) { o.num_intervals = 1; }},
        {"many trees",
         [](RandomTreesOptions &o) {
             o.num_intervals = 60;
             o.num_sites = 80;
             o.num_individuals = 10;
         }},
    };
    std::vector<RandomTreesShape> out;
    for (const Edit &e : edits) {
        RandomTreesOptions o;
        e.edit(o);
        out.push_back({e.name, o});
    }
    return out;
}

int random_trees(const RandomTreesOptions &options, rmx_table_collection_t *tables) {
    Generator g(options, tables);
    return g.run();
}

} // namespace rmx_test
