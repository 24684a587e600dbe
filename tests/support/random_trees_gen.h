// Random valid genealogies with the awkward shapes that expose tree-movement faults:
// unary nodes, samples that are internal nodes, several roots, isolated samples, stretches
// of genome without any edge, node ids in no particular time order.
#ifndef RMX_TEST_RANDOM_TREES_GEN_H
#define RMX_TEST_RANDOM_TREES_GEN_H

#include <cstdint>
#include <string>
#include <vector>

#include "ramix/tables.h"

namespace rmx_test {

struct RandomTreesOptions {
    uint64_t seed = 1;
    int num_leaf_samples = 8; // samples at time 0
    int num_internal = 12;    // nodes at times above 0
    int num_intervals = 12;   // genome intervals before equal neighbours merge
    double sequence_length = 100;
    bool integer_coordinates = true; // breakpoints and site positions whole numbers
    bool integer_times = true;
    double internal_sample_prob = 0.15; // an internal node is also a sample
    double detach_prob = 0.1;           // a node has no parent in an interval
    double change_prob = 0.25;          // a node's parent changes at a breakpoint
    double gap_prob = 0.1;              // an interval without edges
    int num_sites = 15;
    int max_mutations_per_site = 3;
    bool known_mutation_times = true;
    int num_individuals = 4;
    int num_populations = 2;
};

// A named variation on the default options, each stressing one awkward feature.
struct RandomTreesShape {
    std::string name;
    RandomTreesOptions options;
};
std::vector<RandomTreesShape> random_trees_shapes();

// Fills an initialised, empty collection with a valid genealogy whose edges are sorted and
// indexed and whose mutation parents are computed. Returns 0 or a library error code.
int random_trees(const RandomTreesOptions &options, rmx_table_collection_t *tables);

} // namespace rmx_test

#endif
