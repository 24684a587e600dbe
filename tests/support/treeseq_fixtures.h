// Tree sequences for tests, from the simulator or the random genealogy generator, held by the
// shared owner and ready to query.
#ifndef RMX_TEST_TREESEQ_FIXTURES_H
#define RMX_TEST_TREESEQ_FIXTURES_H

#include <memory>
#include <vector>

#include "sim/simulator.h"
#include "support/owned_tables.h"
#include "support/random_trees_gen.h"

namespace rmx_test {

// The tree sequence of tables (edge indexes built when missing), which are freed either way.
// ret is what filling the tables returned; null when that or the build failed.
std::unique_ptr<TreeSeq> treeseq_from_tables(rmx_table_collection_t *tables, int ret);

// A genealogy from the coalescent simulator.
std::unique_ptr<TreeSeq> coalescent_treeseq(const sim::CoalescentParams &params);

// A coalescent genealogy with mutations thrown on it at mutation_rate (none when 0). Finite
// sites put them on whole positions, where several may hit one site.
std::unique_ptr<TreeSeq> mutated_coalescent_treeseq(const sim::CoalescentParams &params,
                                                    double mutation_rate, uint64_t mutation_seed,
                                                    bool finite_sites);

// The same for n samples over [0, L) at recombination rate rho, simulated from seed; finite
// sites also put the breakpoints on whole positions.
std::unique_ptr<TreeSeq> mutated_coalescent_treeseq(uint32_t n, double L, double rho,
                                                    double mutation_rate, uint64_t seed,
                                                    uint64_t mutation_seed, bool finite_sites);

// A coalescent genealogy with every edge cut out of [gap_left, gap_right), which is left
// without any tree: many branches come and go before the stretch without edges.
std::unique_ptr<TreeSeq> coalescent_with_gap(const sim::CoalescentParams &params, double gap_left,
                                             double gap_right);

// A random genealogy of awkward shape (internal samples, several roots, gaps).
std::unique_ptr<TreeSeq> random_treeseq(const RandomTreesOptions &options);

// One edge of a genealogy written out by hand.
struct SmallEdge {
    double left, right;
    rmx_id_t parent, child;
};

// A genealogy over [0, L) of nodes with the given times (flagged as samples where is_sample
// says) and edges in any order, sorted here.
std::unique_ptr<TreeSeq> small_treeseq(const std::vector<double> &times,
                                       const std::vector<bool> &is_sample,
                                       const std::vector<SmallEdge> &edges, double L);

} // namespace rmx_test

#endif
