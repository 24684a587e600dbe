// Outside tools timed from a benchmark. The machine may be shared, so a tool is timed by the
// processor time its process used, which compares with the CPU column of our own benchmarks.
#ifndef RMX_BENCH_CHILD_COMMAND_H
#define RMX_BENCH_CHILD_COMMAND_H

#include <benchmark/benchmark.h>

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
    for (auto _ : state) {
        struct rusage before, after;
        getrusage(RUSAGE_CHILDREN, &before);
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError(("failed: " + cmd).c_str());
            break;
        }
        getrusage(RUSAGE_CHILDREN, &after);
        state.SetIterationTime(seconds(after) - seconds(before));
    }
}

} // namespace rmx_bench

#endif
