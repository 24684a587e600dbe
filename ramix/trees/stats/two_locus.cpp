// Two-locus statistics: argument checks, site mode, the linkage-disequilibrium summaries and
// their allele-pair weights. Branch mode lives in two_locus_branch.cpp.
//
// Site mode decodes every site it needs once, as one bit row per allele, and then re-expresses
// each allele row per sample set over the set's own members, so that a haplotype count is one
// AND and one population count over words as wide as the set. The samples take their bits in
// the order of the tree at the first site: a mutation's carriers are then one run of bits in
// that tree and nearly so in the trees near it, and each row remembers the span of words that
// hold its bits, so that a pair with a rarer allele counts only over the words where both
// rows have bits.
#define RMX_UNIT "ramix/trees"

#include "ramix/trees/stats/two_locus.h"

#include "ramix/internal/arguments.h"
#include "ramix/internal/buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace rmx {

namespace {

// Reads 64 bits per step while num_words32 counts 32-bit words, so num_words32 must be even: an
// odd count would read one word past the end of both rows. Callers pass a whole row length or a
// span of 64-bit words times two. The count is done with plain arithmetic, so it needs no special
// instruction.
uint64_t and_count_generic(const uint32_t *a, const uint32_t *b, size_t num_words32) {
    uint64_t count = 0;
    for (size_t k = 0; k < num_words32; k += 2) {
        uint64_t w = load_word64(a + k) & load_word64(b + k);
        // Each 2-bit field is replaced by its own number of set bits: binary 11 minus its high bit
        // is 3 - 1 = 2. The next two lines add neighbouring fields into 4-bit and then 8-bit
        // counts.
        w = w - ((w >> 1) & UINT64_C(0x5555555555555555));
        w = (w & UINT64_C(0x3333333333333333)) + ((w >> 2) & UINT64_C(0x3333333333333333));
        w = (w + (w >> 4)) & UINT64_C(0x0F0F0F0F0F0F0F0F);
        // The multiplication sums the eight byte counts into the top byte. With all 64 bits set
        // each byte holds 8 and the top byte 64, so the sum fits.
        count += (w * UINT64_C(0x0101010101010101)) >> 56;
    }
    return count;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Tested again in and_count_function, so that the variants are named there only when they were
// compiled.
#define RMX_HAVE_X86_VARIANTS 1

// The target attribute allows the instruction in this function alone and leaves the rest of the
// unit at the baseline. It may therefore run only after the processor check in and_count_function.
__attribute__((target("popcnt"))) uint64_t and_count_popcnt(const uint32_t *a, const uint32_t *b,
                                                            size_t num_words32) {
    // Four independent sums keep the population-count unit busy.
    uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    // k counts 32-bit words. For 14 of them the unrolled loop takes words 0 to 7 and the tail loop
    // the pairs starting at 8, 10 and 12.
    size_t k = 0;
    for (; k + 8 <= num_words32; k += 8) {
        c0 += static_cast<uint64_t>(__builtin_popcountll(load_word64(a + k) & load_word64(b + k)));
        c1 += static_cast<uint64_t>(
            __builtin_popcountll(load_word64(a + k + 2) & load_word64(b + k + 2)));
        c2 += static_cast<uint64_t>(
            __builtin_popcountll(load_word64(a + k + 4) & load_word64(b + k + 4)));
        c3 += static_cast<uint64_t>(
            __builtin_popcountll(load_word64(a + k + 6) & load_word64(b + k + 6)));
    }
    for (; k < num_words32; k += 2) {
        c0 += static_cast<uint64_t>(__builtin_popcountll(load_word64(a + k) & load_word64(b + k)));
    }
    return c0 + c1 + c2 + c3;
}

// Nibble lookup on 32 bytes at a time, byte counts summed per 64-bit lane.
__attribute__((target("avx2,popcnt"))) uint64_t and_count_avx2(const uint32_t *a, const uint32_t *b,
                                                               size_t num_words32) {
    // The sixteen entries appear twice because the shuffle looks up within each 128-bit half
    // separately.
    const __m256i lookup = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                            2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i zero = _mm256_setzero_si256();
    __m256i sum = zero;
    size_t k = 0;
    for (; k + 8 <= num_words32; k += 8) {
        const __m256i v =
            _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + k)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + k)));
        // There is no shift on single bytes, and the 16-bit shift drags in bits of the
        // neighbouring byte, so the mask has to come after the shift. A byte has at most 8 set
        // bits, so the byte addition cannot overflow.
        const __m256i counts = _mm256_add_epi8(
            _mm256_shuffle_epi8(lookup, _mm256_and_si256(v, low)),
            _mm256_shuffle_epi8(lookup, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
        // The byte counts are widened into the 64-bit lanes on every round; left to add up as
        // bytes they would overflow on long rows.
        sum = _mm256_add_epi64(sum, _mm256_sad_epu8(counts, zero));
    }
    uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), sum);
    uint64_t count = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    // Fewer than eight 32-bit words remain here, that is at most three 64-bit loads.
    for (; k < num_words32; k += 2) {
        count +=
            static_cast<uint64_t>(__builtin_popcountll(load_word64(a + k) & load_word64(b + k)));
    }
    return count;
}

// Counts the bits of each 64-bit lane with one instruction, so it needs no lookup or byte sums. Up
// to seven 64-bit words are left for the scalar loop at the end.
__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) uint64_t
and_count_avx512(const uint32_t *a, const uint32_t *b, size_t num_words32) {
    __m512i sum = _mm512_setzero_si512();
    size_t k = 0;
    for (; k + 16 <= num_words32; k += 16) {
        const __m512i v = _mm512_and_si512(_mm512_loadu_si512(a + k), _mm512_loadu_si512(b + k));
        sum = _mm512_add_epi64(sum, _mm512_popcnt_epi64(v));
    }
    uint64_t lanes[8];
    _mm512_storeu_si512(lanes, sum);
    uint64_t count = 0;
    for (uint64_t lane : lanes) {
        count += lane;
    }
    for (; k < num_words32; k += 2) {
        count +=
            static_cast<uint64_t>(__builtin_popcountll(load_word64(a + k) & load_word64(b + k)));
    }
    return count;
}
#endif

} // namespace

// Picks the widest variant the running processor supports, testing from wide to narrow because the
// first match is returned. The variants agree on the count, so the choice changes speed and not
// results.
AndCountFn and_count_function() {
#ifdef RMX_HAVE_X86_VARIANTS
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq")) {
        return and_count_avx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
        return and_count_avx2;
    }
    if (__builtin_cpu_supports("popcnt")) {
        return and_count_popcnt;
    }
#endif
    return and_count_generic;
}

} // namespace rmx

namespace {

using rmx::Buffer;
using rmx::Record;
using Bitset = Record<rmx_bitset_t, rmx_bitset_free>;

// The pointers a two-locus call cannot do without: the sets, the result, and the loci arrays
// of its mode (those of the other mode are not read and may be null; with no single mode the
// mode check refuses the call instead).
int check_two_locus_required(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                             const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                             rmx_size_t num_rows, const rmx_id_t *row_sites,
                             const double *row_positions, rmx_size_t num_cols,
                             const rmx_id_t *col_sites, const double *col_positions,
                             rmx_flags_t options, double *result) {
    // No mode flag at all means site mode. With the site and branch flags both set, mode equals
    // neither of them, both booleans are false, and the loci arrays are checked with length 0.
    const rmx_flags_t mode = options & (RMX_STAT_SITE | RMX_STAT_BRANCH | RMX_STAT_NODE);
    const bool branch = mode == RMX_STAT_BRANCH;
    const bool site = mode == 0 || mode == RMX_STAT_SITE;
    const void *rows = branch ? static_cast<const void *>(row_positions) : row_sites;
    const void *cols = branch ? static_cast<const void *>(col_positions) : col_sites;
    return rmx::check_required({self,
                                {sample_set_sizes, num_sample_sets},
                                {sample_sets, rmx::num_members(sample_set_sizes, num_sample_sets)},
                                {rows, branch || site ? num_rows : 0},
                                {cols, branch || site ? num_cols : 0},
                                {result, num_rows, num_cols}});
}

// The walk shared by both kinds of locus list: each entry in bounds, then strictly greater
// than the one before it; the last entry's bounds come last.
template <class T, class InBounds>
int check_loci(rmx_size_t n, const T *loci, InBounds in_bounds, int out_of_bounds, int unsorted,
               int duplicate) {
    // Writing j + 1 < n rather than j < n - 1 keeps an empty list from wrapping around. The first
    // offence found decides the error: sites {3, 1, 99} are reported as unsorted before 99 is
    // looked at. A NaN position passes both comparisons but fails in_bounds when its own turn
    // comes.
    for (rmx_size_t j = 0; j + 1 < n; j++) {
        if (!in_bounds(loci[j])) {
            return out_of_bounds;
        }
        if (loci[j + 1] < loci[j]) {
            return unsorted;
        }
        if (loci[j + 1] == loci[j]) {
            return duplicate;
        }
    }
    if (n > 0 && !in_bounds(loci[n - 1])) {
        return out_of_bounds;
    }
    return 0;
}

// Stamps each sample with the number of the last set that held it, counted from 1 so that 0 means
// not seen. The stamps need no clearing between sets, and a sample may sit in several sets: {0, 1}
// and {1, 2} pass, {0, 0} does not. split_by_sets relies on this when it takes a set of
// num_samples members to be all the samples.
int check_duplicate_samples(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                            const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets) {
    Buffer<rmx_size_t> seen_in;
    int ret = seen_in.allocate_filled(self->num_samples, 0);
    if (ret != 0) {
        return ret;
    }
    rmx_size_t offset = 0;
    for (rmx_size_t k = 0; k < num_sample_sets; k++) {
        for (rmx_size_t m = 0; m < sample_set_sizes[k]; m++) {
            // The looked-up index is used without a check, so the ids must already have passed
            // rmx_treeseq_check_sample_sets.
            const rmx_id_t index = self->sample_index_map[sample_sets[offset + m]];
            if (seen_in[static_cast<size_t>(index)] == k + 1) {
                return RMX_ERR_DUPLICATE_SAMPLE;
            }
            seen_in[static_cast<size_t>(index)] = k + 1;
        }
        offset += sample_set_sizes[k];
    }
    return 0;
}

// Every site a row or a column needs, decoded once.
class SiteAlleles {
  public:
    // Keeps the pointers and copies nothing, so the tree sequence and both set arrays must outlive
    // the object. Nothing is decoded until build runs.
    SiteAlleles(const rmx_treeseq_t *ts, rmx_size_t num_sample_sets,
                const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets)
        : ts_(ts), K_(num_sample_sets), sizes_(sample_set_sizes), sets_(sample_sets) {}

    // Must succeed before any accessor is used. Both site lists have to be in bounds and strictly
    // increasing, because the merge and the forward walk over the trees depend on it.
    int build(rmx_size_t num_rows, const rmx_id_t *row_sites, rmx_size_t num_cols,
              const rmx_id_t *col_sites);

    // Allele rows: first row of a merged site and its number of alleles.
    rmx_size_t first_allele(rmx_size_t place) const { return first_allele_[place]; }
    // Can be smaller than the number of rows reserved for the site, since mutations to the same
    // state share one row.
    rmx_size_t num_alleles(rmx_size_t place) const { return num_alleles_[place]; }
    // A place is an index into the merged site list. A site that is both a row and a column has
    // one place, so both sides read the same decoded rows.
    rmx_size_t row_place(rmx_size_t i) const { return row_place_[i]; }
    rmx_size_t col_place(rmx_size_t j) const { return col_place_[j]; }
    // Members of set k carrying allele row r, and their number.
    const uint32_t *members(rmx_size_t r, rmx_size_t k) const {
        // The rows of all sets for one allele lie side by side: with two sets, allele row 3 and
        // set 1 are bitset row 3 * 2 + 1 = 7.
        return members_->data + (r * K_ + k) * members_->row_len;
    }
    double member_count(rmx_size_t r, rmx_size_t k) const { return member_counts_[r * K_ + k]; }
    // The 64-bit words [first, end) of that row outside of which every bit is clear.
    uint32_t span_first(rmx_size_t r, rmx_size_t k) const { return span_[2 * (r * K_ + k)]; }
    // Spans count 64-bit words while the member rows are arrays of 32-bit words, so a span has to
    // be doubled before it is added to a row pointer. A row without bits has first equal to end.
    uint32_t span_end(rmx_size_t r, rmx_size_t k) const { return span_[2 * (r * K_ + k) + 1]; }

  private:
    // build runs these in the order merge, decode, split_by_sets, find_spans, each reading what
    // the ones before it filled. decode calls order_samples once, then step_to and decode_site for
    // each merged site.
    int merge(rmx_size_t num_rows, const rmx_id_t *row_sites, rmx_size_t num_cols,
              const rmx_id_t *col_sites);
    int decode();
    int order_samples(rmx_tree_t *tree);
    int step_to(rmx_tree_t *tree, double x);
    void mark_carriers(const rmx_tree_t *tree, rmx_id_t root, uint32_t *row);
    rmx_size_t decode_site(const rmx_tree_t *tree, const rmx_site_t &site, rmx_size_t first,
                           const char **states, rmx_size_t *state_lengths, rmx_bitset_t *marked);
    int split_by_sets();
    void find_spans();

    const rmx_treeseq_t *ts_;
    rmx_size_t K_;
    const rmx_size_t *sizes_;
    const rmx_id_t *sets_;
    // Number of distinct sites in merged_, which is allocated for rows plus columns and may have
    // unused entries at its end.
    rmx_size_t num_merged_ = 0;
    // Rows reserved for alleles, one per mutation plus one per site; an upper bound, so some may
    // stay unused.
    rmx_size_t num_allele_rows_ = 0;
    Buffer<rmx_id_t> merged_;
    Buffer<rmx_size_t> row_place_;
    Buffer<rmx_size_t> col_place_;
    Buffer<rmx_size_t> first_allele_;
    Buffer<rmx_size_t> num_alleles_;
    Buffer<uint32_t> bit_of_; // sample index -> bit in the allele rows
    // Scratch for the subtree walks of order_samples and mark_carriers. decode allocates it before
    // either of them runs.
    Buffer<rmx_id_t> stack_;
    // Per node: its samples' run of bits in the reference tree, and whether its subtree may
    // differ from the one it had there (or it was in no subtree there).
    Buffer<uint32_t> run_first_;
    // A run may be used only while changed_ is 0 for the node. Nodes that were not in the
    // reference tree have no value set in run_first_.
    Buffer<uint32_t> run_length_;
    // After order_samples an entry goes from 0 to 1 and not back, even if a later tree restores
    // the old subtree. That costs a longer walk but never a wrong carrier.
    Buffer<uint8_t> changed_;
    // One row per allele, one bit per sample, numbered by bit_of_.
    Bitset alleles_;
    // One row per allele and set, with bits numbered within the set; this is what the pair counts
    // read.
    Bitset members_;
    Buffer<double> member_counts_;
    // Two entries for each row of members_: the first word and the end.
    Buffer<uint32_t> span_;
};

// Merges two strictly increasing lists into one without repeats and records where each entry went.
// Rows {2, 5} and columns {5, 7} give {2, 5, 7}, row places 0 and 1, and column places 1 and 2.
int SiteAlleles::merge(rmx_size_t num_rows, const rmx_id_t *row_sites, rmx_size_t num_cols,
                       const rmx_id_t *col_sites) {
    int ret = merged_.allocate(num_rows + num_cols);
    if (ret == 0) {
        ret = row_place_.allocate(num_rows);
    }
    if (ret == 0) {
        ret = col_place_.allocate(num_cols);
    }
    if (ret != 0) {
        return ret;
    }
    rmx_size_t i = 0, j = 0, n = 0;
    while (i < num_rows || j < num_cols) {
        // Both flags are true when the two heads are the same site, which then takes a single
        // place. The end-of-list tests come first so that neither array is read past its end, and
        // at least one flag is true each round, so the loop advances.
        const bool take_row = j == num_cols || (i < num_rows && row_sites[i] <= col_sites[j]);
        const bool take_col = i == num_rows || (j < num_cols && col_sites[j] <= row_sites[i]);
        merged_[n] = take_row ? row_sites[i] : col_sites[j];
        if (take_row) {
            row_place_[i++] = n;
        }
        if (take_col) {
            col_place_[j++] = n;
        }
        n++;
    }
    num_merged_ = n;
    return 0;
}

// Fills the site's allele rows from its first one on and returns its number of alleles.
rmx_size_t SiteAlleles::decode_site(const rmx_tree_t *tree, const rmx_site_t &site,
                                    rmx_size_t first, const char **states,
                                    rmx_size_t *state_lengths, rmx_bitset_t *marked) {
    rmx_bitset_t *alleles = alleles_.get();
    const size_t words = alleles->row_len;
    // Allele 0, the ancestral state, starts as every sample.
    uint32_t *all = alleles->data + first * words;
    const rmx_size_t n = ts_->num_samples;
    for (rmx_size_t w = 0; w < n / 32; w++) {
        all[w] = UINT32_MAX;
    }
    if (n % 32 != 0) {
        // Bits beyond the last sample must stay clear, because split_by_sets may copy the row and
        // count whole words. With 70 samples two words are full and the third gets its 6 low bits.
        all[n / 32] = (UINT32_C(1) << (n % 32)) - 1;
    }
    states[0] = site.ancestral_state;
    state_lengths[0] = site.ancestral_state_length;
    rmx_size_t num_alleles = 1;
    // Returns the row of a state among those seen so far at this site, or num_alleles when it is
    // new. Lengths are compared first, so memcmp never reads beyond the shorter state.
    auto find = [&](const char *state, rmx_size_t length) {
        for (rmx_size_t a = 0; a < num_alleles; a++) {
            if (state_lengths[a] == length && std::memcmp(states[a], state, length) == 0) {
                return a;
            }
        }
        return num_alleles;
    };
    // A mutation moves the samples below it from the inherited allele to the derived one, so a
    // parent mutation has to be applied before its children. Take samples 0 to 3, ancestral A, a
    // change to T above {0, 1, 2} and then back to A above {2}: T becomes {0, 1, 2} and A {3},
    // after which A is {2, 3} and T is {0, 1}.
    for (rmx_size_t m = 0; m < site.mutations_length; m++) {
        const rmx_mutation_t &mut = site.mutations[m];
        rmx_size_t derived = find(mut.derived_state, mut.derived_state_length);
        if (derived == num_alleles) {
            states[num_alleles] = mut.derived_state;
            state_lengths[num_alleles] = mut.derived_state_length;
            num_alleles++;
        }
        // The inherited state is the parent mutation's derived state, or the ancestral one.
        const rmx_size_t replaced = find(mut.inherited_state, mut.inherited_state_length);
        // Holds when mutations come parent first: the inherited state is then the ancestral one or
        // was added by an earlier round.
        rmx_bug_assert(replaced < num_alleles);
        if (replaced == derived) {
            // A silent mutation moves no sample; removing the allele from itself would
            // empty it.
            continue;
        }
        std::memset(marked->data, 0, words * sizeof(uint32_t));
        mark_carriers(tree, mut.node, marked->data);
        rmx_bitset_union(alleles, first + derived, marked, 0);
        // Subtracting the whole derived row, not just the marked samples, removes the same bits: a
        // sample is in one allele row at a time, so the earlier carriers of the derived allele are
        // not in the replaced row.
        rmx_bitset_subtract(alleles, first + replaced, alleles, first + derived);
    }
    return num_alleles;
}

// Decodes the merged sites in one pass from left to right. The tree only moves forward, which
// relies on site ids increasing with position.
int SiteAlleles::decode() {
    const rmx_size_t max_rows = num_allele_rows_;
    // The width is in whole 64-bit words, because the count kernels and find_spans load two 32-bit
    // words at a time.
    int ret = rmx_bitset_init(alleles_.get(), rmx::bits_in_words64(ts_->num_samples), max_rows);
    if (ret != 0) {
        return ret;
    }
    Bitset marked;
    ret = rmx_bitset_init(marked.get(), rmx::bits_in_words64(ts_->num_samples), 1);
    if (ret != 0) {
        return ret;
    }
    Record<rmx_tree_t, rmx_tree_free> tree;
    // No counts: the tree is built from nothing at the first site, and keeping counts would
    // cost a walk to the root per edge there.
    ret = rmx_tree_init(tree.get(), ts_, RMX_NO_SAMPLE_COUNTS);
    if (ret == 0) {
        // A subtree walk holds at most every node at once; the tree is still empty here, so
        // its own size bound would be too small.
        ret = stack_.allocate(ts_->tables->nodes.num_rows + 1);
    }
    if (ret == 0) {
        ret = order_samples(tree.get());
    }
    if (ret != 0) {
        return ret;
    }
    // The state arrays are scratch shared by all sites, so they are sized for the site with the
    // most mutations, plus one entry for the ancestral state.
    rmx_size_t max_mutations = 0;
    for (rmx_size_t p = 0; p < num_merged_; p++) {
        const rmx_size_t m = ts_->site_mutations_length[merged_[p]];
        max_mutations = m > max_mutations ? m : max_mutations;
    }
    Buffer<const char *> states;
    Buffer<rmx_size_t> state_lengths;
    ret = states.allocate(max_mutations + 1);
    if (ret == 0) {
        ret = state_lengths.allocate(max_mutations + 1);
    }
    if (ret != 0) {
        return ret;
    }
    for (rmx_size_t p = 0; p < num_merged_; p++) {
        rmx_site_t site;
        ret = rmx_treeseq_get_site(ts_, merged_[p], &site);
        if (ret == 0) {
            ret = step_to(tree.get(), site.position);
        }
        if (ret != 0) {
            return ret;
        }
        // The number returned replaces the reserved bound: a site with two mutations to the same
        // new state has three rows reserved and two alleles, and its third row is not read by the
        // pair loops.
        num_alleles_[p] = decode_site(tree.get(), site, first_allele_[p], states.get(),
                                      state_lengths.get(), marked.get());
    }
    return 0;
}

// Sets bits [first, first + length) of a row of 32-bit words.
void set_run(uint32_t *row, uint32_t first, uint32_t length) {
    // Sets single bits up to a word boundary, then whole words, then the remaining bits. For first
    // 30 and length 70 these are bits 30 and 31, words 1 and 2, and bits 96 to 99. A length of 0
    // sets nothing.
    uint32_t b = first;
    const uint32_t end = first + length;
    while (b < end && b % 32 != 0) {
        row[b / 32] |= UINT32_C(1) << (b % 32);
        b++;
    }
    for (; b + 32 <= end; b += 32) {
        row[b / 32] = UINT32_MAX;
    }
    for (; b < end; b++) {
        row[b / 32] |= UINT32_C(1) << (b % 32);
    }
}

// The carriers below root: a subtree unchanged since the reference tree is its run of bits,
// so the walk only descends where the trees since then moved edges.
void SiteAlleles::mark_carriers(const rmx_tree_t *tree, rmx_id_t root, uint32_t *row) {
    const rmx_id_t *index_of = ts_->sample_index_map;
    rmx_id_t *stack = stack_.get();
    rmx_size_t top = 0;
    stack[top++] = root;
    while (top > 0) {
        const rmx_id_t u = stack[--top];
        const auto j = static_cast<size_t>(u);
        // The run includes the node's own bit if it is a sample, so nothing below needs a visit.
        if (!changed_[j]) {
            set_run(row, run_first_[j], run_length_[j]);
            continue;
        }
        // A sample may also have children, so setting its bit does not end the walk below it.
        if (index_of[u] != RMX_NULL) {
            const uint32_t bit = bit_of_[static_cast<size_t>(index_of[u])];
            row[bit / 32] |= UINT32_C(1) << (bit % 32);
        }
        for (rmx_id_t c = tree->left_child[u]; c != RMX_NULL; c = tree->right_sib[c]) {
            stack[top++] = c;
        }
    }
}

// Moves the tree on, one tree at a time, to the one covering x (at or after the current one).
// The parent of every edge that leaves or enters, and its ancestors, may now hold other
// samples than in the reference tree. Walking up from the new tree is enough: an old ancestor
// that is no longer one either still hangs below an edge that stayed (and is reached through
// it) or lost one, whose parent is walked from. A node found changed already has changed
// ancestors by the same argument, so the walk stops there.
int SiteAlleles::step_to(rmx_tree_t *tree, double x) {
    const rmx_id_t *edge_parent = ts_->tables->edges.parent;
    // Several sites may lie in one tree, in which case the loop body does not run. The first site
    // needs no step either, since order_samples leaves the tree there.
    while (!(tree->interval.left <= x && x < tree->interval.right)) {
        const int ret = rmx_tree_next(tree);
        if (ret < 0) {
            return ret;
        }
        // Running out of trees would mean that x lies beyond the last one, which a site position
        // must not.
        rmx_bug_assert(ret == 1);
        // Covers the edges the last step removed and those it inserted. If node 3 moves from
        // parent 7 to parent 8, then 7, 8 and their ancestors are marked, while 3 keeps its run
        // because its own subtree did not move. A node is marked once at most, so over all trees
        // the walks cost no more than one test per edge plus one visit per node.
        for (const rmx_edge_range_t &range : {tree->tree_pos.out, tree->tree_pos.in}) {
            for (rmx_id_t k = range.start; k < range.stop; k++) {
                for (rmx_id_t u = edge_parent[range.order[k]];
                     u != RMX_NULL && !changed_[static_cast<size_t>(u)]; u = tree->parent[u]) {
                    changed_[static_cast<size_t>(u)] = 1;
                }
            }
        }
    }
    return 0;
}

// The samples in the order of the tree at the first merged site, root by root in preorder, so
// that every subtree of that tree is one run of bits. The tree is left there, where decoding
// starts.
int SiteAlleles::order_samples(rmx_tree_t *tree) {
    const rmx_size_t n = ts_->num_samples;
    const rmx_size_t N = ts_->tables->nodes.num_rows;
    Buffer<rmx_id_t> preorder;
    int ret = bit_of_.allocate(n);
    if (ret == 0) {
        ret = run_first_.allocate(N);
    }
    if (ret == 0) {
        ret = run_length_.allocate_filled(N, 0);
    }
    if (ret == 0) {
        // Every node starts as changed, so one that is absent from the reference tree is walked
        // when it turns up later instead of using a run it never had.
        ret = changed_.allocate_filled(N, 1);
    }
    if (ret == 0) {
        ret = preorder.allocate(N);
    }
    // Without sites there is no reference tree to seek, and decode then has nothing to loop over.
    if (ret != 0 || num_merged_ == 0) {
        return ret;
    }
    ret = rmx_tree_seek(tree, ts_->tables->sites.position[merged_[0]], RMX_SEEK_SKIP);
    if (ret != 0) {
        return ret;
    }
    const rmx_id_t *index_of = ts_->sample_index_map;
    rmx_id_t *stack = stack_.get();
    uint32_t next = 0;
    rmx_size_t num_visited = 0;
    // Roots are found from the links themselves: a node without a parent counts if it has children
    // or is a sample. Nodes outside the tree fail that test, while an isolated sample passes as a
    // tree of its own, so it still gets a bit.
    for (rmx_size_t r = 0; r < N; r++) {
        const auto root = static_cast<rmx_id_t>(r);
        if (tree->parent[root] != RMX_NULL ||
            (tree->left_child[root] == RMX_NULL && index_of[root] == RMX_NULL)) {
            continue;
        }
        rmx_size_t top = 0;
        stack[top++] = root;
        while (top > 0) {
            const rmx_id_t u = stack[--top];
            const auto j = static_cast<size_t>(u);
            preorder[num_visited++] = u;
            changed_[j] = 0;
            // Taken before the node's own bit is handed out, so the run covers the node itself. If
            // root 6 has children 4, over samples 0 and 2, and 5, over samples 1 and 3, the
            // samples in the order 0, 2, 1, 3 get bits 0 to 3. Node 4 then starts at 0, node 5 at
            // 2 and node 6 at 0.
            run_first_[j] = next;
            if (index_of[u] != RMX_NULL) {
                bit_of_[static_cast<size_t>(index_of[u])] = next++;
            }
            // Last child first, so that the first child's samples come first.
            for (rmx_id_t c = tree->right_child[u]; c != RMX_NULL; c = tree->left_sib[c]) {
                stack[top++] = c;
            }
        }
    }
    // Each sample lies below exactly one root or is one, so the bits handed out must add up to the
    // number of samples.
    rmx_bug_assert(next == n);
    // Children come after their parent in preorder, so backwards every count is complete
    // before it is added to the parent's.
    for (rmx_size_t q = num_visited; q-- > 0;) {
        const rmx_id_t u = preorder[q];
        const auto j = static_cast<size_t>(u);
        run_length_[j] += index_of[u] != RMX_NULL ? 1 : 0;
        if (tree->parent[u] != RMX_NULL) {
            run_length_[static_cast<size_t>(tree->parent[u])] += run_length_[j];
        }
    }
    return 0;
}

// Rewrites each allele row once per set, keeping only the bits of the set's members and packing
// them together, and counts the carriers on the way. It needs bit_of_ from order_samples and the
// allele rows from decode.
int SiteAlleles::split_by_sets() {
    const rmx_bitset_t *alleles = alleles_.get();
    rmx_bitset_t *members = members_.get();
    const rmx_id_t *index_of = ts_->sample_index_map;
    const rmx_size_t n = ts_->num_samples;
    const rmx::AndCountFn and_count = rmx::and_count_function();
    // Within a set the members take their bits in the order of their bits in the allele rows,
    // which keeps a run of carriers a run. A set of every sample (its members are distinct)
    // keeps the allele rows as they are.
    rmx_size_t total = 0;
    for (rmx_size_t k = 0; k < K_; k++) {
        total += sizes_[k];
    }
    Buffer<uint64_t> order;
    int ret = order.allocate(total);
    if (ret != 0) {
        return ret;
    }
    rmx_size_t offset = 0;
    for (rmx_size_t k = 0; k < K_; k++) {
        uint64_t *o = order.get() + offset;
        if (sizes_[k] != n) {
            // For three members whose allele-row bits are 7, 1 and 4, the sorted order is 1, 4, 7.
            // Carriers on bits 4 to 7 then become member bits 1 and 2, still one run.
            for (rmx_size_t m = 0; m < sizes_[k]; m++) {
                o[m] = bit_of_[static_cast<size_t>(index_of[sets_[offset + m]])];
            }
            std::sort(o, o + sizes_[k]);
        }
        offset += sizes_[k];
    }
    for (rmx_size_t p = 0; p < num_merged_; p++) {
        // Goes up to the alleles found, not the rows reserved; the counts of unused rows are left
        // unset and must not be read.
        for (rmx_size_t a = 0; a < num_alleles_[p]; a++) {
            const rmx_size_t r = first_allele_[p] + a;
            const uint32_t *carriers = alleles->data + r * alleles->row_len;
            offset = 0;
            for (rmx_size_t k = 0; k < K_; k++) {
                uint32_t *out = members->data + (r * K_ + k) * members->row_len;
                const uint64_t *o = order.get() + offset;
                rmx_size_t count = 0;
                // A set of all samples is also the largest set, so members_ and alleles_ have the
                // same row width and the copy fits. The order entries of such a set were not
                // filled in and are not read.
                if (sizes_[k] == n) {
                    std::memcpy(out, carriers, members->row_len * sizeof(uint32_t));
                    // A row ANDed with itself is unchanged, so this is its plain population count.
                    count = and_count(out, out, members->row_len);
                } else {
                    for (rmx_size_t m = 0; m < sizes_[k]; m++) {
                        const uint64_t s = o[m];
                        // The bit is 0 or 1 and is ORed in without a branch; s = 37 reads bit 5 of
                        // word 1. This needs rows that start out clear.
                        const uint32_t bit = (carriers[s / 32] >> (s % 32)) & 1;
                        out[m / 32] |= bit << (m % 32);
                        count += bit;
                    }
                }
                member_counts_[r * K_ + k] = static_cast<double>(count);
                offset += sizes_[k];
            }
        }
    }
    return 0;
}

// Trims empty 64-bit words from both ends of each row: if only words 1 and 3 of five hold bits,
// the span is [1, 4), with the gap at word 2 kept inside. An empty row ends with both values at
// the row width, so its overlap with any other span is empty.
void SiteAlleles::find_spans() {
    const rmx_bitset_t *members = members_.get();
    const auto words64 = static_cast<uint32_t>(members->row_len / 2);
    for (rmx_size_t q = 0; q < members->len; q++) {
        const uint32_t *row = members->data + q * members->row_len;
        uint32_t first = 0, end = words64;
        while (first < end && rmx::load_word64(row + 2 * first) == 0) {
            first++;
        }
        while (end > first && rmx::load_word64(row + 2 * (end - 1)) == 0) {
            end--;
        }
        span_[2 * q] = first;
        span_[2 * q + 1] = end;
    }
}

// On failure the object may be partly filled and must not be queried; the buffers release
// themselves with it.
int SiteAlleles::build(rmx_size_t num_rows, const rmx_id_t *row_sites, rmx_size_t num_cols,
                       const rmx_id_t *col_sites) {
    int ret = merge(num_rows, row_sites, num_cols, col_sites);
    if (ret == 0) {
        ret = first_allele_.allocate(num_merged_);
    }
    if (ret == 0) {
        ret = num_alleles_.allocate(num_merged_);
    }
    if (ret != 0) {
        return ret;
    }
    rmx_size_t rows = 0;
    for (rmx_size_t p = 0; p < num_merged_; p++) {
        first_allele_[p] = rows;
        // Reserves the largest possible number of alleles before any are known. Sites with 0, 2
        // and 1 mutations start at rows 0, 1 and 4, with 6 rows in total.
        rows += ts_->site_mutations_length[merged_[p]] + 1;
    }
    num_allele_rows_ = rows;
    ret = decode();
    if (ret != 0) {
        return ret;
    }
    rmx_size_t largest = 0;
    for (rmx_size_t k = 0; k < K_; k++) {
        largest = sizes_[k] > largest ? sizes_[k] : largest;
    }
    rmx_size_t member_rows;
    // An overflow of rows times sets is reported as lack of memory, since no such table could be
    // allocated.
    if (!rmx::checked_mul(rows, K_, &member_rows)) {
        return RMX_ERR_NO_MEMORY;
    }
    // All sets share the row width of the largest one. The unused end of a smaller set's row stays
    // clear and is cut off by its span.
    ret = rmx_bitset_init(members_.get(), rmx::bits_in_words64(largest), member_rows);
    if (ret == 0) {
        ret = member_counts_.allocate(member_rows);
    }
    if (ret == 0) {
        ret = span_.allocate(2 * member_rows);
    }
    if (ret == 0) {
        ret = split_by_sets();
    }
    if (ret != 0) {
        return ret;
    }
    // Has to follow split_by_sets, whose rows it scans.
    find_spans();
    return 0;
}

// What site_mode needs from the caller besides the loci. params is handed to both callbacks
// untouched.
struct PairArgs {
    rmx_size_t K;
    rmx_size_t result_dim;
    rmx_two_locus_func_t *f;
    rmx_two_locus_norm_func_t *norm_f;
    void *params;
    bool polarised;
};

// Writes result_dim values per cell, rows of the matrix first, so cell (i, j) starts at (i *
// num_cols + j) * result_dim. All sites are decoded before the first pair, so the double loop only
// counts and summarises. A nonzero return from a callback stops the work and is passed on, with
// result partly written.
int site_mode(const rmx_treeseq_t *self, const rmx_size_t *sample_set_sizes,
              const rmx_id_t *sample_sets, const PairArgs &args, rmx_size_t num_rows,
              const rmx_id_t *row_sites, rmx_size_t num_cols, const rmx_id_t *col_sites,
              double *result) {
    const rmx_size_t K = args.K;
    SiteAlleles sites(self, K, sample_set_sizes, sample_sets);
    int ret = sites.build(num_rows, row_sites, num_cols, col_sites);
    if (ret != 0) {
        return ret;
    }
    Buffer<double> counts, scratch, weights;
    // Three counts per set: carriers of both alleles, of the row allele alone and of the column
    // allele alone. haplotypes reads them in this order and derives the fourth.
    ret = counts.allocate(3 * K);
    if (ret == 0) {
        ret = scratch.allocate(args.result_dim);
    }
    if (ret == 0) {
        ret = weights.allocate(args.result_dim);
    }
    if (ret != 0) {
        return ret;
    }
    const rmx::AndCountFn and_count = rmx::and_count_function();
    double *w = counts.get();
    // The counts of allele row x against allele row y, for every set: only the words where
    // both rows have bits can hold common carriers.
    auto count_pair = [&](rmx_size_t x, rmx_size_t y) {
        for (rmx_size_t k = 0; k < K; k++) {
            // Spans [1, 4) and [3, 6) leave only word 3 to count. Disjoint or empty spans give end
            // <= first, which must be caught before end - first is formed, as the unsigned
            // difference would wrap.
            const uint32_t first = std::max(sites.span_first(x, k), sites.span_first(y, k));
            const uint32_t end = std::min(sites.span_end(x, k), sites.span_end(y, k));
            const double both = end <= first
                                    ? 0.0
                                    : static_cast<double>(and_count(sites.members(x, k) + 2 * first,
                                                                    sites.members(y, k) + 2 * first,
                                                                    2 * size_t{end - first}));
            w[3 * k] = both;
            // With 6 carriers of x, 4 of y and 3 of both, the counts are 3, 3 and 1.
            w[3 * k + 1] = sites.member_count(x, k) - both;
            w[3 * k + 2] = sites.member_count(y, k) - both;
        }
    };
    // An allele that no member of any set carries (left behind by a back or recurrent
    // mutation) has frequency 0 everywhere: its pairs add nothing, where the summary alone
    // would make 0/0 of them and NaN times a zero weight is still NaN.
    auto carried = [&](rmx_size_t allele_row) {
        for (rmx_size_t k = 0; k < K; k++) {
            if (sites.member_count(allele_row, k) > 0) {
                return true;
            }
        }
        return false;
    };
    // Allele 0 is the ancestral state; a polarised statistic starts at 1 and so leaves it out.
    const rmx_size_t s = args.polarised ? 1 : 0;
    for (rmx_size_t i = 0; i < num_rows; i++) {
        const rmx_size_t row_place = sites.row_place(i);
        const rmx_size_t row_first = sites.first_allele(row_place);
        const rmx_size_t a = sites.num_alleles(row_place);
        for (rmx_size_t j = 0; j < num_cols; j++) {
            const rmx_size_t col_place = sites.col_place(j);
            const rmx_size_t col_first = sites.first_allele(col_place);
            const rmx_size_t b = sites.num_alleles(col_place);
            double *cell = result + (i * num_cols + j) * args.result_dim;
            // One evaluation on the two derived alleles, with no weighting. For an unpolarised
            // statistic that keeps its value when the alleles of a site are swapped, the four
            // pairs are equal and weights that sum to 1 would give the same number back.
            if (a == 2 && b == 2) {
                count_pair(row_first + 1, col_first + 1);
                ret = args.f(K, w, args.result_dim, cell, args.params);
                if (ret != 0) {
                    return ret;
                }
                continue;
            }
            for (rmx_size_t x = s; x < a; x++) {
                if (!carried(row_first + x)) {
                    continue;
                }
                for (rmx_size_t y = s; y < b; y++) {
                    if (!carried(col_first + y)) {
                        continue;
                    }
                    count_pair(row_first + x, col_first + y);
                    ret = args.f(K, w, args.result_dim, scratch.get(), args.params);
                    if (ret != 0) {
                        return ret;
                    }
                    // The ancestral allele is left out of the numbers when polarised: sites with 3
                    // and 2 alleles are passed as 2 and 1.
                    ret = args.norm_f(args.result_dim, w, a - s, b - s, weights.get(), args.params);
                    if (ret != 0) {
                        return ret;
                    }
                    // Adds onto what the cell already holds, whereas the two-allele path above
                    // overwrites it, so this sum is right for cells that come in as zero.
                    for (rmx_size_t k = 0; k < args.result_dim; k++) {
                        cell[k] += scratch[k] * weights[k];
                    }
                }
            }
        }
    }
    return 0;
}

// ------------------------------------------------------------------ summaries

struct Haplotypes {
    // Counts of samples, not frequencies, for the four combinations of two alleles; n is the set
    // size. In the examples below the counts are 3, 3, 1 and 3 with n = 10, so p_A = 0.6, p_B =
    // 0.4 and D = 0.3 - 0.24 = 0.06.
    double w_AB, w_Ab, w_aB, w_ab, n;
    double p_A() const { return (w_AB + w_Ab) / n; }
    double p_B() const { return (w_AB + w_aB) / n; }
    double D() const { return w_AB / n - p_A() * p_B(); }
    // The number of ordered draws of four different samples, 5040 for n = 10. It is 0 for a set of
    // fewer than four, where the unbiased statistics have no finite value.
    double denominator4() const { return n * (n - 1) * (n - 2) * (n - 3); }
};

// k is the index of a sample set, and params must point to rmx_sample_count_stat_params_t. The
// count of samples with neither allele is what remains of the set size.
Haplotypes haplotypes(const double *counts, const void *params, rmx_size_t k) {
    const auto *p = static_cast<const rmx_sample_count_stat_params_t *>(params);
    Haplotypes h;
    h.w_AB = counts[3 * k];
    h.w_Ab = counts[3 * k + 1];
    h.w_aB = counts[3 * k + 2];
    h.n = static_cast<double>(p->sample_set_sizes[k]);
    h.w_ab = h.n - h.w_AB - h.w_Ab - h.w_aB;
    return h;
}

double D_of(const Haplotypes &h) {
    return h.D();
}

double D2_of(const Haplotypes &h) {
    const double D = h.D();
    return D * D;
}

// 0.0036 / (0.24 * 0.24) = 0.0625 in the example. If either allele is absent from the set or
// carried by all of it, numerator and denominator are both 0 in exact arithmetic and the result is
// undefined.
double r2_of(const Haplotypes &h) {
    const double p_A = h.p_A(), p_B = h.p_B();
    return D2_of(h) / (p_A * (1 - p_A) * p_B * (1 - p_B));
}

// Keeps the sign of D, unlike r2_of: 0.06 / 0.24 = 0.25, whose square is the 0.0625 above.
double r_of(const Haplotypes &h) {
    const double p_A = h.p_A(), p_B = h.p_B();
    return h.D() / std::sqrt(p_A * (1 - p_A) * p_B * (1 - p_B));
}

// Divides D by the largest size it could have at these allele frequencies; the bound depends on
// the sign of D. Here it is min(0.36, 0.16) = 0.16 and the result 0.375. The bound is not
// negative, so the sign of D is kept.
double D_prime_of(const Haplotypes &h) {
    const double p_A = h.p_A(), p_B = h.p_B(), D = h.D();
    const double D_max = D >= 0 ? std::fmin(p_A * (1 - p_B), (1 - p_A) * p_B)
                                : std::fmin(p_A * p_B, (1 - p_A) * (1 - p_B));
    return D / D_max;
}

// Zero when either allele has frequency one half. The example gives 0.06 * -0.2 * 0.2 = -0.0024.
double Dz_of(const Haplotypes &h) {
    return h.D() * (1 - 2 * h.p_A()) * (1 - 2 * h.p_B());
}

double pi2_of(const Haplotypes &h) {
    const double p_A = h.p_A(), p_B = h.p_B();
    return p_A * (1 - p_A) * p_B * (1 - p_B);
}

// Uses products such as AB * (AB - 1) where the plain square would count a sample twice. The
// example gives (36 + 0 - 54) / 5040, about -0.0036: an unbiased estimate of a square can be
// negative.
double D2_unbiased_of(const Haplotypes &h) {
    const double AB = h.w_AB, Ab = h.w_Ab, aB = h.w_aB, ab = h.w_ab;
    return (AB * (AB - 1) * ab * (ab - 1) + Ab * (Ab - 1) * aB * (aB - 1) - 2 * AB * Ab * aB * ab) /
           h.denominator4();
}

// The first product is n to the fourth times the plain Dz, -24 in the example, and the other two
// terms remove draws that repeat a sample. They come to 0 and +12, so the result is -12 / 5040.
double Dz_unbiased_of(const Haplotypes &h) {
    const double AB = h.w_AB, Ab = h.w_Ab, aB = h.w_aB, ab = h.w_ab;
    return ((aB + ab - AB - Ab) * (AB * ab - Ab * aB) * (Ab + ab - AB - aB) -
            AB * ab * (AB + ab - Ab - aB - 2) - Ab * aB * (Ab + aB - AB - ab - 2)) /
           h.denominator4();
}

// Built like Dz_unbiased_of: the first product, 576 in the example, is n to the fourth times the
// plain pi2, and the corrections 153 and 63 leave 360 / 5040, about 0.071.
double pi2_unbiased_of(const Haplotypes &h) {
    const double AB = h.w_AB, Ab = h.w_Ab, aB = h.w_aB, ab = h.w_ab;
    return ((aB + ab) * (AB + Ab) * (AB + aB) * (Ab + ab) -
            AB * ab * (AB + ab + 3 * Ab + 3 * aB - 1) - Ab * aB * (Ab + aB + 3 * AB + 3 * ab - 1)) /
           h.denominator4();
}

// Turns a statistic of one set into a summary callback. Result k belongs to set k, so result_dim
// must not exceed the number of sets; per_set_stat passes the two as equal.
template <double (*stat)(const Haplotypes &)>
int per_set_summary(rmx_size_t, const double *counts, rmx_size_t result_dim, double *result,
                    void *params) {
    for (rmx_size_t k = 0; k < result_dim; k++) {
        result[k] = stat(haplotypes(counts, params, k));
    }
    return 0;
}

// Summaries of a pair (i, j) of sets, for each index tuple.
template <double (*stat)(const Haplotypes &, const Haplotypes &, bool same_set)>
int pair_summary(rmx_size_t, const double *counts, rmx_size_t result_dim, double *result,
                 void *params) {
    // The tuples are flat, two set indexes per result, and are not checked here; pair_stat has
    // done that. same_set compares indexes, so two sets with the same members under different
    // indexes count as different.
    const rmx_id_t *tuples =
        static_cast<const rmx_sample_count_stat_params_t *>(params)->set_indexes;
    for (rmx_size_t k = 0; k < result_dim; k++) {
        const auto i = static_cast<rmx_size_t>(tuples[2 * k]);
        const auto j = static_cast<rmx_size_t>(tuples[2 * k + 1]);
        result[k] = stat(haplotypes(counts, params, i), haplotypes(counts, params, j), i == j);
    }
    return 0;
}

// For a set paired with itself this equals D2_of, so it needs no special case.
double D2_ij_of(const Haplotypes &hi, const Haplotypes &hj, bool) {
    return hi.D() * hj.D();
}

// A set paired with itself would use the same samples in both factors, which biases the product,
// so the single-set estimator takes over. For two sets each factor estimates D by itself: the
// example counts give (9 - 3) / 90, about 0.067. Both sets need at least two members.
double D2_ij_unbiased_of(const Haplotypes &hi, const Haplotypes &hj, bool same_set) {
    if (same_set) {
        return D2_unbiased_of(hi);
    }
    return (hi.w_AB * hi.w_ab - hi.w_Ab * hi.w_aB) * (hj.w_AB * hj.w_ab - hj.w_Ab * hj.w_aB) /
           (hi.n * (hi.n - 1) * hj.n * (hj.n - 1));
}

// Can be negative when the two sets have D of opposite sign; for a set paired with itself it is
// r2.
double r2_ij_of(const Haplotypes &hi, const Haplotypes &hj, bool) {
    return r_of(hi) * r_of(hj);
}

} // namespace

extern "C" {

// Common entry of all the statistics. It checks pointers first, then mode flags, sample sets, the
// result dimension and the loci, and the first failure decides the error code. The work then goes
// to the branch code or to site_mode.
int rmx_treeseq_two_locus_count_stat(
    const rmx_treeseq_t *self, rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,
    const rmx_id_t *sample_sets, rmx_size_t result_dim, const rmx_id_t *set_indexes,
    rmx_two_locus_func_t *summary_function, rmx_two_locus_norm_func_t *norm_function,
    rmx_size_t num_rows, const rmx_id_t *row_sites, const double *row_positions,
    rmx_size_t num_cols, const rmx_id_t *col_sites, const double *col_positions,
    rmx_flags_t options, double *result) {
    int ret = check_two_locus_required(self, num_sample_sets, sample_set_sizes, sample_sets,
                                       num_rows, row_sites, row_positions, num_cols, col_sites,
                                       col_positions, options, result);
    if (ret == 0) {
        ret = rmx::check_required({summary_function});
    }
    // Only site mode normalises.
    if (ret == 0 && (options & RMX_STAT_BRANCH) == 0) {
        ret = rmx::check_required({norm_function});
    }
    if (ret != 0) {
        return ret;
    }
    // Tested before the clash below, so node mode combined with another mode is reported as
    // unsupported.
    if (options & RMX_STAT_NODE) {
        return RMX_ERR_UNSUPPORTED_STAT_MODE;
    }
    if ((options & RMX_STAT_SITE) && (options & RMX_STAT_BRANCH)) {
        return RMX_ERR_MULTIPLE_STAT_MODES;
    }
    const bool branch = (options & RMX_STAT_BRANCH) != 0;
    ret = rmx_treeseq_check_sample_sets(self->sample_index_map, self->tables->nodes.num_rows,
                                        num_sample_sets, sample_set_sizes, sample_sets);
    if (ret != 0) {
        return ret;
    }
    if (result_dim == 0) {
        return RMX_ERR_BAD_RESULT_DIMS;
    }
    // Lives on this stack frame and points at the caller's arrays, so a callback must not keep it
    // after the call.
    rmx_sample_count_stat_params_t params = {sample_sets, num_sample_sets, sample_set_sizes,
                                             set_indexes};
    // An exception must not leave a function with C linkage, so a failed allocation becomes an
    // error code.
    try {
        if (branch) {
            const double L = self->tables->sequence_length;
            // The end of the genome itself is out of bounds, and so is NaN, which fails the first
            // comparison.
            auto in_genome = [L](double x) { return x >= 0 && x < L; };
            for (auto [n, positions] : {std::make_pair(num_rows, row_positions),
                                        std::make_pair(num_cols, col_positions)}) {
                ret = check_loci(n, positions, in_genome, RMX_ERR_POSITION_OUT_OF_BOUNDS,
                                 RMX_ERR_STAT_UNSORTED_POSITIONS, RMX_ERR_STAT_DUPLICATE_POSITIONS);
                if (ret != 0) {
                    return ret;
                }
            }
            return rmx::two_locus_branch_stat(self, num_sample_sets, sample_set_sizes, sample_sets,
                                              result_dim, summary_function, &params, num_rows,
                                              row_positions, num_cols, col_positions, result);
        }
        const rmx_size_t num_sites = self->tables->sites.num_rows;
        auto is_site = [num_sites](rmx_id_t s) {
            return s >= 0 && static_cast<rmx_size_t>(s) < num_sites;
        };
        // Each list is checked by itself, rows first. A site may appear in both lists, since
        // SiteAlleles::merge gives it one place.
        for (auto [n, sites] :
             {std::make_pair(num_rows, row_sites), std::make_pair(num_cols, col_sites)}) {
            ret = check_loci(n, sites, is_site, RMX_ERR_SITE_OUT_OF_BOUNDS,
                             RMX_ERR_STAT_UNSORTED_SITES, RMX_ERR_STAT_DUPLICATE_SITES);
            if (ret != 0) {
                return ret;
            }
        }
        // Comes after the argument checks, so an empty matrix still reports bad loci or sets and
        // otherwise succeeds without building a tree.
        ret = check_duplicate_samples(self, num_sample_sets, sample_set_sizes, sample_sets);
        if (ret != 0 || num_rows == 0 || num_cols == 0) {
            return ret;
        }
        const PairArgs args{num_sample_sets, result_dim, summary_function,
                            norm_function,   &params,    (options & RMX_STAT_POLARISED) != 0};
        return site_mode(self, sample_set_sizes, sample_sets, args, num_rows, row_sites, num_cols,
                         col_sites, result);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

// Gives each pair the same weight, whatever its frequency: 3 by 2 alleles make 1/6 each, so the
// cell is a mean over the pairs.
int rmx_norm_by_allele_pairs(rmx_size_t result_dim, const double *, rmx_size_t num_row_alleles,
                             rmx_size_t num_col_alleles, double *result, void *) {
    const double weight =
        1 / (static_cast<double>(num_row_alleles) * static_cast<double>(num_col_alleles));
    for (rmx_size_t k = 0; k < result_dim; k++) {
        result[k] = weight;
    }
    return 0;
}

// Weights a pair by the share of the set that carries both alleles, 3 / 10 = 0.3 for 3 carriers
// among 10. Every member has one allele at each site, so over all pairs the weights of a set sum
// to 1.
int rmx_norm_by_haplotype_frequency(rmx_size_t result_dim, const double *counts, rmx_size_t,
                                    rmx_size_t, double *result, void *params) {
    const auto *p = static_cast<const rmx_sample_count_stat_params_t *>(params);
    for (rmx_size_t k = 0; k < result_dim; k++) {
        result[k] = counts[3 * k] / static_cast<double>(p->sample_set_sizes[k]);
    }
    return 0;
}

// As above, but over the two sets of a tuple taken together: 3 of 10 and 1 of 6 give 4 / 16 =
// 0.25. The larger set therefore counts for more than in a mean of the two frequencies.
int rmx_norm_by_pooled_haplotype_frequency(rmx_size_t result_dim, const double *counts, rmx_size_t,
                                           rmx_size_t, double *result, void *params) {
    const auto *p = static_cast<const rmx_sample_count_stat_params_t *>(params);
    for (rmx_size_t k = 0; k < result_dim; k++) {
        const auto i = static_cast<rmx_size_t>(p->set_indexes[2 * k]);
        const auto j = static_cast<rmx_size_t>(p->set_indexes[2 * k + 1]);
        result[k] = (counts[3 * i] + counts[3 * j]) /
                    static_cast<double>(p->sample_set_sizes[i] + p->sample_set_sizes[j]);
    }
    return 0;
}

} // extern "C"

namespace {

// One result per sample set and no index tuples, which is the shape per_set_summary expects.
int per_set_stat(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
                 const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
                 rmx_size_t num_rows, const rmx_id_t *row_sites, const double *row_positions,
                 rmx_size_t num_cols, const rmx_id_t *col_sites, const double *col_positions,
                 rmx_flags_t options, double *result, rmx_two_locus_func_t *f,
                 rmx_two_locus_norm_func_t *norm_f) {
    return rmx_treeseq_two_locus_count_stat(
        self, num_sample_sets, sample_set_sizes, sample_sets, num_sample_sets, nullptr, f, norm_f,
        num_rows, row_sites, row_positions, num_cols, col_sites, col_positions, options, result);
}

int pair_stat(const rmx_treeseq_t *self, rmx_size_t num_sample_sets,
              const rmx_size_t *sample_set_sizes, const rmx_id_t *sample_sets,
              rmx_size_t num_index_tuples, const rmx_id_t *index_tuples, rmx_size_t num_rows,
              const rmx_id_t *row_sites, const double *row_positions, rmx_size_t num_cols,
              const rmx_id_t *col_sites, const double *col_positions, rmx_flags_t options,
              double *result, rmx_two_locus_func_t *f, rmx_two_locus_norm_func_t *norm_f) {
    // The common entry repeats this check, but it has to come here too: otherwise the empty-set,
    // empty-tuple and index errors below would be reported ahead of a missing pointer.
    int ret = check_two_locus_required(self, num_sample_sets, sample_set_sizes, sample_sets,
                                       num_rows, row_sites, row_positions, num_cols, col_sites,
                                       col_positions, options, result);
    if (ret == 0) {
        ret = rmx::check_required({{index_tuples, num_index_tuples}});
    }
    if (ret != 0) {
        return ret;
    }
    if (num_sample_sets == 0) {
        return RMX_ERR_INSUFFICIENT_SAMPLE_SETS;
    }
    if (num_index_tuples == 0) {
        return RMX_ERR_INSUFFICIENT_INDEX_TUPLES;
    }
    // pair_summary and the pooled weights cast these indexes to unsigned and use them unchecked,
    // so a negative or too large one has to be refused here.
    for (rmx_size_t j = 0; j < 2 * num_index_tuples; j++) {
        if (index_tuples[j] < 0 || static_cast<rmx_size_t>(index_tuples[j]) >= num_sample_sets) {
            return RMX_ERR_BAD_SAMPLE_SET_INDEX;
        }
    }
    return rmx_treeseq_two_locus_count_stat(self, num_sample_sets, sample_set_sizes, sample_sets,
                                            num_index_tuples, index_tuples, f, norm_f, num_rows,
                                            row_sites, row_positions, num_cols, col_sites,
                                            col_positions, options, result);
}

} // namespace

// The parameter list shared by the per-set functions. RMX_PER_SET_PASS forwards the parameters by
// name, so a rename or reordering must be made in both macros and in per_set_stat.
#define RMX_PER_SET_ARGS                                                                           \
    const rmx_treeseq_t *self, rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,     \
        const rmx_id_t *sample_sets, rmx_size_t num_rows, const rmx_id_t *row_sites,               \
        const double *row_positions, rmx_size_t num_cols, const rmx_id_t *col_sites,               \
        const double *col_positions, rmx_flags_t options, double *result
// Takes the options as an argument so that a wrapper can add a flag while forwarding the rest
// unchanged.
#define RMX_PER_SET_PASS(options)                                                                  \
    self, num_sample_sets, sample_set_sizes, sample_sets, num_rows, row_sites, row_positions,      \
        num_cols, col_sites, col_positions, options, result
// The per-set list with the index tuples inserted after the sample sets; it has to match
// RMX_PAIR_PASS and pair_stat in the same way.
#define RMX_PAIR_ARGS                                                                              \
    const rmx_treeseq_t *self, rmx_size_t num_sample_sets, const rmx_size_t *sample_set_sizes,     \
        const rmx_id_t *sample_sets, rmx_size_t num_index_tuples, const rmx_id_t *index_tuples,    \
        rmx_size_t num_rows, const rmx_id_t *row_sites, const double *row_positions,               \
        rmx_size_t num_cols, const rmx_id_t *col_sites, const double *col_positions,               \
        rmx_flags_t options, double *result
#define RMX_PAIR_PASS(options)                                                                     \
    self, num_sample_sets, sample_set_sizes, sample_sets, num_index_tuples, index_tuples,          \
        num_rows, row_sites, row_positions, num_cols, col_sites, col_positions, options, result

extern "C" {

// Signed statistics are polarised whatever the caller asks: folding would cancel them.
int rmx_treeseq_D(RMX_PER_SET_ARGS) {
    // With two alleles at both sites the four allele pairs have D, -D, -D and D, which sum to 0;
    // the flag keeps just the derived pairs.
    return per_set_stat(RMX_PER_SET_PASS(options | RMX_STAT_POLARISED), per_set_summary<D_of>,
                        rmx_norm_by_allele_pairs);
}

int rmx_treeseq_D2(RMX_PER_SET_ARGS) {
    // Swapping the alleles of a site only flips the sign of D, which the square removes, so the
    // caller's choice of polarisation can stand.
    return per_set_stat(RMX_PER_SET_PASS(options), per_set_summary<D2_of>,
                        rmx_norm_by_allele_pairs);
}

int rmx_treeseq_r2(RMX_PER_SET_ARGS) {
    // In site mode with more than two alleles, pairs are weighted by how common their haplotype
    // is, so rare combinations contribute little.
    return per_set_stat(RMX_PER_SET_PASS(options), per_set_summary<r2_of>,
                        rmx_norm_by_haplotype_frequency);
}

int rmx_treeseq_D_prime(RMX_PER_SET_ARGS) {
    return per_set_stat(RMX_PER_SET_PASS(options | RMX_STAT_POLARISED), per_set_summary<D_prime_of>,
                        rmx_norm_by_allele_pairs);
}

int rmx_treeseq_r(RMX_PER_SET_ARGS) {
    return per_set_stat(RMX_PER_SET_PASS(options | RMX_STAT_POLARISED), per_set_summary<r_of>,
                        rmx_norm_by_allele_pairs);
}

int rmx_treeseq_Dz(RMX_PER_SET_ARGS) {
    // Polarisation is left to the caller although D appears unsquared: swapping the alleles of a
    // site flips both D and that site's factor 1 - 2p, so the product is unchanged.
    return per_set_stat(RMX_PER_SET_PASS(options), per_set_summary<Dz_of>,
                        rmx_norm_by_allele_pairs);
}

int rmx_treeseq_pi2(RMX_PER_SET_ARGS) {
    return per_set_stat(RMX_PER_SET_PASS(options), per_set_summary<pi2_of>,
                        rmx_norm_by_allele_pairs);
}

int rmx_treeseq_D2_unbiased(RMX_PER_SET_ARGS) {
    return per_set_stat(RMX_PER_SET_PASS(options), per_set_summary<D2_unbiased_of>,
                        rmx_norm_by_allele_pairs);
}

int rmx_treeseq_Dz_unbiased(RMX_PER_SET_ARGS) {
    return per_set_stat(RMX_PER_SET_PASS(options), per_set_summary<Dz_unbiased_of>,
                        rmx_norm_by_allele_pairs);
}

int rmx_treeseq_pi2_unbiased(RMX_PER_SET_ARGS) {
    return per_set_stat(RMX_PER_SET_PASS(options), per_set_summary<pi2_unbiased_of>,
                        rmx_norm_by_allele_pairs);
}

int rmx_treeseq_D2_ij(RMX_PAIR_ARGS) {
    return pair_stat(RMX_PAIR_PASS(options), pair_summary<D2_ij_of>, rmx_norm_by_allele_pairs);
}

int rmx_treeseq_D2_ij_unbiased(RMX_PAIR_ARGS) {
    // A tuple that names the same set twice gives the same value as rmx_treeseq_D2_unbiased for
    // that set.
    return pair_stat(RMX_PAIR_PASS(options), pair_summary<D2_ij_unbiased_of>,
                     rmx_norm_by_allele_pairs);
}

int rmx_treeseq_r2_ij(RMX_PAIR_ARGS) {
    // The weights pool both sets of a tuple, matching a summary that draws on both.
    return pair_stat(RMX_PAIR_PASS(options), pair_summary<r2_ij_of>,
                     rmx_norm_by_pooled_haplotype_frequency);
}

} // extern "C"
