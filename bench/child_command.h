// Outside tools timed from a benchmark. The machine may be shared, so a tool is timed by the
// processor time its process used, which compares with the CPU column of our own benchmarks;
// the wall time is kept beside it for tools that run threads.
#ifndef RMX_BENCH_CHILD_COMMAND_H
#define RMX_BENCH_CHILD_COMMAND_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

namespace rmx_bench {

// Runs cmd through the shell once per iteration; a failing run ends the benchmark with an error.
inline void time_child_command(benchmark::State &state, const std::string &cmd) {
    auto seconds = [](const struct rusage &u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    double wall = 0;
    for (auto _ : state) {
        struct rusage before, after;
        getrusage(RUSAGE_CHILDREN, &before);
        const auto start = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError(("failed: " + cmd).c_str());
            break;
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        getrusage(RUSAGE_CHILDREN, &after);
        state.SetIterationTime(seconds(after) - seconds(before));
    }
    // Threads of a tool add up in processor time; what they save shows in the wall time.
    state.counters["wall_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
}

} // namespace rmx_bench

#endif
