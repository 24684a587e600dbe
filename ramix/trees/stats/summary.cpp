// The summary statistics on the general engine: diversity and its relatives over sample sets
// and index tuples of sets, and the trait statistics over caller weights. Each front end
// checks its own arguments, prepares the weights and hands one summary function to the
// engine; the engine folds, windows and normalises.
#define RMX_UNIT "ramix/trees"

#include "ramix/trees/stats/stats.h"

#include <cmath>

namespace {

using rmx::Buffer;

// ------------------------------------------------------------------ sample-set statistics

// The state of one call: x_i members of set i below, n_i the size of set i.
struct Counts {
    const double *x;
    const rmx_size_t *sizes;
    rmx_size_t num_sets;
    // Widened to double so that the formulas divide as reals and n - 1 or n - 2 cannot wrap
    // around, as it would in the unsigned type of the sizes.
    double n(rmx_id_t i) const { return static_cast<double>(sizes[i]); }
};

// A statistic is its arity and the value of one output for a tuple t of set indexes; one of
// arity 1 gets the output's own set as its tuple. prepare() computes once per call what
// every output shares.
struct NoShared {
    // Stands in where outputs share nothing; a statistic that declares its own prepare() and does
    // not inherit this one gets its result as the last argument of value().
    static double prepare(const Counts &) { return 0; }
};

struct Diversity : NoShared {
    static constexpr int arity = 1;
    // The chance that, of two different samples drawn in order, the first is below and the second
    // is not. With n = 4 and x = 1 it is 3 / 12 = 0.25; the complement x = 3 gives the same, and
    // the two add up to 0.5, the chance that the pair differs. A set of one sample divides 0 by 0
    // and gives NaN.
    static double value(const Counts &c, const rmx_id_t *t, double) {
        const double x = c.x[t[0]], n = c.n(t[0]);
        return x * (n - x) / (n * (n - 1));
    }
};

struct SegregatingSites : NoShared {
    static constexpr int arity = 1;
    // Summed over the alleles of a site this is the number of alleles present in the set minus
    // one: counts 1, 1 and 2 of n = 4 give 0.75 + 0.75 + 0.5 = 2. An allele the set lacks must
    // give 0, or it would count as a full 1.
    static double value(const Counts &c, const rmx_id_t *t, double) {
        const double x = c.x[t[0]], n = c.n(t[0]);
        return x > 0 ? 1 - x / n : 0;
    }
};

struct Y1 : NoShared {
    static constexpr int arity = 1;
    // Three different samples of one set, the first below and the other two not: n = 4 and x = 1
    // give 1 * 3 * 2 / 24 = 0.25. The denominator is zero for sets of fewer than three.
    static double value(const Counts &c, const rmx_id_t *t, double) {
        const double x = c.x[t[0]], n = c.n(t[0]);
        return x * (n - x) * (n - x - 1) / (n * (n - 1) * (n - 2));
    }
};

struct Divergence : NoShared {
    static constexpr int arity = 2;
    // Pairs a sample of the first set that is below with one of the second that is not. For 1 of 2
    // and 1 of 4 this is 1 * 3 / (2 * 4) = 0.375. Sets count as the same by index, not by content,
    // and then the value equals that of Diversity.
    static double value(const Counts &c, const rmx_id_t *t, double) {
        const double xi = c.x[t[0]], ni = c.n(t[0]), xj = c.x[t[1]], nj = c.n(t[1]);
        // Within one set a sample is never paired with itself.
        return t[0] == t[1] ? xi * (nj - xj) / (ni * (nj - 1)) : xi * (nj - xj) / (ni * nj);
    }
};

struct GeneticRelatedness {
    static constexpr int arity = 2;
    // The mean frequency over all sets.
    static double prepare(const Counts &c) {
        // Each set weighs the same whatever its size: 1 of 2 and 1 of 4 give (0.5 + 0.25) / 2 =
        // 0.375, not 2 / 6. Sets that no tuple names are counted too, so adding one changes every
        // output. The division relies on tuple_stat having refused an empty list of sets.
        double sum = 0;
        for (rmx_size_t k = 0; k < c.num_sets; k++) {
            sum += c.x[k] / c.n(static_cast<rmx_id_t>(k));
        }
        return sum / static_cast<double>(c.num_sets);
    }
    // With frequencies 0.5 and 0.25 and mean 0.375 the value is 0.125 * -0.125, about -0.0156:
    // sets on opposite sides of the mean come out negative.
    static double value(const Counts &c, const rmx_id_t *t, double m) {
        return (c.x[t[0]] / c.n(t[0]) - m) * (c.x[t[1]] / c.n(t[1]) - m);
    }
};

struct GeneticRelatednessNoncentred : NoShared {
    static constexpr int arity = 2;
    // The plain product of two frequencies. Unlike Divergence it makes no exception for a set with
    // itself, where each sample is also paired with itself.
    static double value(const Counts &c, const rmx_id_t *t, double) {
        return c.x[t[0]] * c.x[t[1]] / (c.n(t[0]) * c.n(t[1]));
    }
};

struct Y2 : NoShared {
    static constexpr int arity = 2;
    // One sample of the first set is below and two different ones of the second are not. With 1 of
    // 2 and 1 of 3 this is 1 * 2 * 1 / (2 * 3 * 2), about 0.167. The second set needs two samples;
    // the first can do with one.
    static double value(const Counts &c, const rmx_id_t *t, double) {
        const double xi = c.x[t[0]], ni = c.n(t[0]), xj = c.x[t[1]], nj = c.n(t[1]);
        return xi * (nj - xj) * (nj - xj - 1) / (ni * nj * (nj - 1));
    }
};

struct F2 : NoShared {
    static constexpr int arity = 2;
    // Draws two different samples from each set, hence the n - 1 factors and the need for two
    // samples in both. With sets of two, x = 2 against 0 gives 4 / 4 = 1, while 1 against 1 gives
    // -1 / 4: single values can be negative.
    static double value(const Counts &c, const rmx_id_t *t, double) {
        const double xi = c.x[t[0]], ni = c.n(t[0]), xj = c.x[t[1]], nj = c.n(t[1]);
        return (xi * (xi - 1) * (nj - xj) * (nj - xj - 1) - xi * (ni - xi) * (nj - xj) * xj) /
               (ni * (ni - 1) * nj * (nj - 1));
    }
};

struct Y3 : NoShared {
    static constexpr int arity = 3;
    // The sets are drawn from independently, one sample each, so sets of one are fine and no
    // correction is made when a tuple repeats an index.
    static double value(const Counts &c, const rmx_id_t *t, double) {
        const double xi = c.x[t[0]], ni = c.n(t[0]), xj = c.x[t[1]], nj = c.n(t[1]);
        const double xk = c.x[t[2]], nk = c.n(t[2]);
        return xi * (nj - xj) * (nk - xk) / (ni * nj * nk);
    }
};

struct F3 : NoShared {
    static constexpr int arity = 3;
    // Only the first set is drawn from twice and needs two samples. With sizes 2, 1, 1 the counts
    // 2, 0, 0 give 2 / 2 = 1, and the counts 1, 0, 1 give -1 / 2.
    static double value(const Counts &c, const rmx_id_t *t, double) {
        const double xi = c.x[t[0]], ni = c.n(t[0]), xj = c.x[t[1]], nj = c.n(t[1]);
        const double xk = c.x[t[2]], nk = c.n(t[2]);
        return (xi * (xi - 1) * (nj - xj) * (nk - xk) - xi * (ni - xi) * (nj - xj) * xk) /
               (ni * (ni - 1) * nj * nk);
    }
};

struct F4 : NoShared {
    static constexpr int arity = 4;
    // In frequencies this is p_i * (1 - p_j) * (p_k - p_l), one draw from each set, so sets of one
    // sample work. Frequencies 1, 0, 1, 0 give 1, and 1, 0, 0, 1 give -1.
    static double value(const Counts &c, const rmx_id_t *t, double) {
        const double xi = c.x[t[0]], ni = c.n(t[0]), xj = c.x[t[1]], nj = c.n(t[1]);
        const double xk = c.x[t[2]], nk = c.n(t[2]), xl = c.x[t[3]], nl = c.n(t[3]);
        return (xi * xk * (nj - xj) * (nl - xl) - xi * xl * (nj - xj) * (nk - xk)) /
               (ni * nj * nk * nl);
    }
};

// The bridge between the engine's callback and a Stat: the engine hands over one state vector, and
// every output is computed from it. The set sizes and tuples arrive through params, which has to
// be the sample-count parameter struct.
template <class Stat>
int sample_set_summary(rmx_size_t, const double *x, rmx_size_t result_dim, double *result,
                       void *params) {
    const auto *p = static_cast<const rmx_sample_count_stat_params_t *>(params);
    const Counts c{x, p->sample_set_sizes, p->num_sample_sets};
    // Done once per state vector rather than once per output, as it may loop over all sets.
    const double shared = Stat::prepare(c);
    for (rmx_size_t k = 0; k < result_dim; k++) {
        const rmx_id_t own = static_cast<rmx_id_t>(k);
        // For arity 1 no tuple array exists and set_indexes is not touched; output k is about set
        // k. For arity 2, output 3 reads its pair from entries 6 and 7.
        const rmx_id_t *t = Stat::arity == 1 ? &own : p->set_indexes + k * Stat::arity;
        result[k] = Stat::value(c, t, shared);
    }
    return 0;
}

// Runs a one-set statistic with as many outputs as sets and no index tuples. It checks nothing
// itself and returns what the engine call returns, so only a Stat of arity 1 fits: a larger arity
// would read the null tuples.
template <class Stat>
int sample_set_stat(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                    const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                    rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                    double *result) {
    return rmx_treeseq_sample_count_stat(self, num_sample_sets, sample_set_sizes, sample_sets,
                                         num_sample_sets, nullptr, sample_set_summary<Stat>,
                                         num_windows, windows, options, result);
}

// Every entry of the tuples names an existing set (or weight column).
int check_tuple_entries(rmx_size_t num_sets, rmx_size_t num_index_tuples, const rmx_id_t *tuples,
                        rmx_size_t arity) {
    // A count that overflows is reported with the same error as a bad index. With no tuples the
    // count is 0 and the check passes.
    rmx_size_t count;
    if (!rmx::checked_mul(num_index_tuples, arity, &count)) {
        return RMX_ERR_BAD_SAMPLE_SET_INDEX;
    }
    for (rmx_size_t j = 0; j < count; j++) {
        // The sign is tested before the cast, which would turn a negative id into a large unsigned
        // number. With 3 sets, valid entries are 0, 1 and 2.
        if (tuples[j] < 0 || static_cast<rmx_size_t>(tuples[j]) >= num_sets) {
            return RMX_ERR_BAD_SAMPLE_SET_INDEX;
        }
    }
    return 0;
}

// Front end for statistics over tuples of sets. The checks run in a fixed order that decides which
// error a caller sees: required pointers, no sets, no tuples, bad entries, and then whatever the
// engine call finds.
template <class Stat>
int tuple_stat(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
               const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
               rmx_size_t num_index_tuples, const rmx_id_t *index_tuples, rmx_size_t num_windows,
               const double *windows, rmx_flags_t options, double *result) {
    if (int bad =
            rmx::check_required({self,
                                 {sample_set_sizes, num_sample_sets},
                                 {sample_sets, rmx::num_members(sample_set_sizes, num_sample_sets)},
                                 {index_tuples, num_index_tuples},
                                 result});
        bad != 0) {
        return bad;
    }
    // Tested before the entries, or an empty list of sets would be reported as a bad index in the
    // first tuple.
    if (num_sample_sets == 0) {
        return RMX_ERR_INSUFFICIENT_SAMPLE_SETS;
    }
    if (num_index_tuples == 0) {
        return RMX_ERR_INSUFFICIENT_INDEX_TUPLES;
    }
    // Stat::value uses the entries as indexes into the counts and sizes without a test, so bad
    // ones must be stopped here.
    const int ret =
        check_tuple_entries(num_sample_sets, num_index_tuples, index_tuples, Stat::arity);
    if (ret != 0) {
        return ret;
    }
    return rmx_treeseq_sample_count_stat(self, num_sample_sets, sample_set_sizes, sample_sets,
                                         num_index_tuples, index_tuples, sample_set_summary<Stat>,
                                         num_windows, windows, options, result);
}

// ------------------------------------------------------------------ weighted statistics

struct TraitParams {
    // Kept as a double because the summary functions divide by it and by n - 1.
    double n;        // number of samples
    rmx_size_t K;    // weight columns
    rmx_size_t q;    // covariate columns (linear model)
    // The arrays are not owned: V and T live in the front end's buffers and the tuples in the
    // caller's array, and they are needed until the engine returns.
    const double *V; // K x q: weights times covariates (linear model)
    const double *T; // K + 1 column totals (weighted relatedness)
    const rmx_id_t *tuples;
};

int trait_covariance_summary(rmx_size_t, const double *x, rmx_size_t result_dim, double *result,
                             void *params) {
    const auto *p = static_cast<const TraitParams *>(params);
    // x[j] / (n - 1) is the covariance of the trait with carrying the allele. It is squared and
    // halved because the centred weights sum to zero, so both alleles of a two-allele site give
    // the same square. Centred weights -1, 0, 1 with the last sample below give 1 / (2 * 4) =
    // 0.125 per allele and 0.25 together, the square of the covariance 0.5.
    const double d = 2 * (p->n - 1) * (p->n - 1);
    for (rmx_size_t j = 0; j < result_dim; j++) {
        result[j] = x[j] * x[j] / d;
    }
    return 0;
}

int trait_correlation_summary(rmx_size_t, const double *x, rmx_size_t result_dim, double *result,
                              void *params) {
    const auto *p = static_cast<const TraitParams *>(params);
    const double f = x[p->K]; // fraction of the samples below
    for (rmx_size_t j = 0; j < result_dim; j++) {
        // Half the squared correlation, for weights already scaled to unit variance. Scaled
        // weights -1, 0, 1 with the last sample below have x = 1 and f = 1/3, which gives 0.375,
        // and 0.75 over both alleles. When none or all of the samples are below there is no
        // variation to correlate with, and the test avoids a division by zero.
        result[j] = f > 0 && f < 1 ? x[j] * x[j] / (2 * f * (1 - f) * p->n * (p->n - 1)) : 0;
    }
    return 0;
}

int trait_linear_model_summary(rmx_size_t, const double *x, rmx_size_t result_dim, double *result,
                               void *params) {
    const auto *p = static_cast<const TraitParams *>(params);
    const rmx_size_t K = p->K, q = p->q;
    // The state holds K weight sums, then q covariate sums, then the number of samples below.
    const double below = x[K + q];
    const double *z = x + K;
    if (!(below > 0 && below < p->n)) {
        for (rmx_size_t j = 0; j < result_dim; j++) {
            result[j] = 0;
        }
        return 0;
    }
    // What is left of the carrier indicator's squared length once the covariates are projected
    // out. This reading needs covariate columns that are orthonormal over the samples, which the
    // front end passes on as given.
    double e = below;
    for (rmx_size_t k = 0; k < q; k++) {
        e -= z[k] * z[k];
    }
    for (rmx_size_t j = 0; j < result_dim; j++) {
        // The weights' product with the same remainder, so d / e is the regression slope. Take
        // weights 1 to 4, one covariate of 0.5 throughout and only the last sample below: V = 5, z
        // = 0.5, e = 1 - 0.25 = 0.75 and d = 4 - 5 * 0.5 = 1.5. The slope is 2, the mean of 4
        // below less the mean of 2 elsewhere, and the result is 2 * 2 / 2 = 2.
        double d = x[j];
        for (rmx_size_t k = 0; k < q; k++) {
            d -= p->V[j * q + k] * z[k];
        }
        // An e near zero means that the covariates explain the carriers almost fully; the slope is
        // then undefined and counts as 0.
        result[j] = e < 1e-8 ? 0 : d * d / (2 * e * e);
    }
    return 0;
}

int weighted_relatedness_summary(rmx_size_t, const double *x, rmx_size_t result_dim, double *result,
                                 void *params) {
    const auto *p = static_cast<const TraitParams *>(params);
    // Centring happens here instead of in the weights: T[i] * f is the column mean times the
    // number of samples below. Weights 1, 2 and 6 have total 9; with the last sample below, 6 - 9
    // / 3 = 3, just what the centred weight 6 - 3 would give.
    const double f = x[p->K];
    for (rmx_size_t k = 0; k < result_dim; k++) {
        const rmx_id_t i = p->tuples[2 * k], j = p->tuples[2 * k + 1];
        result[k] = (x[i] - p->T[i] * f) * (x[j] - p->T[j] * f);
    }
    return 0;
}

int weighted_relatedness_noncentred_summary(rmx_size_t, const double *x, rmx_size_t result_dim,
                                            double *result, void *params) {
    // Works on the same rows as the centred version and leaves the last column, the sample
    // fraction, unread.
    const auto *p = static_cast<const TraitParams *>(params);
    for (rmx_size_t k = 0; k < result_dim; k++) {
        result[k] = x[p->tuples[2 * k]] * x[p->tuples[2 * k + 1]];
    }
    return 0;
}

// Room for the engine weights: num_samples rows of columns + extra values.
int allocate_rows(const rmx_treeseq_t *self, rmx_size_t columns, rmx_size_t extra,
                  Buffer<double> &out) {
    rmx_size_t width, size;
    // Either overflow is reported as lack of memory. The callers write every entry of the rows, so
    // none is cleared here.
    if (!rmx::checked_add(columns, extra, &width) ||
        !rmx::checked_mul(self->num_samples, width, &size)) {
        return RMX_ERR_NO_MEMORY;
    }
    return out.allocate(size);
}

// Column means of the n x K weights.
int column_means(const rmx_treeseq_t *self, rmx_size_t K, const double *weights,
                 Buffer<double> &means) {
    int ret = means.allocate_zeroed(K);
    if (ret != 0) {
        return ret;
    }
    const rmx_size_t n = self->num_samples;
    for (rmx_size_t s = 0; s < n; s++) {
        for (rmx_size_t j = 0; j < K; j++) {
            means[j] += weights[s * K + j];
        }
    }
    // With no samples this divides 0 by 0, but then there is no row that would use the means.
    for (rmx_size_t j = 0; j < K; j++) {
        means[j] /= static_cast<double>(n);
    }
    return 0;
}

// The pointers of the weighted statistics: the n x num_weights weights, an array of the
// statistic's own (covariates, index tuples; none for some) and the result.
int check_weighted_required(const rmx_treeseq_t *self, const double *weights,
                            rmx_size_t num_weights, rmx::Required own, rmx::Required result) {
    // The sample count is needed to describe the weights before self has been checked, so a null
    // self counts as 0 samples.
    const rmx_size_t n = self == nullptr ? 0 : self->num_samples;
    return rmx::check_required({self, {weights, n, num_weights}, own, result});
}

} // namespace

extern "C" {

int rmx_treeseq_diversity(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                          const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                          rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                          double *result) {
    // With no tuples the result has one column per sample set in each window, in the order of the
    // sets.
    return sample_set_stat<Diversity>(self, num_sample_sets, sample_set_sizes, sample_sets,
                                      num_windows, windows, options, result);
}

int rmx_treeseq_segregating_sites(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                  const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                                  rmx_size_t num_windows, const double *windows,
                                  rmx_flags_t options, double *result) {
    return sample_set_stat<SegregatingSites>(self, num_sample_sets, sample_set_sizes, sample_sets,
                                             num_windows, windows, options, result);
}

int rmx_treeseq_Y1(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                   const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                   rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                   double *result) {
    return sample_set_stat<Y1>(self, num_sample_sets, sample_set_sizes, sample_sets, num_windows,
                               windows, options, result);
}

int rmx_treeseq_divergence(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                           const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                           rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                           rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                           double *result) {
    // The tuples are a flat list of pairs: 0, 1, 0, 0 asks for sets 0 and 1 and then for set 0
    // with itself.
    return tuple_stat<Divergence>(self, num_sample_sets, sample_set_sizes, sample_sets,
                                  num_index_tuples, index_tuples, num_windows, windows, options,
                                  result);
}

int rmx_treeseq_genetic_relatedness(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                                    const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                                    rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                                    rmx_size_t num_windows, const double *windows,
                                    rmx_flags_t options, double *result) {
    // The choice is made by the Stat type, so the centred version alone pays for the mean over all
    // sets.
    if (options & RMX_STAT_NONCENTRED) {
        return tuple_stat<GeneticRelatednessNoncentred>(self, num_sample_sets, sample_set_sizes,
                                                        sample_sets, num_index_tuples, index_tuples,
                                                        num_windows, windows, options, result);
    }
    return tuple_stat<GeneticRelatedness>(self, num_sample_sets, sample_set_sizes, sample_sets,
                                          num_index_tuples, index_tuples, num_windows, windows,
                                          options, result);
}

int rmx_treeseq_Y2(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                   const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                   rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                   rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                   double *result) {
    // The order within a pair matters: the first set supplies the one sample, the second supplies
    // the two.
    return tuple_stat<Y2>(self, num_sample_sets, sample_set_sizes, sample_sets, num_index_tuples,
                          index_tuples, num_windows, windows, options, result);
}

int rmx_treeseq_f2(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                   const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                   rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                   rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                   double *result) {
    return tuple_stat<F2>(self, num_sample_sets, sample_set_sizes, sample_sets, num_index_tuples,
                          index_tuples, num_windows, windows, options, result);
}

int rmx_treeseq_Y3(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                   const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                   rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                   rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                   double *result) {
    // Entries are read in threes; exchanging the last two sets of a triple leaves the value
    // unchanged.
    return tuple_stat<Y3>(self, num_sample_sets, sample_set_sizes, sample_sets, num_index_tuples,
                          index_tuples, num_windows, windows, options, result);
}

int rmx_treeseq_f3(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                   const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                   rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                   rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                   double *result) {
    // The first entry of a triple names the set that is drawn from twice, so moving it to another
    // place asks for a different value.
    return tuple_stat<F3>(self, num_sample_sets, sample_set_sizes, sample_sets, num_index_tuples,
                          index_tuples, num_windows, windows, options, result);
}

int rmx_treeseq_f4(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                   const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                   rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,
                   rmx_size_t num_windows, const double *windows, rmx_flags_t options,
                   double *result) {
    // Entries are read in fours; exchanging the last two sets turns the sign around.
    return tuple_stat<F4>(self, num_sample_sets, sample_set_sizes, sample_sets, num_index_tuples,
                          index_tuples, num_windows, windows, options, result);
}

int rmx_treeseq_trait_covariance(const rmx_treeseq_t *self, rmx_size_t num_weights,
                                 const double *weights, rmx_size_t num_windows,
                                 const double *windows, rmx_flags_t options, double *result) {
    if (int bad = check_weighted_required(self, weights, num_weights, rmx::Required(nullptr, 0),
                                          rmx::Required(result, num_weights));
        bad != 0) {
        return bad;
    }
    const rmx_size_t K = num_weights, n = self->num_samples;
    Buffer<double> centred;
    int ret = allocate_rows(self, K, 0, centred);
    if (ret != 0) {
        return ret;
    }
    // Comes after the pointer checks and the allocation, so their errors are reported first.
    if (K == 0) {
        return RMX_ERR_INSUFFICIENT_WEIGHTS;
    }
    Buffer<double> means;
    ret = column_means(self, K, weights, means);
    if (ret != 0) {
        return ret;
    }
    for (rmx_size_t s = 0; s < n; s++) {
        for (rmx_size_t j = 0; j < K; j++) {
            // The summary function relies on columns that sum to zero; with raw weights the two
            // alleles of a site would give different squares.
            centred[s * K + j] = weights[s * K + j] - means[j];
        }
    }
    TraitParams params{static_cast<double>(n), K, 0, nullptr, nullptr, nullptr};
    return rmx_treeseq_general_stat(self, K, centred.get(), K, trait_covariance_summary, &params,
                                    num_windows, windows, options, result);
}

int rmx_treeseq_trait_correlation(const rmx_treeseq_t *self, rmx_size_t num_weights,
                                  const double *weights, rmx_size_t num_windows,
                                  const double *windows, rmx_flags_t options, double *result) {
    if (int bad = check_weighted_required(self, weights, num_weights, rmx::Required(nullptr, 0),
                                          rmx::Required(result, num_weights));
        bad != 0) {
        return bad;
    }
    const rmx_size_t K = num_weights, n = self->num_samples;
    Buffer<double> scaled;
    int ret = allocate_rows(self, K, 1, scaled);
    if (ret != 0) {
        return ret;
    }
    if (K == 0) {
        return RMX_ERR_INSUFFICIENT_WEIGHTS;
    }
    Buffer<double> means, sd;
    ret = column_means(self, K, weights, means);
    if (ret == 0) {
        ret = sd.allocate_zeroed(K);
    }
    if (ret != 0) {
        return ret;
    }
    const double nd = static_cast<double>(n);
    for (rmx_size_t s = 0; s < n; s++) {
        for (rmx_size_t j = 0; j < K; j++) {
            // sd first collects the sum of squares and is turned into the standard deviation in
            // place by the next loop.
            sd[j] += weights[s * K + j] * weights[s * K + j];
        }
    }
    for (rmx_size_t j = 0; j < K; j++) {
        // The sum of squares about the mean over n - 1: weights 1, 2, 3 give (14 - 3 * 4) / 2 = 1.
        // At least two samples are needed for a divisor above zero.
        sd[j] = std::sqrt((sd[j] - nd * means[j] * means[j]) / (nd - 1));
    }
    for (rmx_size_t s = 0; s < n; s++) {
        for (rmx_size_t j = 0; j < K; j++) {
            scaled[s * (K + 1) + j] = (weights[s * K + j] - means[j]) / sd[j];
        }
        // One more column of 1 / n, whose sum below a node is the fraction of samples there; the
        // summary finds it at index K.
        scaled[s * (K + 1) + K] = 1 / nd;
    }
    TraitParams params{nd, K, 0, nullptr, nullptr, nullptr};
    // The state has K + 1 columns but the result only K, as the fraction column has no output of
    // its own.
    return rmx_treeseq_general_stat(self, K + 1, scaled.get(), K, trait_correlation_summary,
                                    &params, num_windows, windows, options, result);
}

int rmx_treeseq_trait_linear_model(const rmx_treeseq_t *self, rmx_size_t num_weights,
                                   const double *weights, rmx_size_t num_covariates,
                                   const double *covariates, rmx_size_t num_windows,
                                   const double *windows, rmx_flags_t options, double *result) {
    if (int bad = check_weighted_required(
            self, weights, num_weights,
            rmx::Required(covariates, self == nullptr ? 0 : self->num_samples, num_covariates),
            rmx::Required(result, num_weights));
        bad != 0) {
        return bad;
    }
    const rmx_size_t K = num_weights, q = num_covariates, n = self->num_samples;
    rmx_size_t width, V_size;
    // The width is K + q + 1, added in two checked steps. V needs a check of its own, since K * q
    // is not bounded by the size of the rows.
    if (!rmx::checked_add(K, q, &width) || !rmx::checked_add(width, rmx_size_t{1}, &width) ||
        !rmx::checked_mul(K, q, &V_size)) {
        return RMX_ERR_NO_MEMORY;
    }
    Buffer<double> rows, V;
    int ret = allocate_rows(self, width, 0, rows);
    if (ret == 0) {
        ret = V.allocate_zeroed(V_size);
    }
    if (ret != 0) {
        return ret;
    }
    if (K == 0) {
        return RMX_ERR_INSUFFICIENT_WEIGHTS;
    }
    for (rmx_size_t s = 0; s < n; s++) {
        const double *w = weights + s * K;
        const double *z = covariates + s * q;
        double *row = rows.get() + s * width;
        for (rmx_size_t j = 0; j < K; j++) {
            row[j] = w[j];
            for (rmx_size_t k = 0; k < q; k++) {
                // Summed over all samples, V[j * q + k] becomes the product of weight column j
                // with covariate column k. The summary needs it for every state vector, so it is
                // worked out once here.
                V[j * q + k] += w[j] * z[k];
            }
        }
        for (rmx_size_t k = 0; k < q; k++) {
            row[K + k] = z[k];
        }
        // A one, not 1 / n as in the correlation: the summary needs the number of samples below
        // and compares it with n.
        row[K + q] = 1;
    }
    TraitParams params{static_cast<double>(n), K, q, V.get(), nullptr, nullptr};
    // V is only pointed to by params and must stay alive until this call returns. With no
    // covariates the summary reduces to x * x / (2 * count * count).
    return rmx_treeseq_general_stat(self, width, rows.get(), K, trait_linear_model_summary, &params,
                                    num_windows, windows, options, result);
}

int rmx_treeseq_genetic_relatedness_weighted(const rmx_treeseq_t *self, rmx_size_t num_weights,
                                             const double *weights, rmx_size_t num_index_tuples,
                                             const rmx_id_t *index_tuples, rmx_size_t num_windows,
                                             const double *windows, double *result,
                                             rmx_flags_t options) {
    if (int bad = check_weighted_required(self, weights, num_weights,
                                          rmx::Required(index_tuples, num_index_tuples),
                                          rmx::Required(result, num_index_tuples));
        bad != 0) {
        return bad;
    }
    const rmx_size_t K = num_weights, n = self->num_samples;
    Buffer<double> rows, totals;
    int ret = allocate_rows(self, K, 1, rows);
    if (ret == 0) {
        // K + 1 fits: the rows above needed it.
        ret = totals.allocate_zeroed(K + 1);
    }
    if (ret != 0) {
        return ret;
    }
    if (K == 0) {
        return RMX_ERR_INSUFFICIENT_WEIGHTS;
    }
    // Here the entries name weight columns, so they are checked against K; the summary functions
    // index with them untested.
    ret = check_tuple_entries(K, num_index_tuples, index_tuples, 2);
    if (ret != 0) {
        return ret;
    }
    const double nd = static_cast<double>(n);
    for (rmx_size_t s = 0; s < n; s++) {
        for (rmx_size_t j = 0; j < K; j++) {
            // The raw weights go to the engine, and the totals let the centred summary subtract
            // the mean's share later.
            rows[s * (K + 1) + j] = weights[s * K + j];
            totals[j] += weights[s * K + j];
        }
        rows[s * (K + 1) + K] = 1 / nd;
    }
    // The 1 / n column adds up to 1; setting it directly keeps rounding out.
    totals[K] = 1;
    TraitParams params{nd, K, 0, nullptr, totals.get(), index_tuples};
    // Both functions accept the same rows and parameters, so the option changes nothing but the
    // formula.
    rmx_general_stat_func_t *f = (options & RMX_STAT_NONCENTRED)
                                     ? weighted_relatedness_noncentred_summary
                                     : weighted_relatedness_summary;
    return rmx_treeseq_general_stat(self, K + 1, rows.get(), num_index_tuples, f, &params,
                                    num_windows, windows, options, result);
}

} // extern "C"
