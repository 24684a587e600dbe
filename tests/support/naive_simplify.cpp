/*
 * Works out from the input tables alone what a simplified table collection must contain, and
 * compares the given output with it. check_simplify first proves the node map and builds its
 * inverse, then checks populations, individuals and node rows, then trees, sites, mutations,
 * alleles and edges. kept_at supplies the expected shape of the tree at one position, and
 * parents_at reads the actual one. The stages run in a fixed order because later ones index
 * through maps that earlier ones have built and checked.
 */
#include "support/naive_simplify.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <tuple>

namespace rmx_test {
namespace {

// Returns from the enclosing function at the first failure, so code after a check may rely on it,
// for instance to index arrays. The message is a chain of stream operands and is evaluated only on
// failure.
#define EXPECT_OR_RETURN(condition, message)                                                       \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::ostringstream out_;                                                               \
            out_ << message;                                                                       \
            return out_.str();                                                                     \
        }                                                                                          \
    } while (0)

// Row j occupies offset[j] up to offset[j + 1], so the offset column has one entry more than the
// table has rows. Building the string by length keeps zero bytes inside the data.
std::string ragged(const char *data, const rmx_size_t *offset, rmx_size_t j) {
    return std::string(data + offset[j], offset[j + 1] - offset[j]);
}

// Compares representations because the output should hold an exact copy: a NaN matches the same
// NaN, which == would refuse, while 0.0 and -0.0 differ.
bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof(double)) == 0;
}

// Which nodes of the input tree at one position the output must keep there.
struct KeptAt {
    std::vector<rmx_id_t> parent;
    std::vector<bool> ancestral;     // at or above some sample
    std::vector<int> ancestral_kids; // children that are ancestral
    // With several ancestral children this holds the one with the highest id. That does no harm,
    // since such a node is kept and kept_below stops there without reading it.
    std::vector<rmx_id_t> some_ancestral_kid;
    std::vector<bool> kept;
};

// Marks everything on a path from a sample to its root, counts the marked children of each node,
// and decides from those counts and the options which nodes stay. The three passes depend on each
// other in that order.
KeptAt kept_at(const rmx_table_collection_t *in, double x, const std::vector<bool> &is_sample,
               const std::vector<rmx_id_t> &samples, rmx_flags_t options) {
    const rmx_size_t N = in->nodes.num_rows;
    KeptAt k;
    k.parent = parents_at(in, x);
    k.ancestral.assign(N, false);
    k.ancestral_kids.assign(N, 0);
    k.some_ancestral_kid.assign(N, RMX_NULL);
    k.kept.assign(N, false);
    for (rmx_id_t s : samples) {
        // Meeting a marked node ends the climb, because everything above it was marked by an
        // earlier sample.
        for (rmx_id_t v = s; v != RMX_NULL && !k.ancestral[v]; v = k.parent[v]) {
            k.ancestral[v] = true;
        }
    }
    for (rmx_size_t u = 0; u < N; u++) {
        if (k.ancestral[u] && k.parent[u] != RMX_NULL) {
            k.ancestral_kids[k.parent[u]]++;
            k.some_ancestral_kid[k.parent[u]] = static_cast<rmx_id_t>(u);
        }
    }
    for (rmx_size_t u = 0; u < N; u++) {
        // Keeping unary nodes in individuals applies only to nodes that name one; the general
        // option applies to every node.
        const bool keep_unary = (options & RMX_SIMPLIFY_KEEP_UNARY) ||
                                ((options & RMX_SIMPLIFY_KEEP_UNARY_IN_INDIVIDUALS) &&
                                 in->nodes.individual[u] != RMX_NULL);
        // An ancestral node that is not a sample has at least one ancestral child, and two or more
        // get it kept. A dropped ancestral node therefore has exactly one, which is what lets
        // kept_below follow a single line.
        k.kept[u] = is_sample[u] || k.ancestral_kids[u] >= 2 ||
                    (k.ancestral_kids[u] == 1 && keep_unary) ||
                    ((options & RMX_SIMPLIFY_KEEP_INPUT_ROOTS) && k.ancestral[u] &&
                     k.parent[u] == RMX_NULL);
    }
    return k;
}

// The first kept node at or below an ancestral node u, following its single ancestral line.
rmx_id_t kept_below(const KeptAt &k, rmx_id_t u) {
    // u must be ancestral. The walk then ends at a sample at the latest, since samples are always
    // kept; from any other node it could run into RMX_NULL and use it as an index.
    while (!k.kept[u]) {
        u = k.some_ancestral_kid[u];
    }
    return u;
}

// Allele of each listed node at one site: the state of the last mutation (in table order) on
// the nearest node at or above it that has one, else the ancestral state.
std::vector<std::string> alleles(const rmx_table_collection_t *tables, rmx_id_t site,
                                 const std::vector<rmx_id_t> &parent,
                                 const std::vector<rmx_id_t> &nodes) {
    const rmx_mutation_table_t &m = tables->mutations;
    std::vector<rmx_id_t> last(tables->nodes.num_rows, RMX_NULL);
    for (rmx_size_t j = 0; j < m.num_rows; j++) {
        if (m.site[j] == site) {
            last[m.node[j]] = static_cast<rmx_id_t>(j);
        }
    }
    std::vector<std::string> result;
    for (rmx_id_t u : nodes) {
        rmx_id_t v = u;
        // A node's own mutation counts before those of its ancestors, and running off the root
        // means that no mutation affects it.
        while (v != RMX_NULL && last[v] == RMX_NULL) {
            v = parent[v];
        }
        result.push_back(v == RMX_NULL ? ragged(tables->sites.ancestral_state,
                                                tables->sites.ancestral_state_offset, site)
                                       : ragged(m.derived_state, m.derived_state_offset, last[v]));
    }
    return result;
}

// A position inside every stretch on which neither genealogy changes.
std::vector<double> midpoints(const rmx_table_collection_t *a, const rmx_table_collection_t *b) {
    // The set sorts and merges the edge ends of both tables. Ends 0, 4 and 10 give positions 2 and
    // 7, which never fall on a boundary, so each tree read there holds for its whole stretch.
    std::set<double> points{0.0, a->sequence_length};
    for (const rmx_table_collection_t *t : {a, b}) {
        for (rmx_size_t e = 0; e < t->edges.num_rows; e++) {
            points.insert(t->edges.left[e]);
            points.insert(t->edges.right[e]);
        }
    }
    std::vector<double> p(points.begin(), points.end());
    std::vector<double> result;
    for (size_t j = 0; j + 1 < p.size(); j++) {
        result.push_back(p[j] + (p[j + 1] - p[j]) / 2);
    }
    return result;
}

} // namespace

std::vector<rmx_id_t> parents_at(const rmx_table_collection_t *tables, double x) {
    std::vector<rmx_id_t> parent(tables->nodes.num_rows, RMX_NULL);
    const rmx_edge_table_t &e = tables->edges;
    for (rmx_size_t j = 0; j < e.num_rows; j++) {
        // Intervals are half open: of two edges [0, 5) and [5, 10) for one child, only the second
        // applies at 5. A child is expected to have at most one edge at any position; otherwise
        // the later row would win.
        if (e.left[j] <= x && x < e.right[j]) {
            parent[e.child[j]] = e.parent[j];
        }
    }
    return parent;
}

// Builds the expected value of each part from the input and returns at the first mismatch. Samples
// must be valid input node ids, as they are used as indices straight away.
std::string check_simplify(const rmx_table_collection_t *in, const std::vector<rmx_id_t> &samples,
                           rmx_flags_t options, const rmx_table_collection_t *out,
                           const std::vector<rmx_id_t> &node_map) {
    const rmx_size_t N = in->nodes.num_rows;
    const rmx_size_t N_out = out->nodes.num_rows;
    const bool no_filter = options & RMX_SIMPLIFY_NO_FILTER_NODES;
    EXPECT_OR_RETURN(node_map.size() == N, "node_map size");
    EXPECT_OR_RETURN(out->sequence_length == in->sequence_length, "sequence length");
    std::vector<bool> is_sample(N, false);
    for (rmx_id_t s : samples) {
        is_sample[s] = true;
    }

    // Node map and node rows.
    std::vector<rmx_id_t> mapped_from(N_out, RMX_NULL);
    for (rmx_size_t u = 0; u < N; u++) {
        const rmx_id_t w = node_map[u];
        if (no_filter) {
            // Together with the range check below and the demand that every output node has a
            // source, this also forces the output to have exactly N nodes.
            EXPECT_OR_RETURN(w == static_cast<rmx_id_t>(u), "node_map not the identity at " << u);
        }
        if (w == RMX_NULL) {
            continue;
        }
        // Has to precede the lookup in mapped_from, which w indexes.
        EXPECT_OR_RETURN(w >= 0 && static_cast<rmx_size_t>(w) < N_out,
                         "node_map[" << u << "] = " << w << " out of range");
        EXPECT_OR_RETURN(mapped_from[w] == RMX_NULL, "output node " << w << " mapped twice");
        mapped_from[w] = static_cast<rmx_id_t>(u);
    }
    for (rmx_size_t w = 0; w < N_out; w++) {
        // From here on mapped_from has no RMX_NULL left, so the loops over output nodes use it as
        // an index without testing it.
        EXPECT_OR_RETURN(mapped_from[w] != RMX_NULL, "output node " << w << " has no input node");
    }
    if (!no_filter) {
        for (size_t j = 0; j < samples.size(); j++) {
            // Without filtering the identity check has already fixed where samples go, so their
            // order matters only here.
            EXPECT_OR_RETURN(node_map[samples[j]] == static_cast<rmx_id_t>(j),
                             "sample " << samples[j] << " is not output node " << j);
        }
    }

    // Populations and individuals named by an output node.
    std::vector<rmx_id_t> pop_map(in->populations.num_rows, RMX_NULL);
    // Both maps serve twice: first 0 merely marks a row as referenced, then the loops below
    // replace the marks with output ids.
    std::vector<rmx_id_t> ind_map(in->individuals.num_rows, RMX_NULL);
    for (rmx_size_t w = 0; w < N_out; w++) {
        const rmx_id_t u = mapped_from[w];
        if (in->nodes.population[u] != RMX_NULL) {
            pop_map[in->nodes.population[u]] = 0;
        }
        if (in->nodes.individual[u] != RMX_NULL) {
            ind_map[in->nodes.individual[u]] = 0;
        }
    }
    rmx_id_t next = 0;
    for (rmx_size_t p = 0; p < pop_map.size(); p++) {
        const bool keep =
            !(options & RMX_SIMPLIFY_FILTER_UNREFERENCED_POPULATIONS) || pop_map[p] != RMX_NULL;
        // Ids are handed out in input order, after the mark has been read. If row 1 of three is
        // unreferenced and filtered, the map becomes 0, RMX_NULL, 1.
        pop_map[p] = keep ? next++ : RMX_NULL;
        if (keep) {
            // Bounds come first because the metadata comparison reads the output offsets at this
            // id.
            EXPECT_OR_RETURN(static_cast<rmx_size_t>(pop_map[p]) < out->populations.num_rows,
                             "population " << p << " missing");
            EXPECT_OR_RETURN(
                ragged(in->populations.metadata, in->populations.metadata_offset, p) ==
                    ragged(out->populations.metadata, out->populations.metadata_offset, pop_map[p]),
                "population " << p << " metadata");
        }
    }
    // The loop shows that no expected row is missing; this rules out surplus ones.
    EXPECT_OR_RETURN(out->populations.num_rows == static_cast<rmx_size_t>(next),
                     "number of populations");
    next = 0;
    for (rmx_size_t i = 0; i < ind_map.size(); i++) {
        const bool keep =
            !(options & RMX_SIMPLIFY_FILTER_UNREFERENCED_INDIVIDUALS) || ind_map[i] != RMX_NULL;
        // The map is completed before any row is compared, since an individual's parents may come
        // later in the table than the individual itself.
        ind_map[i] = keep ? next++ : RMX_NULL;
    }
    EXPECT_OR_RETURN(out->individuals.num_rows == static_cast<rmx_size_t>(next),
                     "number of individuals");
    const rmx_individual_table_t &ii = in->individuals;
    const rmx_individual_table_t &oi = out->individuals;
    for (rmx_size_t i = 0; i < ind_map.size(); i++) {
        const rmx_id_t k = ind_map[i];
        if (k == RMX_NULL) {
            continue;
        }
        EXPECT_OR_RETURN(ii.flags[i] == oi.flags[k], "individual " << i << " flags");
        EXPECT_OR_RETURN(ragged(ii.metadata, ii.metadata_offset, i) ==
                             ragged(oi.metadata, oi.metadata_offset, k),
                         "individual " << i << " metadata");
        // With equal lengths established, the loop can advance b alongside a without leaving row
        // k. The parents below follow the same pattern.
        EXPECT_OR_RETURN(ii.location_offset[i + 1] - ii.location_offset[i] ==
                             oi.location_offset[k + 1] - oi.location_offset[k],
                         "individual " << i << " location");
        for (rmx_size_t a = ii.location_offset[i], b = oi.location_offset[k];
             a < ii.location_offset[i + 1]; a++, b++) {
            EXPECT_OR_RETURN(same_bits(ii.location[a], oi.location[b]),
                             "individual " << i << " location");
        }
        EXPECT_OR_RETURN(ii.parents_offset[i + 1] - ii.parents_offset[i] ==
                             oi.parents_offset[k + 1] - oi.parents_offset[k],
                         "individual " << i << " parents");
        for (rmx_size_t a = ii.parents_offset[i], b = oi.parents_offset[k];
             a < ii.parents_offset[i + 1]; a++, b++) {
            const rmx_id_t p = ii.parents[a];
            // A parent that was filtered out turns into RMX_NULL but keeps its place in the list,
            // so the lengths still agree.
            EXPECT_OR_RETURN(oi.parents[b] == (p == RMX_NULL ? RMX_NULL : ind_map[p]),
                             "individual " << i << " parent " << p);
        }
    }
    for (rmx_size_t w = 0; w < N_out; w++) {
        const rmx_id_t u = mapped_from[w];
        const rmx_node_table_t &a = in->nodes;
        const rmx_node_table_t &b = out->nodes;
        rmx_flags_t flags = a.flags[u];
        // Unless the flags are kept as they were, the sample bit must be set on exactly the
        // requested samples, whatever the input said; the other bits carry over unchanged.
        if (!(options & RMX_SIMPLIFY_KEEP_SAMPLE_FLAGS)) {
            flags = is_sample[u] ? (flags | RMX_NODE_IS_SAMPLE) : (flags & ~RMX_NODE_IS_SAMPLE);
        }
        EXPECT_OR_RETURN(b.flags[w] == flags, "flags of output node " << w);
        EXPECT_OR_RETURN(same_bits(b.time[w], a.time[u]), "time of output node " << w);
        EXPECT_OR_RETURN(b.population[w] ==
                             (a.population[u] == RMX_NULL ? RMX_NULL : pop_map[a.population[u]]),
                         "population of output node " << w);
        EXPECT_OR_RETURN(b.individual[w] ==
                             (a.individual[u] == RMX_NULL ? RMX_NULL : ind_map[a.individual[u]]),
                         "individual of output node " << w);
        EXPECT_OR_RETURN(ragged(a.metadata, a.metadata_offset, u) ==
                             ragged(b.metadata, b.metadata_offset, w),
                         "metadata of output node " << w);
    }

    // Trees, position by position.
    std::vector<double> positions;
    if (options & RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY) {
        // Between sites the output may differ from the input under this option, so only site
        // positions are compared. With no sites the tree loop does not run at all.
        positions.assign(in->sites.position, in->sites.position + in->sites.num_rows);
    } else {
        positions = midpoints(in, out);
    }
    // Collects the nodes needed at any visited position, to find output nodes that nothing called
    // for.
    std::vector<bool> used(N, false);
    for (double x : positions) {
        const KeptAt k = kept_at(in, x, is_sample, samples, options);
        std::vector<rmx_id_t> expected(N_out, RMX_NULL);
        for (rmx_size_t u = 0; u < N; u++) {
            if (!k.kept[u]) {
                continue;
            }
            used[u] = true;
            // Guards the index into expected below. The parent p needs no guard: if it is
            // unmapped, its own turn in this loop reports it.
            EXPECT_OR_RETURN(node_map[u] != RMX_NULL,
                             "node " << u << " is needed at " << x << " but not kept");
            rmx_id_t p = k.parent[u];
            // Climbs past dropped ancestors. If 0 has parent 5, 5 has parent 7 and 5 is not kept,
            // the output node for 0 must hang directly from the one for 7.
            while (p != RMX_NULL && !k.kept[p]) {
                p = k.parent[p];
            }
            expected[node_map[u]] = p == RMX_NULL ? RMX_NULL : node_map[p];
        }
        const std::vector<rmx_id_t> actual = parents_at(out, x);
        // Entries left at RMX_NULL matter too: an output node that is not kept at x must have no
        // parent there.
        for (rmx_size_t w = 0; w < N_out; w++) {
            EXPECT_OR_RETURN(actual[w] == expected[w],
                             "at " << x << " output node " << w << " (input " << mapped_from[w]
                                   << ") has parent " << actual[w] << ", expected " << expected[w]);
        }
    }
    // An input root is kept even where all its edges span no site and so were not written.
    const rmx_flags_t edgeless_roots =
        RMX_SIMPLIFY_KEEP_INPUT_ROOTS | RMX_SIMPLIFY_REDUCE_TO_SITE_TOPOLOGY;
    if ((options & edgeless_roots) == edgeless_roots) {
        // Roots are searched over the whole sequence and not only at sites, so just the input's
        // own edge ends are needed. Only parent and ancestral are read here, and neither depends
        // on the options passed.
        for (double x : midpoints(in, in)) {
            const KeptAt k = kept_at(in, x, is_sample, samples, RMX_SIMPLIFY_KEEP_INPUT_ROOTS);
            for (rmx_size_t u = 0; u < N; u++) {
                used[u] = used[u] || (k.ancestral[u] && k.parent[u] == RMX_NULL);
            }
        }
    }
    // Without filtering every input node stays in the output, needed or not, so the question makes
    // sense only when nodes are filtered.
    if (!no_filter) {
        for (rmx_size_t w = 0; w < N_out; w++) {
            const rmx_id_t u = mapped_from[w];
            // Samples are accepted on their own account, because used is empty when there were no
            // positions to visit.
            EXPECT_OR_RETURN(is_sample[u] || used[u],
                             "output node " << w << " (input " << u << ") is never needed");
        }
    }

    // Sites and mutations.
    const rmx_site_table_t &si = in->sites;
    const rmx_mutation_table_t &mi = in->mutations;
    const rmx_mutation_table_t &mo = out->mutations;
    // One entry per site, indexed by input site id; both the mutation and the allele checks read
    // it.
    std::vector<KeptAt> at_site;
    for (rmx_size_t s = 0; s < si.num_rows; s++) {
        at_site.push_back(kept_at(in, si.position[s], is_sample, samples, options));
    }
    // An expected output mutation. The site is still an input id, as site_map gets its final
    // values only after all rows are collected, while node and parent are already output ids.
    struct Row {
        rmx_id_t site, node, parent;
        double time;
        std::string derived, metadata;
    };
    std::vector<Row> rows;
    std::vector<rmx_id_t> site_map(si.num_rows, RMX_NULL);
    std::vector<rmx_id_t> mutation_map(mi.num_rows, RMX_NULL);
    for (rmx_size_t m = 0; m < mi.num_rows; m++) {
        const KeptAt &k = at_site[mi.site[m]];
        // A mutation with no sample at or below its node can affect no sample, so it is expected
        // to vanish.
        if (!k.ancestral[mi.node[m]]) {
            continue;
        }
        site_map[mi.site[m]] = 0; // referenced
        const rmx_id_t parent = mi.parent[m];
        // Taken before the push, so it is the index the new row will have.
        mutation_map[m] = static_cast<rmx_id_t>(rows.size());
        // The parent lookup relies on parents standing before their children in the table; a
        // parent not yet visited would still read as RMX_NULL. If the mutation's node was dropped,
        // kept_below moves it down to the first kept node on its line.
        rows.push_back(Row{mi.site[m], node_map[kept_below(k, mi.node[m])],
                           parent == RMX_NULL ? RMX_NULL : mutation_map[parent], mi.time[m],
                           ragged(mi.derived_state, mi.derived_state_offset, m),
                           ragged(mi.metadata, mi.metadata_offset, m)});
    }
    next = 0;
    for (rmx_size_t s = 0; s < si.num_rows; s++) {
        const bool keep =
            !(options & RMX_SIMPLIFY_FILTER_UNREFERENCED_SITES) || site_map[s] != RMX_NULL;
        // Turns marks into ids as for populations. Sites without a surviving mutation lose their
        // place only under the filter option.
        site_map[s] = keep ? next++ : RMX_NULL;
        if (!keep) {
            continue;
        }
        const rmx_id_t t = site_map[s];
        EXPECT_OR_RETURN(static_cast<rmx_size_t>(t) < out->sites.num_rows,
                         "site " << s << " missing");
        EXPECT_OR_RETURN(
            same_bits(out->sites.position[t], si.position[s]) &&
                ragged(out->sites.ancestral_state, out->sites.ancestral_state_offset, t) ==
                    ragged(si.ancestral_state, si.ancestral_state_offset, s) &&
                ragged(out->sites.metadata, out->sites.metadata_offset, t) ==
                    ragged(si.metadata, si.metadata_offset, s),
            "site " << s << " differs");
    }
    EXPECT_OR_RETURN(out->sites.num_rows == static_cast<rmx_size_t>(next), "number of sites");
    // Equal counts make it valid to index the output columns with j below, and mean that no extra
    // mutation slips through.
    EXPECT_OR_RETURN(mo.num_rows == rows.size(),
                     "output has " << mo.num_rows << " mutations, expected " << rows.size());
    for (size_t j = 0; j < rows.size(); j++) {
        const Row &r = rows[j];
        // The input site id is translated here, now that site_map is final.
        EXPECT_OR_RETURN(mo.site[j] == site_map[r.site], "site of output mutation " << j);
        EXPECT_OR_RETURN(mo.node[j] == r.node, "output mutation " << j << " on node " << mo.node[j]
                                                                  << ", expected " << r.node);
        EXPECT_OR_RETURN(mo.parent[j] == r.parent, "parent of output mutation " << j);
        EXPECT_OR_RETURN(same_bits(mo.time[j], r.time), "time of output mutation " << j);
        EXPECT_OR_RETURN(ragged(mo.derived_state, mo.derived_state_offset, j) == r.derived &&
                             ragged(mo.metadata, mo.metadata_offset, j) == r.metadata,
                         "states of output mutation " << j);
    }

    // Every sample's allele at every site, read from each genealogy on its own.
    std::vector<rmx_id_t> out_samples;
    // Goes through node_map because samples become 0, 1, 2 and so on only when nodes are filtered;
    // otherwise they keep their input ids.
    for (rmx_id_t s : samples) {
        out_samples.push_back(node_map[s]);
    }
    for (rmx_size_t s = 0; s < si.num_rows; s++) {
        const std::vector<std::string> before =
            alleles(in, static_cast<rmx_id_t>(s), at_site[s].parent, samples);
        std::vector<std::string> after;
        if (site_map[s] == RMX_NULL) {
            // A filtered site has no mutation above any sample, so each must carry the ancestral
            // state. The comparison below still tests that against the input tree.
            after.assign(samples.size(), ragged(si.ancestral_state, si.ancestral_state_offset, s));
        } else {
            // Reads the parents from the output's own edges and not from the expected tree, so a
            // misplaced mutation or edge shows up as a changed allele.
            after = alleles(out, site_map[s], parents_at(out, si.position[s]), out_samples);
        }
        EXPECT_OR_RETURN(before == after, "alleles at site " << s << " changed");
    }

    // A parent/child pair over adjacent intervals is one edge.
    if (!(options & RMX_SIMPLIFY_KEEP_INPUT_ROOTS)) {
        // Parent, child and left come first in the tuple, so after sorting the edges of one pair
        // stand next to each other from left to right.
        std::vector<std::tuple<rmx_id_t, rmx_id_t, double, double>> e;
        for (rmx_size_t j = 0; j < out->edges.num_rows; j++) {
            e.emplace_back(out->edges.parent[j], out->edges.child[j], out->edges.left[j],
                           out->edges.right[j]);
        }
        std::sort(e.begin(), e.end());
        for (size_t j = 1; j < e.size(); j++) {
            // Only neighbours need comparing. For one pair, [0, 5) followed by [5, 10) fails, as
            // it should be a single edge, while [0, 5) followed by [6, 10) passes because of the
            // gap.
            EXPECT_OR_RETURN(!(std::get<0>(e[j]) == std::get<0>(e[j - 1]) &&
                               std::get<1>(e[j]) == std::get<1>(e[j - 1]) &&
                               std::get<2>(e[j]) == std::get<3>(e[j - 1])),
                             "edges " << std::get<0>(e[j]) << "->" << std::get<1>(e[j])
                                      << " touch at " << std::get<2>(e[j]));
        }
    }
    return "";
}

} // namespace rmx_test
