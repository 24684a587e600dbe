// Internals shared by the statistics built on the general engine.
#ifndef RAMIX_TREES_STATS_STATS_H
#define RAMIX_TREES_STATS_STATS_H

#include "ramix/trees.h"

#include "ramix/internal/arguments.h"
#include "ramix/internal/buffer.h"

#include <cstring>

namespace rmx {

// The num_samples x num_sample_sets membership weights of sample sets that passed
// rmx_treeseq_check_sample_sets: 1.0 at (sample index of u, i) for each node u of set i, 0
// elsewhere. A node met twice in one set gives RMX_ERR_DUPLICATE_SAMPLE.
int sample_set_weights(const rmx_treeseq_t *ts, rmx_size_t num_sample_sets,
                       const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                       Buffer<double> &weights);

// The mode of a statistic that has only site and branch modes: node mode gives
// RMX_ERR_UNSUPPORTED_STAT_MODE, both bits RMX_ERR_MULTIPLE_STAT_MODES; neither is site mode.
int site_or_branch_mode(rmx_flags_t options, bool *branch);

// Null windows become the single window [0, L] held in whole_genome; others get the window
// check.
int windows_or_whole_genome(const rmx_treeseq_t *ts, rmx_size_t *num_windows,
                            const double **windows, double (&whole_genome)[2],
                            bool require_full_span);

// The bytes of the caller's result array of a x b x c doubles, multiplied in that order;
// false when they would not fit in memory, where no caller's array can be either.
inline bool result_bytes(rmx_size_t a, rmx_size_t b, rmx_size_t c, size_t *bytes) {
    rmx_size_t size;
    return checked_mul(a, b, &size) && checked_mul(size, c, &size) &&
           bytes_for<double>(size, bytes);
}

// RMX_ERR_NODE_OUT_OF_BOUNDS unless each of the n ids is a node of ts.
int check_node_ids(const rmx_treeseq_t *ts, const rmx_id_t *ids, rmx_size_t n);

// Divides each window's row of values by the window's length.
void span_normalise(double *result, rmx_size_t num_windows, const double *windows, rmx_size_t row);

// The weight vectors of the alleles of one site. The ancestral allele starts with the total;
// each mutation, in table order, moves its node's subtree vector from the allele it replaces
// to its derived allele, so that a state met again (a back or repeated mutation) is one allele.
class AlleleWeights {
  public:
    // Room for dim values per allele of the site with the most mutations.
    int allocate(const rmx_treeseq_t *ts, rmx_size_t dim);

    // Fills the weights of site from total (dim values) and state(u), the vector of node u;
    // returns the number of alleles.
    template <class State>
    rmx_size_t compute(const rmx_site_t &site, const double *total, State &&state) {
        double *weights = weights_.get();
        std::memcpy(weights, total, dim_ * sizeof(double));
        states_[0] = site.ancestral_state;
        lengths_[0] = site.ancestral_state_length;
        rmx_size_t num_alleles = 1;
        for (rmx_size_t m = 0; m < site.mutations_length; m++) {
            const rmx_mutation_t &mut = site.mutations[m];
            const rmx_size_t derived =
                find(mut.derived_state, mut.derived_state_length, num_alleles);
            if (derived == num_alleles) {
                rmx_bug_assert(num_alleles < max_alleles_);
                states_[num_alleles] = mut.derived_state;
                lengths_[num_alleles] = mut.derived_state_length;
                std::memset(weights + num_alleles * dim_, 0, dim_ * sizeof(double));
                num_alleles++;
            }
            const rmx_size_t replaced =
                find(mut.inherited_state, mut.inherited_state_length, num_alleles);
            rmx_bug_assert(replaced < num_alleles);
            const double *x = state(mut.node);
            double *to = weights + derived * dim_;
            double *from = weights + replaced * dim_;
            for (rmx_size_t k = 0; k < dim_; k++) {
                to[k] += x[k];
                from[k] -= x[k];
            }
        }
        return num_alleles;
    }

    const double *weights(rmx_size_t allele) const { return weights_.get() + allele * dim_; }

  private:
    rmx_size_t find(const char *state, rmx_size_t length, rmx_size_t num_alleles) const;

    rmx_size_t dim_ = 0;
    rmx_size_t max_alleles_ = 0;
    Buffer<double> weights_;
    Buffer<const char *> states_;
    Buffer<rmx_size_t> lengths_;
};

} // namespace rmx

#endif
