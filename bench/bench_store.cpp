// Store throughput on a file of about 512 MiB in 20 arrays: writing, reading whole and
// reading lazily, next to a plain fread of the same file in the same run.
#include "colvault/colvault.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kNumArrays = 20;
constexpr size_t kTotalBytes = size_t(512) << 20;

struct Column {
    std::string key;
    int type;
    size_t element_size;
    std::vector<uint8_t> data;
};

std::vector<Column> columns;
std::string path;
size_t file_size = 0;

// A mix of element types as a genealogy file has them; the contents are arbitrary bytes.
void make_columns() {
    const int types[] = {CVL_FLOAT64, CVL_INT32, CVL_UINT32, CVL_INT8, CVL_UINT64};
    const size_t sizes[] = {8, 4, 4, 1, 8};
    uint64_t x = 0x9e3779b97f4a7c15u;
    for (size_t j = 0; j < kNumArrays; j++) {
        Column c;
        c.key = "column/" + std::to_string(j);
        c.type = types[j % 5];
        c.element_size = sizes[j % 5];
        size_t len = kTotalBytes / kNumArrays / c.element_size + j; // uneven, for gaps
        c.data.resize(len * c.element_size);
        for (size_t b = 0; b < c.data.size(); b += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&c.data[b], &x, std::min<size_t>(8, c.data.size() - b));
        }
        columns.push_back(std::move(c));
    }
}

int write_store() {
    colvault_t store;
    int ret = colvault_open(&store, path.c_str(), "w", 0);
    for (size_t j = 0; ret == 0 && j < columns.size(); j++) {
        const Column &c = columns[j];
        ret = colvault_puts(&store, c.key.c_str(), c.data.data(), c.data.size() / c.element_size,
                            c.type, CVL_BORROWS_ARRAY);
    }
    int closed = colvault_close(&store);
    return ret != 0 ? ret : closed;
}

void BM_StoreWrite(benchmark::State &state) {
    for (auto _ : state) {
        if (write_store() != 0) {
            state.SkipWithError("write failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}

// Opens, gets every array (handed over and kept, as a table loader adopts them) and
// frees them after the store is closed.
void read_store(benchmark::State &state, int flags) {
    std::vector<void *> arrays(columns.size(), nullptr);
    for (auto _ : state) {
        colvault_t store;
        int ret = colvault_open(&store, path.c_str(), "r", flags | CVL_GET_TAKES_OWNERSHIP);
        for (size_t j = 0; ret == 0 && j < columns.size(); j++) {
            size_t len;
            int type;
            ret = colvault_gets(&store, columns[j].key.c_str(), &arrays[j], &len, &type);
        }
        colvault_close(&store);
        benchmark::DoNotOptimize(arrays.data());
        for (void *&array : arrays) {
            std::free(array);
            array = nullptr;
        }
        if (ret != 0) {
            state.SkipWithError(cvl_strerror(ret));
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}

void BM_StoreReadAll(benchmark::State &state) {
    read_store(state, CVL_READ_ALL);
}
void BM_StoreReadLazy(benchmark::State &state) {
    read_store(state, 0);
}

// The baseline: one fread of the whole file into a fresh buffer, as a reader must allocate.
void BM_PlainFread(benchmark::State &state) {
    for (auto _ : state) {
        FILE *file = std::fopen(path.c_str(), "rb");
        void *buffer = std::malloc(file_size);
        size_t got = std::fread(buffer, 1, file_size, file);
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
        std::fclose(file);
        if (got != file_size) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}

// The same into a buffer allocated (and faulted in) once: the page-cache copy alone.
void BM_PlainFreadWarmBuffer(benchmark::State &state) {
    std::vector<uint8_t> buffer(file_size);
    for (auto _ : state) {
        FILE *file = std::fopen(path.c_str(), "rb");
        size_t got = std::fread(buffer.data(), 1, file_size, file);
        benchmark::DoNotOptimize(buffer.data());
        std::fclose(file);
        if (got != file_size) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}

BENCHMARK(BM_StoreWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFreadWarmBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreReadLazy)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    char name[] = "/tmp/bench_store_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    close(fd);
    path = name;
    make_columns();
    int ret = write_store();
    FILE *file = std::fopen(name, "rb");
    if (ret == 0 && file != nullptr && std::fseek(file, 0, SEEK_END) == 0) {
        file_size = static_cast<size_t>(std::ftell(file));
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    if (ret != 0 || file_size == 0) {
        std::fprintf(stderr, "could not write %s: %s\n", name, cvl_strerror(ret));
        std::remove(name);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(name);
    return 0;
}
