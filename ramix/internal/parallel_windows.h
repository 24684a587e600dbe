// Splits a windowed statistic across threads: each thread computes a contiguous run of
// windows with its own walk over the shared, read-only tree sequence, writing its own part
// of the result. Used by the command-line tool and the R package, which both call the
// statistics through their public entry points.
#ifndef RAMIX_INTERNAL_PARALLEL_WINDOWS_H
#define RAMIX_INTERNAL_PARALLEL_WINDOWS_H

#include <algorithm>
#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <ramix/trees.h>

namespace rmx {

// The number of threads to use for `requested` (0: every core) and `num_windows` windows.
inline unsigned int window_threads(int requested, rmx_size_t num_windows) {
    unsigned int n = requested > 0 ? static_cast<unsigned int>(requested)
                                   : std::max(1u, std::thread::hardware_concurrency());
    if (num_windows < n) {
        n = static_cast<unsigned int>(num_windows == 0 ? 1 : num_windows);
    }
    return n;
}

// run(begin, end) for `threads` contiguous parts of [0, num_items), each on its own thread
// (the first on this one; a part whose thread cannot be started runs here too). Returns the
// first error of the parts in order, or 0.
template <class Run> int parallel_parts(rmx_size_t num_items, unsigned int threads, Run run) {
    if (threads <= 1) {
        return run(rmx_size_t{0}, num_items);
    }
    std::vector<int> errors(threads, 0);
    auto part_of = [&](unsigned int part) {
        errors[part] = run(num_items * part / threads, num_items * (part + 1) / threads);
    };
    std::vector<std::thread> workers;
    try {
        workers.reserve(threads - 1);
        for (unsigned int part = 1; part < threads; part++) {
            workers.emplace_back(part_of, part);
        }
    } catch (const std::system_error &) {
        // Parts without a thread run below, on this one.
    } catch (const std::bad_alloc &) {
    }
    part_of(0);
    for (unsigned int part = static_cast<unsigned int>(workers.size()) + 1; part < threads;
         part++) {
        part_of(part);
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    for (int err : errors) {
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

// compute(num_windows, windows, options, result) runs the statistic over the given windows
// (num_windows + 1 breakpoints) and writes num_windows * values_per_window values. A run of
// windows that does not span the whole sequence is computed with RMX_STAT_PARTIAL_WINDOWS.
// Returns the first error of the runs in genome order, or 0.
//
// The caller's list is checked whole first: the runs each pass the check for a run inside the
// genome, which a list that does not span the sequence (and so one call refuses) may pass too.
// A refused list goes to one call as it is, so that any number of threads returns just what
// that call returns.
template <class Compute>
int parallel_windows(const rmx_treeseq_t *ts, rmx_size_t num_windows, const double *windows,
                     rmx_size_t values_per_window, rmx_flags_t options, int requested_threads,
                     double *result, Compute compute) {
    unsigned int threads = window_threads(requested_threads, num_windows);
    if (threads <= 1 || windows == nullptr ||
        rmx_treeseq_check_windows(ts, num_windows, windows,
                                  (options & RMX_STAT_PARTIAL_WINDOWS) == 0) != 0) {
        return compute(num_windows, windows, options, result);
    }
    double L = rmx_treeseq_get_sequence_length(ts);
    return parallel_parts(num_windows, threads, [&](rmx_size_t begin, rmx_size_t end) {
        rmx_flags_t opts = options;
        if (windows[begin] != 0 || windows[end] != L) {
            opts |= RMX_STAT_PARTIAL_WINDOWS;
        }
        return compute(end - begin, windows + begin, opts, result + begin * values_per_window);
    });
}

} // namespace rmx

#endif
