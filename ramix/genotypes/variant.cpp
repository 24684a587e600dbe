// Site-by-site genotypes: every chosen node starts at the ancestral state, then each mutation of
// the site, parents before children, overwrites the chosen nodes below it. All samples are
// reached through the tree's sample lists (a walk over exactly the samples below a node); an
// explicit node list, which may name any node, through a plain subtree walk.
#define RMX_UNIT "ramix/genotypes"

#include "ramix/internal/arguments.h"
#include "ramix/genotypes.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ramix/internal/buffer.h"

extern "C" {
// Sets up a variant once with its nodes, allele arrays and tree; each decode then moves the tree
// to the site, fills the genotypes with the ancestral allele, marks isolated nodes and applies the
// mutations. A genotype is an index into alleles, so the two arrays are only meaningful together.
// Whether alt_sample_index_map is set decides between the subtree walk and the sample lists. The
// generator adds a site counter around one variant, so each step overwrites the previous result. A
// restricted copy owns its arrays and has no tree sequence, which is how decoding recognises and
// refuses it.
const char *const _acgt_alleles[] = {"A", "C", "G", "T", nullptr};
const char *const _zero_one_alleles[] = {"0", "1", nullptr};
}

namespace {

using rmx::Buffer;

// Genotypes store allele indexes as int32_t, so with this cap the largest index is INT32_MAX - 1
// and the cast in allele_of cannot overflow.
constexpr rmx_size_t kMaxAlleles = INT32_MAX;
constexpr rmx_size_t kDefaultMaxAlleles = 4;

bool explicit_nodes(const rmx_variant_t *self) {
    return self->alt_sample_index_map != nullptr;
}

// The index of state among alleles 0 .. num_alleles - 1, or num_alleles.
rmx_size_t find_allele(const rmx_variant_t *self, const char *state, rmx_size_t length) {
    const rmx_size_t n = self->num_alleles;
    // Lengths are compared first because the bytes have no terminator, and two empty states match
    // without calling memcmp. With alleles A and G, looking up G gives 1 and looking up T gives 2,
    // the value that means not found.
    for (rmx_size_t a = 0; a < n; a++) {
        if (self->allele_lengths[a] == length &&
            (length == 0 || std::memcmp(self->alleles[a], state, length) == 0)) {
            return a;
        }
    }
    return n;
}

int grow_alleles(rmx_variant_t *self) {
    if (self->max_alleles >= kMaxAlleles) {
        return RMX_ERR_TOO_MANY_ALLELES;
    }
    // Capacity doubles up to the cap: a fifth collected allele takes it from 4 to 8.
    rmx_size_t new_max = self->max_alleles == 0 ? kDefaultMaxAlleles : 2 * self->max_alleles;
    if (new_max > kMaxAlleles) {
        new_max = kMaxAlleles;
    }
    void *p = rmx_realloc(static_cast<void *>(self->alleles), new_max * sizeof(const char *));
    if (p == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    // Stored at once, since a successful realloc has invalidated the old pointer; waiting for the
    // second realloc would leave self with a dangling one if that failed.
    self->alleles = static_cast<const char **>(p);
    for (rmx_size_t a = self->max_alleles; a < new_max; a++) {
        self->alleles[a] = nullptr;
    }
    p = rmx_realloc(self->allele_lengths, new_max * sizeof(rmx_size_t));
    if (p == nullptr) {
        // The larger pointer array is kept; capacity only counts what both arrays hold.
        return RMX_ERR_NO_MEMORY;
    }
    self->allele_lengths = static_cast<rmx_size_t *>(p);
    self->max_alleles = new_max;
    return 0;
}

// The allele of a mutation's derived state, appended when new (collected alleles only).
int allele_of(rmx_variant_t *self, const rmx_mutation_t &mut, int32_t *allele) {
    // When the state is new, the returned index equals num_alleles, which is also the slot where
    // it is appended below.
    rmx_size_t a = find_allele(self, mut.derived_state, mut.derived_state_length);
    if (a == self->num_alleles) {
        // A fixed list is never extended, so the indexes keep the same meaning at every site.
        if (self->user_alleles) {
            return RMX_ERR_ALLELE_NOT_FOUND;
        }
        if (self->num_alleles == self->max_alleles) {
            int ret = grow_alleles(self);
            if (ret != 0) {
                return ret;
            }
        }
        self->alleles[a] = mut.derived_state;
        self->allele_lengths[a] = mut.derived_state_length;
        self->num_alleles++;
    }
    *allele = static_cast<int32_t>(a);
    return 0;
}

// Gives allele to every sample below u through the sample list; returns how many of them were
// missing.
rmx_size_t set_sample_list(rmx_variant_t *self, rmx_id_t u, int32_t allele) {
    const rmx_tree_t &tree = self->tree;
    int32_t *genotypes = self->genotypes;
    rmx_size_t was_missing = 0;
    // The list holds positions in the tree sequence's sample order, not node ids. They index
    // genotypes directly because this path is used only when the variant holds all samples in that
    // order.
    rmx_id_t j = tree.left_sample[u];
    if (j == RMX_NULL) {
        return 0;
    }
    const rmx_id_t stop = tree.right_sample[u];
    while (true) {
        was_missing += genotypes[j] == RMX_MISSING_DATA;
        genotypes[j] = allele;
        // The test comes after the write so that a list of one sample, where the first and last
        // are the same, is still set. Stopping at right_sample is needed because next_sample may
        // lead on to samples outside this subtree.
        if (j == stop) {
            break;
        }
        j = tree.next_sample[j];
    }
    return was_missing;
}

// Gives allele to every listed node in the subtree of u (u included).
rmx_size_t set_subtree(rmx_variant_t *self, rmx_id_t u, int32_t allele) {
    const rmx_tree_t &tree = self->tree;
    const rmx_id_t *index_of = self->alt_sample_index_map;
    int32_t *genotypes = self->genotypes;
    rmx_id_t *stack = self->traversal_stack;
    rmx_size_t was_missing = 0;
    rmx_size_t top = 0;
    // A node has one parent and so is pushed at most once per walk, which is why a stack with one
    // entry per node is enough.
    stack[top++] = u;
    while (top > 0) {
        const rmx_id_t v = stack[--top];
        const rmx_id_t j = index_of[v];
        // Nodes that were not chosen are passed over but their children are still visited, since
        // chosen nodes may lie below them. Visiting order does not matter, as every chosen node
        // here gets the same allele.
        if (j != RMX_NULL) {
            was_missing += genotypes[j] == RMX_MISSING_DATA;
            genotypes[j] = allele;
        }
        for (rmx_id_t c = tree.left_child[v]; c != RMX_NULL; c = tree.right_sib[c]) {
            stack[top++] = c;
        }
    }
    return was_missing;
}

// Marks the chosen nodes that are isolated in the current tree; returns their number.
rmx_size_t mark_missing(rmx_variant_t *self) {
    const rmx_tree_t &tree = self->tree;
    int32_t *genotypes = self->genotypes;
    rmx_size_t missing = 0;
    if (explicit_nodes(self)) {
        for (rmx_size_t j = 0; j < self->num_samples; j++) {
            const rmx_id_t u = self->samples[j];
            if (tree.parent[u] == RMX_NULL && tree.left_child[u] == RMX_NULL) {
                genotypes[j] = RMX_MISSING_DATA;
                missing++;
            }
        }
    } else {
        // An isolated sample is a root of its own; roots with children are not isolated.
        for (rmx_id_t r = tree.left_child[tree.virtual_root]; r != RMX_NULL;
             r = tree.right_sib[r]) {
            if (tree.left_child[r] == RMX_NULL) {
                // The map turns the node id of a childless root into its genotype position, and
                // gives RMX_NULL if that node is not a sample.
                const rmx_id_t j = self->sample_index_map[r];
                if (j != RMX_NULL) {
                    genotypes[j] = RMX_MISSING_DATA;
                    missing++;
                }
            }
        }
    }
    return missing;
}

int init_user_alleles(rmx_variant_t *self, const char *const *alleles, rmx_size_t num_alleles) {
    rmx_size_t total = 0;
    // The first pass measures the strings and the second packs them into one block without
    // terminators. For the list A, CG the total is 3 and the pointers are at offsets 0 and 1.
    for (rmx_size_t a = 0; a < num_alleles; a++) {
        self->allele_lengths[a] = std::strlen(alleles[a]);
        if (!rmx::checked_add(total, self->allele_lengths[a], &total)) {
            return RMX_ERR_NO_MEMORY;
        }
    }
    Buffer<char> mem;
    int ret = mem.allocate(total);
    if (ret != 0) {
        return ret;
    }
    char *p = mem.get();
    for (rmx_size_t a = 0; a < num_alleles; a++) {
        std::memcpy(p, alleles[a], self->allele_lengths[a]);
        self->alleles[a] = p;
        p += self->allele_lengths[a];
    }
    self->user_alleles_mem = mem.release();
    self->num_alleles = num_alleles;
    return 0;
}

int init_explicit_nodes(rmx_variant_t *self, const rmx_id_t *samples, rmx_size_t num_samples) {
    const rmx_size_t N = self->tree_sequence->tables->nodes.num_rows;
    // The arrays stay in local buffers until every check has passed, so an early return leaves the
    // matching fields of self null.
    Buffer<rmx_id_t> alt_samples, index_map, stack;
    int ret = alt_samples.allocate(num_samples);
    if (ret == 0) {
        ret = index_map.allocate_filled(N, RMX_NULL);
    }
    if (ret != 0) {
        return ret;
    }
    for (rmx_size_t j = 0; j < num_samples; j++) {
        const rmx_id_t u = samples[j];
        if (u < 0 || static_cast<rmx_size_t>(u) >= N) {
            return RMX_ERR_NODE_OUT_OF_BOUNDS;
        }
        // The map doubles as the duplicate check. For nodes 7, 3 it holds 0 at node 7 and 1 at
        // node 3; a further 7 would find the 0 and fail.
        if (index_map[u] != RMX_NULL) {
            return RMX_ERR_DUPLICATE_SAMPLE;
        }
        // No node repeats, so a position fits a node id.
        index_map[u] = static_cast<rmx_id_t>(j);
        alt_samples[j] = u;
    }
    ret = stack.allocate(N);
    if (ret != 0) {
        return ret;
    }
    self->num_samples = num_samples;
    self->alt_samples = alt_samples.release();
    self->alt_sample_index_map = index_map.release();
    // An alias of the owned map, so readers can use sample_index_map for either kind of variant;
    // only alt_sample_index_map is freed.
    self->sample_index_map = self->alt_sample_index_map;
    self->traversal_stack = stack.release();
    return 0;
}

int variant_init(rmx_variant_t *self, const rmx_treeseq_t *tree_sequence, const rmx_id_t *samples,
                 rmx_size_t num_samples, const char *const *alleles, rmx_flags_t options) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // Clearing self before anything else can fail is what allows rmx_variant_free after a failed
    // init: pointers not yet set are null.
    std::memset(static_cast<void *>(self), 0, sizeof(*self));
    self->site.id = RMX_NULL;
    if (int bad = rmx::check_required({tree_sequence}); bad != 0) {
        return bad;
    }
    self->tree_sequence = tree_sequence;
    // Sample lists are requested only when all samples are wanted; an explicit node list uses the
    // subtree walk and does not need them.
    int ret = rmx_tree_init(&self->tree, tree_sequence, samples == nullptr ? RMX_SAMPLE_LISTS : 0);
    if (ret != 0) {
        return ret;
    }
    Buffer<rmx_id_t> samples_copy;
    if (samples != nullptr) {
        ret = samples_copy.allocate(num_samples);
        if (ret != 0) {
            return ret;
        }
        if (num_samples > 0) {
            std::memcpy(samples_copy.get(), samples, num_samples * sizeof(rmx_id_t));
        }
        self->samples = samples_copy.release();
    }
    self->options = options;

    rmx_size_t max_alleles = kDefaultMaxAlleles;
    if (alleles != nullptr) {
        self->user_alleles = true;
        rmx_size_t n = 0;
        while (alleles[n] != nullptr) {
            // Checked before counting one more entry, so a list of exactly kMaxAlleles strings is
            // still accepted.
            if (n == kMaxAlleles) {
                return RMX_ERR_TOO_MANY_ALLELES;
            }
            n++;
        }
        // An empty list could not hold any ancestral state, so it is refused here instead of at
        // every decode.
        if (n == 0) {
            return RMX_ERR_ZERO_ALLELES;
        }
        max_alleles = n;
    }
    Buffer<const char *> allele_ptrs;
    Buffer<rmx_size_t> allele_lengths;
    ret = allele_ptrs.allocate_zeroed(max_alleles);
    if (ret == 0) {
        ret = allele_lengths.allocate_zeroed(max_alleles);
    }
    if (ret != 0) {
        return ret;
    }
    // Ownership moves to self before init_user_alleles runs, because that function writes through
    // self->alleles and self->allele_lengths.
    self->alleles = allele_ptrs.release();
    self->allele_lengths = allele_lengths.release();
    self->max_alleles = max_alleles;
    if (self->user_alleles) {
        ret = init_user_alleles(self, alleles, max_alleles);
        if (ret != 0) {
            return ret;
        }
    }

    if (samples != nullptr) {
        ret = init_explicit_nodes(self, samples, num_samples);
    } else {
        self->num_samples = tree_sequence->num_samples;
        ret = samples_copy.allocate(self->num_samples);
        if (ret == 0) {
            if (self->num_samples > 0) {
                std::memcpy(samples_copy.get(), tree_sequence->samples,
                            self->num_samples * sizeof(rmx_id_t));
            }
            self->samples = samples_copy.release();
            // Borrowed from the tree sequence, unlike the copied sample list, so the tree sequence
            // must outlive the variant's decoding.
            self->sample_index_map = tree_sequence->sample_index_map;
        }
    }
    if (ret != 0) {
        return ret;
    }
    // Allocated last because num_samples is settled only after either branch above. The contents
    // are not meaningful until the first decode fills them.
    Buffer<int32_t> genotypes;
    ret = genotypes.allocate(self->num_samples);
    if (ret != 0) {
        return ret;
    }
    self->genotypes = genotypes.release();
    return 0;
}

int variant_decode(rmx_variant_t *self, rmx_id_t site_id) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    const rmx_treeseq_t *ts = self->tree_sequence;
    if (ts == nullptr) {
        return RMX_ERR_VARIANT_CANT_DECODE_COPY;
    }
    // The site record is fetched first because the seek needs its position. From here on
    // self->site names the new site, even if a later step fails and leaves older genotypes in
    // place.
    int ret = rmx_treeseq_get_site(ts, site_id, &self->site);
    if (ret != 0) {
        return ret;
    }
    ret = rmx_tree_seek(&self->tree, self->site.position, 0);
    if (ret != 0) {
        return ret;
    }
    const bool by_walk = explicit_nodes(self);
    if (!by_walk && !rmx_tree_has_sample_lists(&self->tree)) {
        return RMX_ERR_NO_SAMPLE_LISTS;
    }
    const rmx_site_t &site = self->site;
    rmx_size_t ancestral = 0;
    // With a fixed list the ancestral state may have any index: for the list T, A and ancestral
    // state A it is 1. When alleles are collected it is always index 0.
    if (self->user_alleles) {
        ancestral = find_allele(self, site.ancestral_state, site.ancestral_state_length);
        if (ancestral == self->num_alleles) {
            return RMX_ERR_ALLELE_NOT_FOUND;
        }
    } else {
        // Restarting the count at one drops the alleles of the previous site while keeping the
        // capacity. Slot 0 exists because init allocates kDefaultMaxAlleles entries in this mode.
        self->alleles[0] = site.ancestral_state;
        self->allele_lengths[0] = site.ancestral_state_length;
        self->num_alleles = 1;
    }
    const auto a = static_cast<int32_t>(ancestral);
    int32_t *genotypes = self->genotypes;
    for (rmx_size_t j = 0; j < self->num_samples; j++) {
        genotypes[j] = a;
    }
    rmx_size_t missing = 0;
    // Has to run after the ancestral fill, which would erase the marks, and before the mutations,
    // which replace the mark on a node they reach.
    if (!(self->options & RMX_ISOLATED_NOT_MISSING)) {
        missing = mark_missing(self);
    }
    // Later mutations win. If one gives G to samples 0 to 3 and a second, lower in the tree, gives
    // T to samples 2 and 3, the result is G G T T; in the reverse order the upper mutation would
    // erase the lower one.
    for (rmx_size_t k = 0; k < site.mutations_length; k++) {
        const rmx_mutation_t &mut = site.mutations[k];
        int32_t allele;
        ret = allele_of(self, mut, &allele);
        if (ret != 0) {
            return ret;
        }
        // Each setter returns how many marks it replaced, so the count stays exact without
        // rescanning the genotypes. With three isolated nodes and a mutation on one of them it
        // goes from 3 to 2. A node hit again is no longer marked and is not subtracted twice.
        missing -=
            by_walk ? set_subtree(self, mut.node, allele) : set_sample_list(self, mut.node, allele);
    }
    self->has_missing_data = missing != 0;
    return 0;
}

int restricted_copy(const rmx_variant_t *self, rmx_variant_t *other) {
    // Copies the plain values, such as the site record, counts and flags, in one go; the pointers
    // that came along are cleared next.
    std::memcpy(static_cast<void *>(other), self, sizeof(*other));
    // Nothing of self's may be freed through the copy, whatever fails below.
    other->tree_sequence = nullptr;
    std::memset(static_cast<void *>(&other->tree), 0, sizeof(other->tree));
    other->alleles = nullptr;
    other->allele_lengths = nullptr;
    other->genotypes = nullptr;
    other->samples = nullptr;
    other->sample_index_map = nullptr;
    other->user_alleles_mem = nullptr;
    other->traversal_stack = nullptr;
    other->alt_samples = nullptr;
    other->alt_sample_index_map = nullptr;
    other->max_alleles = 0;

    const rmx_size_t n = self->num_samples;
    const rmx_size_t num_alleles = self->num_alleles;
    rmx_size_t total = 0;
    // The total is computed first so that all allele bytes fit in a single block, with the sum
    // guarded against wrapping.
    for (rmx_size_t a = 0; a < num_alleles; a++) {
        if (!rmx::checked_add(total, self->allele_lengths[a], &total)) {
            return RMX_ERR_NO_MEMORY;
        }
    }
    Buffer<rmx_id_t> samples;
    Buffer<int32_t> genotypes;
    Buffer<char> mem;
    Buffer<const char *> alleles;
    Buffer<rmx_size_t> lengths;
    // All five allocations are made before other receives any of them, so on failure its pointers
    // are still the nulls set above.
    if (samples.allocate(n) != 0 || genotypes.allocate(n) != 0 || mem.allocate(total) != 0 ||
        alleles.allocate(num_alleles) != 0 || lengths.allocate(num_alleles) != 0) {
        return RMX_ERR_NO_MEMORY;
    }
    if (n > 0) {
        std::memcpy(samples.get(), self->samples, n * sizeof(rmx_id_t));
        std::memcpy(genotypes.get(), self->genotypes, n * sizeof(int32_t));
    }
    char *p = mem.get();
    for (rmx_size_t a = 0; a < num_alleles; a++) {
        const rmx_size_t length = self->allele_lengths[a];
        if (length > 0) {
            std::memcpy(p, self->alleles[a], length);
        }
        // Pointers are redirected into the new block, so the alleles no longer depend on the
        // tables or on self. Alleles A and TT end up at offsets 0 and 1; an empty one takes no
        // bytes and shares its offset with whatever follows.
        alleles[a] = p;
        lengths[a] = length;
        p += length;
    }
    other->samples = samples.release();
    other->genotypes = genotypes.release();
    // In a copy this field holds the allele bytes even when they were collected per site, so
    // rmx_variant_free releases them the same way as a fixed list. The user_alleles flag still
    // tells how self was set up.
    other->user_alleles_mem = mem.release();
    other->alleles = alleles.release();
    other->allele_lengths = lengths.release();
    other->max_alleles = num_alleles;
    return 0;
}

} // namespace

extern "C" {

int rmx_variant_init(rmx_variant_t *self, const rmx_treeseq_t *tree_sequence,
                     const rmx_id_t *samples, rmx_size_t num_samples, const char *const *alleles,
                     rmx_flags_t options) {
    return variant_init(self, tree_sequence, samples, num_samples, alleles, options);
}

int rmx_variant_decode(rmx_variant_t *self, rmx_id_t site_id, rmx_flags_t /* options */) {
    return variant_decode(self, site_id);
}

int rmx_variant_restricted_copy(const rmx_variant_t *self, rmx_variant_t *other) {
    if (int bad = rmx::check_required({other}); bad != 0) {
        return bad;
    }
    return restricted_copy(self, other);
}

int rmx_variant_free(rmx_variant_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // A restricted copy's tree is zeroed, which the tree's free accepts.
    rmx_tree_free(&self->tree);
    rmx_safe_free(self->alleles);
    rmx_safe_free(self->allele_lengths);
    rmx_safe_free(self->genotypes);
    rmx_safe_free(self->samples);
    rmx_safe_free(self->user_alleles_mem);
    rmx_safe_free(self->traversal_stack);
    rmx_safe_free(self->alt_samples);
    rmx_safe_free(self->alt_sample_index_map);
    // Only cleared, not freed: it either aliases the map released just above or belongs to the
    // tree sequence.
    self->sample_index_map = nullptr;
    return 0;
}

void rmx_variant_print_state(const rmx_variant_t *self, FILE *out) {
    std::fprintf(out, "rmx_variant state\n");
    std::fprintf(out, "user_alleles = %lld\n", static_cast<long long>(self->user_alleles));
    std::fprintf(out, "num_alleles = %lld\n", static_cast<long long>(self->num_alleles));
    for (rmx_size_t a = 0; a < self->num_alleles; a++) {
        const rmx_size_t length = self->allele_lengths[a];
        // The precision argument of printf is an int, so longer alleles are cut at INT32_MAX. The
        // precision also bounds the read, which matters because the bytes have no terminator.
        const int shown = length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
        std::fprintf(out, "\tlen = %lld, '%.*s'\n", static_cast<long long>(length), shown,
                     shown > 0 ? self->alleles[a] : "");
    }
    std::fprintf(out, "num_samples = %lld\n", static_cast<long long>(self->num_samples));
}

int rmx_vargen_init(rmx_vargen_t *self, const rmx_treeseq_t *tree_sequence, const rmx_id_t *samples,
                    rmx_size_t num_samples, const char *const *alleles, rmx_flags_t options) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // Clears the embedded variant as well, so rmx_vargen_free can be called even if init returns
    // before variant_init runs.
    std::memset(static_cast<void *>(self), 0, sizeof(*self));
    if (int bad = rmx::check_required({tree_sequence}); bad != 0) {
        return bad;
    }
    self->tree_sequence = tree_sequence;
    self->site_index = 0;
    return variant_init(&self->variant, tree_sequence, samples, num_samples, alleles, options);
}

int rmx_vargen_next(rmx_vargen_t *self, rmx_variant_t **variant) {
    if (int bad = rmx::check_required({variant}); bad != 0) {
        return bad;
    }
    // The counter stays at the number of sites once it gets there, so further calls keep returning
    // 0 and leave *variant untouched.
    if (self->site_index >= self->tree_sequence->tables->sites.num_rows) {
        return 0;
    }
    int ret = variant_decode(&self->variant, static_cast<rmx_id_t>(self->site_index));
    if (ret != 0) {
        return ret;
    }
    // Advanced only after a successful decode, which is why a failed site is tried again. The
    // pointer handed out is the same on every call; a caller who wants to keep a result needs a
    // restricted copy.
    self->site_index++;
    *variant = &self->variant;
    return 1;
}

int rmx_vargen_free(rmx_vargen_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    // The variant holds everything the generator owns; the tree sequence is borrowed and stays
    // with the caller.
    return rmx_variant_free(&self->variant);
}

void rmx_vargen_print_state(const rmx_vargen_t *self, FILE *out) {
    std::fprintf(out, "rmx_vargen state\n");
    std::fprintf(out, "site_index = %lld\n", static_cast<long long>(self->site_index));
    rmx_variant_print_state(&self->variant, out);
}

} // extern "C"
