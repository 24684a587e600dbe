// r2 between single-mutation sites from sample counts: the focal mutation's carriers are
// tracked, so the carriers of both alleles below another mutation's node are counted by the
// moving tree itself as it walks to that mutation.
#include "ramix/ld_calc.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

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

int set_focal_site(rmx_ld_calc_t *self, rmx_id_t a) {
    int ret = rmx_treeseq_get_site(self->tree_sequence, a, &self->focal_site);
    if (ret != 0) {
        return ret;
    }
    ret = check_single_mutation(self->focal_site);
    if (ret != 0) {
        return ret;
    }
    ret = rmx_tree_seek(&self->tree, self->focal_site.position, RMX_SEEK_SKIP);
    if (ret != 0) {
        return ret;
    }
    const rmx_id_t node = self->focal_site.mutations[0].node;
    ret = rmx_tree_track_descendant_samples(&self->tree, node);
    if (ret != 0) {
        return ret;
    }
    self->focal_samples = self->tree.num_tracked_samples[node];
    return 0;
}

// r2 of the focal site with site b, which lies in the current tree.
int r2_with(const rmx_ld_calc_t *self, const rmx_site_t &b, double *r2) {
    int ret = check_single_mutation(b);
    if (ret != 0) {
        return ret;
    }
    const rmx_id_t v = b.mutations[0].node;
    const double n = static_cast<double>(self->num_samples);
    const double p_a = static_cast<double>(self->focal_samples) / n;
    const double p_b = static_cast<double>(self->tree.num_samples[v]) / n;
    const double p_ab = static_cast<double>(self->tree.num_tracked_samples[v]) / n;
    const double D = p_ab - p_a * p_b;
    *r2 = D * D / (p_a * p_b * (1 - p_a) * (1 - p_b));
    return 0;
}

struct Scan {
    rmx_ld_calc_t *self;
    double focal_position;
    // Whether site b is inside the bounds; then its r2 is appended. ret carries an error.
    bool take(const rmx_site_t &b, int *ret) {
        const double distance =
            b.position > focal_position ? b.position - focal_position : focal_position - b.position;
        if (self->result_length >= self->max_sites || !(distance <= self->max_distance)) {
            return false;
        }
        *ret = r2_with(self, b, &self->result[self->result_length]);
        if (*ret != 0) {
            return false;
        }
        self->result_length++;
        return true;
    }
};

int scan_forward(rmx_ld_calc_t *self, rmx_id_t a) {
    Scan scan{self, self->focal_site.position};
    rmx_tree_t *tree = &self->tree;
    int ret = 0;
    // The focal site's place among the tree's sites: ids are in position order.
    rmx_size_t j = static_cast<rmx_size_t>(a - tree->sites[0].id) + 1;
    while (true) {
        for (; j < tree->sites_length; j++) {
            if (!scan.take(tree->sites[j], &ret)) {
                return ret;
            }
        }
        ret = rmx_tree_next(tree);
        if (ret <= 0) {
            return ret;
        }
        ret = 0;
        j = 0;
    }
}

int scan_reverse(rmx_ld_calc_t *self, rmx_id_t a) {
    Scan scan{self, self->focal_site.position};
    rmx_tree_t *tree = &self->tree;
    int ret = 0;
    rmx_size_t j = static_cast<rmx_size_t>(a - tree->sites[0].id);
    while (true) {
        for (; j > 0; j--) {
            if (!scan.take(tree->sites[j - 1], &ret)) {
                return ret;
            }
        }
        ret = rmx_tree_prev(tree);
        if (ret <= 0) {
            return ret;
        }
        ret = 0;
        j = tree->sites_length;
    }
}

} // namespace

extern "C" {

int rmx_ld_calc_init(rmx_ld_calc_t *self, const rmx_treeseq_t *tree_sequence) {
    std::memset(self, 0, sizeof(*self));
    int ret = rmx_tree_init(&self->tree, tree_sequence, 0);
    if (ret != 0) {
        return ret;
    }
    self->tree_sequence = tree_sequence;
    self->num_samples = rmx_treeseq_get_num_samples(tree_sequence);
    return 0;
}

int rmx_ld_calc_free(rmx_ld_calc_t *self) {
    rmx_tree_free(&self->tree);
    return 0;
}

void rmx_ld_calc_print_state(const rmx_ld_calc_t *self, FILE *out) {
    std::fprintf(out, "tree = %p\n", static_cast<const void *>(&self->tree));
    std::fprintf(out, "max_sites = %" PRIu64 "\n", static_cast<uint64_t>(self->max_sites));
    std::fprintf(out, "max_distance = %f\n", self->max_distance);
}

int rmx_ld_calc_get_r2(rmx_ld_calc_t *self, rmx_id_t a, rmx_id_t b, double *r2) {
    int ret = set_focal_site(self, a);
    if (ret != 0) {
        return ret;
    }
    rmx_site_t site;
    ret = rmx_treeseq_get_site(self->tree_sequence, b, &site);
    if (ret != 0) {
        return ret;
    }
    ret = rmx_tree_seek(&self->tree, site.position, RMX_SEEK_SKIP);
    if (ret != 0) {
        return ret;
    }
    return r2_with(self, site, r2);
}

int rmx_ld_calc_get_r2_array(rmx_ld_calc_t *self, rmx_id_t a, int direction, rmx_size_t max_sites,
                             double max_distance, double *r2, rmx_size_t *num_r2_values) {
    int ret = set_focal_site(self, a);
    if (ret != 0) {
        return ret;
    }
    self->max_sites = max_sites;
    self->max_distance = max_distance;
    self->result = r2;
    self->result_length = 0;
    if (direction == RMX_DIR_FORWARD) {
        ret = scan_forward(self, a);
    } else if (direction == RMX_DIR_REVERSE) {
        ret = scan_reverse(self, a);
    } else {
        ret = RMX_ERR_BAD_PARAM_VALUE;
    }
    if (ret != 0) {
        return ret;
    }
    *num_r2_values = self->result_length;
    return 0;
}

} // extern "C"
