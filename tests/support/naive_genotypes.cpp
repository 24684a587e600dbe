/*
 * Computes genotypes and alignment rows by brute force, as a reference result for tests. Parent
 * arrays are rebuilt at a position, isolation is derived from them, and each node's allele is
 * found by walking towards its root. The alignment code builds on the variants and looks up the
 * site, if there is one, at each integer position. Nothing is cached between sites or positions,
 * so the cost grows with the product of the table sizes.
 */
#include "support/naive_genotypes.h"

#include "support/naive_simplify.h"

namespace rmx_test {

namespace {

// Nodes with no parent and no child at position x.
std::vector<bool> isolated_at(const rmx_table_collection_t *tables, double x) {
    const std::vector<rmx_id_t> parent = parents_at(tables, x);
    std::vector<bool> has_child(parent.size(), false);
    for (rmx_id_t p : parent) {
        // A root has no parent entry to mark, and RMX_NULL must not be used as an index.
        if (p != RMX_NULL) {
            has_child[static_cast<size_t>(p)] = true;
        }
    }
    std::vector<bool> isolated(parent.size());
    for (size_t u = 0; u < parent.size(); u++) {
        isolated[u] = parent[u] == RMX_NULL && !has_child[u];
    }
    return isolated;
}

// States are packed end to end without terminators, so the length comes from the next offset: with
// offsets 0, 1, 3 the state of row 1 is the two bytes from byte 1.
std::string derived_state(const rmx_mutation_table_t &muts, size_t m) {
    return std::string(muts.derived_state + muts.derived_state_offset[m],
                       muts.derived_state_offset[m + 1] - muts.derived_state_offset[m]);
}

} // namespace

std::vector<NaiveVariant> naive_variants(const rmx_table_collection_t *tables,
                                         const std::vector<rmx_id_t> &nodes,
                                         bool isolated_not_missing) {
    const rmx_site_table_t &sites = tables->sites;
    const rmx_mutation_table_t &muts = tables->mutations;
    std::vector<NaiveVariant> out(sites.num_rows);
    for (size_t s = 0; s < sites.num_rows; s++) {
        NaiveVariant &v = out[s];
        const double x = sites.position[s];
        v.alleles.push_back(
            std::string(sites.ancestral_state + sites.ancestral_state_offset[s],
                        sites.ancestral_state_offset[s + 1] - sites.ancestral_state_offset[s]));
        std::vector<size_t> site_muts;
        for (size_t m = 0; m < muts.num_rows; m++) {
            if (muts.site[m] != static_cast<rmx_id_t>(s)) {
                continue;
            }
            site_muts.push_back(m);
            const std::string state = derived_state(muts, m);
            bool known = false;
            // A state already listed keeps its index, including a mutation back to the ancestral
            // state: ancestral A with mutations T, A, T gives the alleles A, T.
            for (const std::string &a : v.alleles) {
                known = known || a == state;
            }
            if (!known) {
                v.alleles.push_back(state);
            }
        }
        const std::vector<rmx_id_t> parent = parents_at(tables, x);
        const std::vector<bool> isolated = isolated_at(tables, x);
        for (rmx_id_t node : nodes) {
            // The last mutation in table order found on the way up wins.
            long best = -1;
            // The walk goes on to the root after a hit, because the highest row number decides and
            // not the nearest node.
            for (rmx_id_t u = node; u != RMX_NULL; u = parent[static_cast<size_t>(u)]) {
                for (size_t m : site_muts) {
                    if (muts.node[m] == u && static_cast<long>(m) > best) {
                        best = static_cast<long>(m);
                    }
                }
            }
            int32_t g = 0;
            if (best >= 0) {
                const std::string state = derived_state(muts, static_cast<size_t>(best));
                // The search needs no bound, since the loop above put the state of each mutation
                // of this site into the allele list.
                while (v.alleles[static_cast<size_t>(g)] != state) {
                    g++;
                }
            } else if (!isolated_not_missing && isolated[static_cast<size_t>(node)]) {
                // Reached only when the path holds no mutation, so an isolated node with a
                // mutation of its own at this site still gets its allele.
                g = -1;
                v.has_missing_data = true;
            }
            v.genotypes.push_back(g);
        }
    }
    return out;
}

std::vector<std::string> naive_alignments(const rmx_table_collection_t *tables,
                                          const std::string &reference,
                                          const std::vector<rmx_id_t> &nodes, int64_t left,
                                          int64_t right, char missing, bool isolated_not_missing) {
    std::vector<std::string> rows(nodes.size());
    const std::vector<NaiveVariant> variants = naive_variants(tables, nodes, isolated_not_missing);
    for (int64_t x = left; x < right; x++) {
        const std::vector<bool> isolated = isolated_at(tables, static_cast<double>(x));
        long site = -1;
        for (size_t s = 0; s < tables->sites.num_rows; s++) {
            if (tables->sites.position[s] == static_cast<double>(x)) {
                site = static_cast<long>(s);
            }
        }
        for (size_t j = 0; j < nodes.size(); j++) {
            // The position indexes the reference directly, so left must not be negative and right
            // must not exceed the reference length.
            char c = reference[static_cast<size_t>(x)];
            if (!isolated_not_missing && isolated[static_cast<size_t>(nodes[j])]) {
                c = missing;
            }
            // A site overrides both the reference and the isolation test above, so an isolated
            // node that carries a mutation here shows its allele. Genotypes are stored in the
            // order of nodes, which is why j serves both.
            if (site >= 0) {
                const NaiveVariant &v = variants[static_cast<size_t>(site)];
                const int32_t g = v.genotypes[j];
                c = g < 0 ? missing : v.alleles[static_cast<size_t>(g)][0];
            }
            rows[j].push_back(c);
        }
    }
    return rows;
}

} // namespace rmx_test
