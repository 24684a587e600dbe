// r2 between single-mutation sites. Each site's carriers are read off the moving tree's sample
// lists as one bit per sample, so the carriers of both mutations are one AND and one population
// count over n / 64 words. The bit sets of recently decoded sites stay in a small cache indexed
// by site id between calls: a scan over focal sites in order decodes each site once instead of
// once per focal site that reaches it, and the memory held is that of the sites in flight.
#include "ramix/ld_calc.h"

#include "ramix/internal/arguments.h"

#include "ramix/internal/buffer.h"
#include "ramix/trees/stats/two_locus.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

// Slot s % num_slots holds the carriers of site s, when site_of says so. The focal site's bits
// are copied out of the cache, so a request that reaches further than the cache holds only
// decodes again what it evicts.
struct rmx_ld_calc_carriers {
    rmx::Buffer<uint32_t> rows; // num_slots rows of words32 words
    rmx::Buffer<rmx_id_t> site_of;
    rmx::Buffer<rmx_size_t> count_of;
    rmx::Buffer<uint32_t> focal;
    rmx_size_t num_slots = 0;
    size_t words32 = 0;
    rmx::AndCountFn and_count = nullptr;
};

namespace {

using Carriers = rmx_ld_calc_carriers;

// Enough slots for a short window at once; a request that reaches further grows the cache up
// to a memory bound, beyond which it re-decodes (correct, only slower).
constexpr rmx_size_t kMinSlots = 16;
constexpr rmx_size_t kMaxCacheBytes = rmx_size_t{16} << 20;

int allocate_slots(Carriers *c, rmx_size_t num_slots) {
    rmx::Buffer<uint32_t> rows;
    rmx::Buffer<rmx_id_t> site_of;
    rmx::Buffer<rmx_size_t> count_of;
    rmx_size_t words;
    if (!rmx::checked_mul(num_slots, static_cast<rmx_size_t>(c->words32), &words)) {
        return RMX_ERR_NO_MEMORY;
    }
    int ret = rows.allocate(words);
    if (ret == 0) {
        ret = site_of.allocate_filled(num_slots, RMX_NULL);
    }
    if (ret == 0) {
        ret = count_of.allocate(num_slots);
    }
    if (ret != 0) {
        return ret;
    }
    c->rows = std::move(rows);
    c->site_of = std::move(site_of);
    c->count_of = std::move(count_of);
    c->num_slots = num_slots;
    return 0;
}

// Makes room for `needed` sites at once, within the memory bound.
int reserve_slots(Carriers *c, rmx_size_t needed) {
    const rmx_size_t row_bytes = std::max<rmx_size_t>(c->words32 * sizeof(uint32_t), 1);
    const rmx_size_t most = std::max(kMinSlots, kMaxCacheBytes / row_bytes);
    needed = std::min(needed, most);
    if (needed <= c->num_slots) {
        return 0;
    }
    return allocate_slots(c, std::max(needed, 2 * c->num_slots < most ? 2 * c->num_slots : most));
}

// A site the calculator can use: one mutation that changes the state.
int check_single_mutation(const rmx_site_t &site) {
    if (site.mutations_length != 1) {
        return RMX_ERR_ONLY_INFINITE_SITES;
    }
    const rmx_mutation_t &m = site.mutations[0];
    if (m.derived_state_length == site.ancestral_state_length &&
        std::memcmp(m.derived_state, site.ancestral_state, m.derived_state_length) == 0) {
        return RMX_ERR_SILENT_MUTATIONS_NOT_SUPPORTED;
    }
    return 0;
}

// The carriers of site b's mutation and their number. A site is only ever cached after it
// passed the checks, so a cached one is read without looking at it again.
int carriers_of(rmx_ld_calc_t *self, rmx_id_t b, const uint32_t **row, rmx_size_t *count) {
    Carriers *c = self->carriers;
    const rmx_treeseq_t *ts = self->tree_sequence;
    if (b >= 0 && static_cast<rmx_size_t>(b) < ts->tables->sites.num_rows) {
        const rmx_size_t slot = static_cast<rmx_size_t>(b) % c->num_slots;
        if (c->site_of[slot] == b) {
            *row = c->rows.get() + slot * c->words32;
            *count = c->count_of[slot];
            return 0;
        }
    }
    rmx_site_t site;
    int ret = rmx_treeseq_get_site(ts, b, &site);
    if (ret != 0) {
        return ret;
    }
    ret = check_single_mutation(site);
    if (ret != 0) {
        return ret;
    }
    rmx_tree_t *tree = &self->tree;
    if (!(tree->index != -1 && tree->interval.left <= site.position &&
          site.position < tree->interval.right)) {
        ret = rmx_tree_seek(tree, site.position, RMX_SEEK_SKIP);
        if (ret != 0) {
            return ret;
        }
    }
    const rmx_size_t slot = static_cast<rmx_size_t>(b) % c->num_slots;
    uint32_t *out = c->rows.get() + slot * c->words32;
    std::memset(out, 0, c->words32 * sizeof(uint32_t));
    c->count_of[slot] = rmx::mark_samples_below(tree, site.mutations[0].node, out);
    c->site_of[slot] = b;
    *row = out;
    *count = c->count_of[slot];
    return 0;
}

int set_focal_site(rmx_ld_calc_t *self, rmx_id_t a) {
    int ret = rmx_treeseq_get_site(self->tree_sequence, a, &self->focal_site);
    if (ret != 0) {
        return ret;
    }
    ret = check_single_mutation(self->focal_site);
    if (ret != 0) {
        return ret;
    }
    const uint32_t *row = nullptr;
    rmx_size_t count = 0;
    ret = carriers_of(self, a, &row, &count);
    if (ret != 0) {
        return ret;
    }
    Carriers *c = self->carriers;
    std::memcpy(c->focal.get(), row, c->words32 * sizeof(uint32_t));
    self->focal_samples = count;
    return 0;
}

// r2 of the focal site with site b.
int r2_with(rmx_ld_calc_t *self, rmx_id_t b, double *r2) {
    const uint32_t *row = nullptr;
    rmx_size_t count_b = 0;
    int ret = carriers_of(self, b, &row, &count_b);
    if (ret != 0) {
        return ret;
    }
    const Carriers *c = self->carriers;
    const rmx_size_t both = c->and_count(c->focal.get(), row, c->words32);
    const double n = static_cast<double>(self->num_samples);
    const double p_a = static_cast<double>(self->focal_samples) / n;
    const double p_b = static_cast<double>(count_b) / n;
    const double p_ab = static_cast<double>(both) / n;
    const double D = p_ab - p_a * p_b;
    *r2 = D * D / (p_a * p_b * (1 - p_a) * (1 - p_b));
    return 0;
}

// How many sites a scan from a can take at most: the cache is sized for them.
rmx_size_t reach(const rmx_ld_calc_t *self, rmx_id_t a, int direction) {
    const rmx_site_table_t &sites = self->tree_sequence->tables->sites;
    const double *pos = sites.position;
    const double x = pos[a];
    const double d = self->max_distance;
    rmx_size_t within;
    if (!(d >= 0)) {
        within = 0;
    } else if (direction == RMX_DIR_FORWARD) {
        const double *end = std::upper_bound(pos + a + 1, pos + sites.num_rows, x + d);
        within = static_cast<rmx_size_t>(end - (pos + a + 1));
    } else {
        const double *begin = std::lower_bound(pos, pos + a, x - d);
        within = static_cast<rmx_size_t>((pos + a) - begin);
    }
    return std::min(within, self->max_sites);
}

} // namespace

extern "C" {

int rmx_ld_calc_init(rmx_ld_calc_t *self, const rmx_treeseq_t *tree_sequence) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    std::memset(self, 0, sizeof(*self));
    if (int bad = rmx::check_required({tree_sequence}); bad != 0) {
        return bad;
    }
    // Sample counts as every tree has them, plus the lists that give a node's carriers in one
    // step per carrier.
    int ret = rmx_tree_init(&self->tree, tree_sequence, RMX_SAMPLE_LISTS);
    if (ret != 0) {
        return ret;
    }
    self->tree_sequence = tree_sequence;
    self->num_samples = rmx_treeseq_get_num_samples(tree_sequence);
    void *mem = rmx_malloc(sizeof(Carriers));
    if (mem == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    Carriers *c = new (mem) Carriers();
    self->carriers = c;
    c->words32 = rmx::bits_in_words64(self->num_samples) / 32;
    c->and_count = rmx::and_count_function();
    ret = c->focal.allocate(c->words32);
    if (ret == 0) {
        ret = allocate_slots(c, kMinSlots);
    }
    return ret;
}

int rmx_ld_calc_free(rmx_ld_calc_t *self) {
    if (int bad = rmx::check_required({self}); bad != 0) {
        return bad;
    }
    rmx_tree_free(&self->tree);
    if (self->carriers != nullptr) {
        self->carriers->~Carriers();
        rmx_free(self->carriers);
        self->carriers = nullptr;
    }
    return 0;
}

void rmx_ld_calc_print_state(const rmx_ld_calc_t *self, FILE *out) {
    std::fprintf(out, "tree = %p\n", static_cast<const void *>(&self->tree));
    std::fprintf(out, "max_sites = %" PRIu64 "\n", static_cast<uint64_t>(self->max_sites));
    std::fprintf(out, "max_distance = %f\n", self->max_distance);
}

int rmx_ld_calc_get_r2(rmx_ld_calc_t *self, rmx_id_t a, rmx_id_t b, double *r2) {
    if (int bad = rmx::check_required({r2}); bad != 0) {
        return bad;
    }
    int ret = set_focal_site(self, a);
    if (ret != 0) {
        return ret;
    }
    return r2_with(self, b, r2);
}

int rmx_ld_calc_get_r2_array(rmx_ld_calc_t *self, rmx_id_t a, int direction, rmx_size_t max_sites,
                             double max_distance, double *r2, rmx_size_t *num_r2_values) {
    if (int bad = rmx::check_required({{r2, max_sites}, num_r2_values}); bad != 0) {
        return bad;
    }
    int ret = set_focal_site(self, a);
    if (ret != 0) {
        return ret;
    }
    self->max_sites = max_sites;
    self->max_distance = max_distance;
    self->result = r2;
    self->result_length = 0;
    if (direction != RMX_DIR_FORWARD && direction != RMX_DIR_REVERSE) {
        return RMX_ERR_BAD_PARAM_VALUE;
    }
    const rmx_size_t taken_at_most = reach(self, a, direction);
    // The focal site's own slot may be reused: its bits were copied out.
    ret = reserve_slots(self->carriers, taken_at_most + 1);
    if (ret != 0) {
        return ret;
    }
    // Site ids follow positions, so the sites after (before) a, tree by tree, are the ids
    // after (before) a; the distance and count bounds are looked at before each site.
    const double x = self->focal_site.position;
    const double *pos = self->tree_sequence->tables->sites.position;
    const auto num_sites = static_cast<rmx_id_t>(self->tree_sequence->tables->sites.num_rows);
    for (rmx_id_t b = a + direction; b >= 0 && b < num_sites; b += direction) {
        const double distance = pos[b] > x ? pos[b] - x : x - pos[b];
        if (self->result_length >= self->max_sites || !(distance <= self->max_distance)) {
            break;
        }
        ret = r2_with(self, b, &self->result[self->result_length]);
        if (ret != 0) {
            return ret;
        }
        self->result_length++;
    }
    *num_r2_values = self->result_length;
    return 0;
}

} // extern "C"
