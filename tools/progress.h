// A status line on stderr for long-running subcommands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace ramix_cli {

// Tells a person watching a terminal that a long run is still going. The library reports
// nothing while it works, so a ticker thread shows the current stage and the time spent; it
// stays silent for short runs and when stderr is not a terminal (logs, pipes, tests).
class Progress {
  public:
    Progress(const char *command, bool enabled) : command_(command) {
        if (enabled) {
            start_ = Clock::now();
            thread_ = std::thread([this] { tick(); });
        }
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    ~Progress() { finish(); }

    void stage(const char *what) {
        std::lock_guard<std::mutex> lock(mutex_);
        stage_ = what;
    }

    void finish() {
        if (!thread_.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

  private:
    using Clock = std::chrono::steady_clock;

    void tick() {
        std::unique_lock<std::mutex> lock(mutex_);
        std::string shown;
        while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return done_; })) {
            double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
            if (seconds < 1.0) {
                continue;
            }
            char line[160];
            std::snprintf(line, sizeof line, "ramix %s: %s ... %.0f s", command_, stage_.c_str(),
                          seconds);
            if (shown != line) {
                // \r and the erase-line escape redraw one status line in place.
                std::fprintf(stderr, "\r\033[K%s", line);
                std::fflush(stderr);
                shown = line;
            }
        }
        if (!shown.empty()) {
            double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
            std::fprintf(stderr, "\r\033[Kramix %s: done in %.1f s\n", command_, seconds);
        }
    }

    const char *command_;
    Clock::time_point start_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string stage_ = "starting";
    bool done_ = false;
};

} // namespace ramix_cli
