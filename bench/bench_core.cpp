// Core structures on their hot paths, each next to the obvious standard alternative run in
// the same process: block allocator vs malloc, AVL tree vs std::set, bit-set row counting
// vs a per-bit loop.
#include "ramix/core.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <set>
#include <vector>

namespace {

// Requests per iteration, shared by the block allocator and malloc benchmarks so that their items
// per second compare directly. At 48 bytes each, 65,536 requests come to 3 MiB per iteration.
constexpr size_t kRequests = 1 << 16;

void BM_BlkallocGet(benchmark::State &state) {
    rmx_blkalloc_t alloc;
    if (rmx_blkalloc_init(&alloc, 64 * 1024) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        for (size_t j = 0; j < kRequests; j++) {
            benchmark::DoNotOptimize(rmx_blkalloc_get(&alloc, 48));
        }
        // The reset sits inside the timed loop, as the frees do in the malloc baseline, so both
        // sides pay for giving memory back. Without it, nothing in the loop would release the
        // blocks of earlier iterations.
        rmx_blkalloc_reset(&alloc);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRequests));
    rmx_blkalloc_free(&alloc);
}
BENCHMARK(BM_BlkallocGet);

void BM_MallocBaseline(benchmark::State &state) {
    // Sized before timing starts. The pointers have to be kept because malloc blocks are freed one
    // by one.
    std::vector<void *> blocks(kRequests);
    for (auto _ : state) {
        for (size_t j = 0; j < kRequests; j++) {
            blocks[j] = std::malloc(48);
            benchmark::DoNotOptimize(blocks[j]);
        }
        for (void *p : blocks) {
            std::free(p);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRequests));
}
BENCHMARK(BM_MallocBaseline);

// The fixed seed gives the AVL tree and std::set the same keys in the same order for a given n.
std::vector<int64_t> random_keys(size_t n) {
    std::mt19937_64 rng(42);
    std::vector<int64_t> keys(n);
    for (auto &k : keys) {
        // Dropping one bit leaves at most 2^63 - 1, so the cast to a signed key cannot turn
        // negative.
        k = static_cast<int64_t>(rng() >> 1);
    }
    return keys;
}

void BM_AvlInsert(benchmark::State &state) {
    const auto keys = random_keys(static_cast<size_t>(state.range(0)));
    // Node storage is set up once and reused: each iteration starts an empty tree and overwrites
    // the keys. The vector must not be resized while a tree links to its elements.
    std::vector<rmx_avl_node_int_t> nodes(keys.size());
    for (auto _ : state) {
        rmx_avl_tree_int_t tree;
        rmx_avl_tree_int_init(&tree);
        for (size_t j = 0; j < keys.size(); j++) {
            nodes[j].key = keys[j];
            rmx_avl_tree_int_insert(&tree, &nodes[j]);
        }
        benchmark::DoNotOptimize(tree.size);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_AvlInsert)->Arg(1 << 10)->Arg(1 << 16);

void BM_StdSetInsertBaseline(benchmark::State &state) {
    const auto keys = random_keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The set allocates its own nodes and is destroyed at the end of each iteration, so its
        // time includes freeing them.
        std::set<int64_t> s;
        for (int64_t k : keys) {
            s.insert(k);
        }
        benchmark::DoNotOptimize(s.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_StdSetInsertBaseline)->Arg(1 << 10)->Arg(1 << 16);

// One row with a third of its bits set at random, the same for both bit-set benchmarks.
int init_random_bitset(rmx_bitset_t *set, uint32_t num_bits) {
    int ret = rmx_bitset_init(set, num_bits, 1);
    if (ret != 0) {
        return ret;
    }
    std::mt19937 rng(1);
    // Draws may repeat, so fewer distinct bits than draws are set: for 65,536 bits, 21,845 draws
    // set about 28% of the row.
    for (uint32_t j = 0; j < num_bits / 3; j++) {
        rmx_bitset_set_bit(set, 0, static_cast<uint32_t>(rng() % num_bits));
    }
    return 0;
}

void BM_BitsetCount(benchmark::State &state) {
    const uint32_t num_bits = 1 << 16;
    rmx_bitset_t set;
    if (init_random_bitset(&set, num_bits) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(rmx_bitset_count(&set, 0));
    }
    // Items are bits, not calls, so one count of the row scores 65,536 items and compares with the
    // per-bit loop.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * num_bits));
    rmx_bitset_free(&set);
}
BENCHMARK(BM_BitsetCount);

void BM_BitsetPerBitBaseline(benchmark::State &state) {
    const uint32_t num_bits = 1 << 16;
    rmx_bitset_t set;
    if (init_random_bitset(&set, num_bits) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        size_t count = 0;
        for (uint32_t b = 0; b < num_bits; b++) {
            count += rmx_bitset_contains(&set, 0, b) ? 1 : 0;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * num_bits));
    rmx_bitset_free(&set);
}
BENCHMARK(BM_BitsetPerBitBaseline);

} // namespace

BENCHMARK_MAIN();
