// The one writer every output goes through, called directly and through each command of the
// tool that writes a file: a failure (full file system, full device, read-only folder) or an
// interrupt leaves what the name held byte for byte and no file of the writer's behind; a
// device is written in place and kept; a link is followed and kept; OUT may be IN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ramix/core.h>

#include "ramix/internal/buffer.h"
#include "support/run_command.h"
#include "support/scratch_files.h"

extern char **environ;

namespace {

using Output = rmx::Record<rmx_output_t, rmx_output_abandon>;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::string &path, const std::string &text) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

bool is_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

rmx_test::CommandOutput run(const std::string &command) {
    return rmx_test::run_command(command, rmx_test::Stderr::KEEP);
}

// Writes text through the writer and commits or abandons it.
int write_through(const std::string &path, const std::string &text, bool commit) {
    Output out;
    int ret = rmx_output_open(out.get(), path.c_str());
    if (ret != 0) {
        return ret;
    }
    if (std::fwrite(text.data(), 1, text.size(), out->stream) != text.size()) {
        return RMX_ERR_IO;
    }
    return commit ? rmx_output_commit(out.get()) : 0;
}

TEST(Output, ReplacesOnlyOnCommitAndFollowsLinks) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links; // name, what it points at
        std::string write_to;
        std::string target;
    };
    const Case cases[] = {
        {"file", {}, "t.txt", "t.txt"},
        {"link", {{"link", "t.txt"}}, "link", "t.txt"},
        {"chain into a folder", {{"a", "b"}, {"b", "sub/t.txt"}}, "a", "sub/t.txt"},
        {"relative link in a folder", {{"sub/link", "../t.txt"}}, "sub/link", "t.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rmx_test::ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
        for (const auto &link : c.links) {
            ASSERT_EQ(symlink(link.second.c_str(), dir.file(link.first).c_str()), 0);
        }
        const std::string target = dir.file(c.target), path = dir.file(c.write_to);
        ASSERT_TRUE(write_file(target, "old bytes\n"));
        ASSERT_EQ(chmod(target.c_str(), 0604), 0);
        const std::vector<std::string> names = dir.entries();
        // Abandoned at every stage: after opening, after writing, twice.
        for (int stage = 0; stage < 3; stage++) {
            Output out;
            ASSERT_EQ(rmx_output_open(out.get(), path.c_str()), 0);
            if (stage > 0) {
                std::fputs("new bytes that must not land\n", out->stream);
                std::fflush(out->stream);
            }
            rmx_output_abandon(out.get());
            if (stage == 2) {
                rmx_output_abandon(out.get());
            }
            EXPECT_EQ(read_file(target), "old bytes\n");
            EXPECT_EQ(dir.entries(), names);
        }
        ASSERT_EQ(write_through(path, std::string(100000, 'x'), true), 0);
        EXPECT_EQ(read_file(target), std::string(100000, 'x'));
        EXPECT_EQ(dir.entries(), names);
        for (const auto &link : c.links) {
            EXPECT_TRUE(is_link(dir.file(link.first))) << link.first;
        }
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
    }
}

TEST(Output, OddCallsFailCleanly) {
    Output zeroed;
    rmx_output_abandon(zeroed.get());
    EXPECT_EQ(rmx_output_commit(zeroed.get()), RMX_ERR_IO);
    Output out;
    EXPECT_EQ(rmx_output_open(out.get(), nullptr), RMX_ERR_IO);
    EXPECT_EQ(rmx_output_open(out.get(), ""), RMX_ERR_IO);
    EXPECT_EQ(rmx_output_open(out.get(), "/nonexistent-dir/x"), RMX_ERR_IO);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(rmx_output_open_stream(out.get(), nullptr), RMX_ERR_IO);

    // A borrowed stream is flushed, never closed, and can be used again.
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    for (int round = 0; round < 2; round++) {
        Output borrowed;
        ASSERT_EQ(rmx_output_open_stream(borrowed.get(), f), 0);
        std::fputs("line\n", borrowed->stream);
        EXPECT_EQ(rmx_output_commit(borrowed.get()), 0);
        EXPECT_EQ(std::ftell(f), 5 * (round + 1));
    }
    EXPECT_EQ(std::fclose(f), 0);

    // A folder cannot be replaced, and an existing file the caller may not write is refused
    // before anything is made.
    rmx_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(write_through(dir.path(), "x", true), RMX_ERR_IO);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(dir.entries().empty());
}

// What a signal handler does: every temporary still open goes, nothing else; the outputs
// then fail to commit and the old files stay.
TEST(Output, RemovingTemporariesLeavesTheOldFiles) {
    rmx_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir.file("old.txt"), "old\n"));
    std::vector<Output> outputs(3);
    const char *names[] = {"old.txt", "new.txt", "other.txt"};
    for (size_t j = 0; j < outputs.size(); j++) {
        ASSERT_EQ(rmx_output_open(outputs[j].get(), dir.file(names[j]).c_str()), 0);
        std::fputs("partial", outputs[j]->stream);
    }
    EXPECT_EQ(dir.entries().size(), 4u);
    rmx_output_remove_temporaries();
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"old.txt"});
    for (Output &out : outputs) {
        EXPECT_EQ(rmx_output_commit(out.get()), RMX_ERR_IO);
    }
    EXPECT_EQ(read_file(dir.file("old.txt")), "old\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"old.txt"});
}

// ------------------------------------------------------------------ the tool

// A small genealogy with individuals, made once.
const std::string &small_trees() {
    static rmx_test::ScratchDir dir;
    static std::string path;
    if (path.empty()) {
        path = dir.file("small.trees");
        const auto out = run("./ramix simulate --samples 20 --ploidy 2 --length 1e5 --ne 1e4 "
                             "--recombination-rate 1e-8 --mutation-rate 1e-8 --seed 3 --quiet " +
                             path);
        EXPECT_EQ(out.status, 0) << out.text;
    }
    return path;
}

// Every command that writes a file, as "COMMAND OPTIONS" around the output name.
struct Writer {
    const char *name;
    std::function<std::string(const std::string &out)> command;
};

std::vector<Writer> writers() {
    const std::string in = small_trees();
    return {
        {"tables", [in](const std::string &o) { return "./ramix tables " + in + " -o " + o; }},
        {"trees", [in](const std::string &o) { return "./ramix trees " + in + " --output " + o; }},
        {"newick", [in](const std::string &o) { return "./ramix newick " + in + " -o " + o; }},
        {"stats",
         [in](const std::string &o) { return "./ramix stats " + in + " diversity -o " + o; }},
        {"vcf", [in](const std::string &o) { return "./ramix vcf " + in + " -o " + o; }},
        {"vcf.gz", [in](const std::string &o) { return "./ramix vcf " + in + " -O z -o " + o; }},
        {"bcf", [in](const std::string &o) { return "./ramix vcf " + in + " -O b -o " + o; }},
        {"sort", [in](const std::string &o) { return "./ramix sort " + in + " " + o; }},
        {"simplify", [in](const std::string &o) { return "./ramix simplify " + in + " " + o; }},
        {"simulate",
         [](const std::string &o) {
             return "./ramix simulate --samples 10 --seed 1 --quiet " + o;
         }},
    };
}

bool tool_built() {
    return access("./ramix", X_OK) == 0;
}

TEST(ToolOutput, OutputsThroughLinksAndInPlaceOnDevices) {
    if (!tool_built()) {
        GTEST_SKIP() << "the tool is not built";
    }
    for (const Writer &w : writers()) {
        SCOPED_TRACE(w.name);
        rmx_test::ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        // The same bytes through a link as to a fresh name; the link stays.
        auto out = run(w.command(dir.file("fresh")));
        ASSERT_EQ(out.status, 0) << out.text;
        const std::string expected = read_file(dir.file("fresh"));
        ASSERT_FALSE(expected.empty());
        ASSERT_TRUE(write_file(dir.file("target"), "old\n"));
        ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
        out = run(w.command(dir.file("link")));
        ASSERT_EQ(out.status, 0) << out.text;
        EXPECT_TRUE(is_link(dir.file("link")));
        if (std::strcmp(w.name, "simulate") != 0 && std::strcmp(w.name, "sort") != 0 &&
            std::strcmp(w.name, "simplify") != 0) {
            // .trees files record when they were made; the others are the same bytes.
            EXPECT_EQ(read_file(dir.file("target")), expected);
        }
        // A device that refuses every byte: the command fails and the node stays.
        const std::string full = rmx_test::full_device(dir, true);
        if (!full.empty()) {
            out = run(w.command(full));
            EXPECT_EQ(out.status, 1) << out.text;
            struct stat st;
            ASSERT_EQ(stat(full.c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
        }
        EXPECT_EQ(dir.entries().size(), full.empty() ? 3u : 4u);
    }
}

// "-o -" and no -o at all write to standard output the bytes -o FILE writes.
TEST(ToolOutput, StandardOutputHoldsTheSameBytes) {
    if (!tool_built()) {
        GTEST_SKIP() << "the tool is not built";
    }
    rmx_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    for (const Writer &w : writers()) {
        const std::string command = w.command("-");
        size_t option = command.find(" -o ");
        if (option == std::string::npos) {
            option = command.find(" --output ");
        }
        if (option == std::string::npos) {
            continue; // writes a .trees file, which has no standard output form
        }
        SCOPED_TRACE(w.name);
        ASSERT_EQ(run(w.command(dir.file("o"))).status, 0);
        const std::string expected = read_file(dir.file("o"));
        for (const std::string &c : {command, command.substr(0, option)}) {
            const auto out = rmx_test::run_command(c, rmx_test::Stderr::DISCARD);
            ASSERT_EQ(out.status, 0) << c;
            EXPECT_EQ(out.text, expected) << c;
        }
    }
}

// A small file system of our own, removed when the holder goes away; "" when this process
// may not mount one.
class SmallFileSystem {
  public:
    explicit SmallFileSystem(const std::string &dir) : dir_(dir) {
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    // Takes every free byte.
    bool fill() const {
        std::FILE *f = std::fopen((dir_ + "/filler").c_str(), "wb");
        if (f == nullptr) {
            return false;
        }
        std::setvbuf(f, nullptr, _IONBF, 0);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fputc('f', f); // the last partial block
        std::fclose(f);
        return errno == ENOSPC;
    }
    bool read_only() const {
        return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k") == 0;
    }

  private:
    std::string dir_;
    bool mounted_ = false;
};

// On a full file system and in a read-only folder the command fails, the old file keeps its
// bytes, and nothing else is left.
TEST(ToolOutput, FailuresKeepTheOldFile) {
    if (!tool_built()) {
        GTEST_SKIP() << "the tool is not built";
    }
    for (const bool read_only : {true, false}) {
        for (const Writer &w : writers()) {
            SCOPED_TRACE(std::string(w.name) + (read_only ? " read-only" : " full"));
            rmx_test::ScratchDir dir;
            ASSERT_TRUE(dir.ok());
            const std::string folder = dir.file("fs");
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            SmallFileSystem fs(folder);
            const bool own_fs = fs.mounted();
            if (!own_fs && !read_only) {
                GTEST_SKIP() << "cannot mount a file system (the full device case still runs)";
            }
            const std::string old_file = folder + "/out";
            ASSERT_TRUE(write_file(old_file, "old bytes\n"));
            if (read_only) {
                // The superuser writes whatever the permissions say; a read-only mount stops it.
                ASSERT_TRUE(own_fs ? fs.read_only() : chmod(folder.c_str(), 0555) == 0);
            } else {
                ASSERT_TRUE(fs.fill());
            }
            const auto out = run(w.command(old_file));
            EXPECT_EQ(out.status, 1) << out.text;
            EXPECT_EQ(read_file(old_file), "old bytes\n");
            DIR *d = opendir(folder.c_str());
            ASSERT_NE(d, nullptr);
            std::vector<std::string> names;
            while (struct dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    names.push_back(e->d_name);
                }
            }
            closedir(d);
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, read_only ? std::vector<std::string>{"out"}
                                       : (std::vector<std::string>{"filler", "out"}));
            if (!own_fs) {
                chmod(folder.c_str(), 0755);
            }
        }
    }
}

TEST(ToolOutput, OutputMayBeTheInput) {
    if (!tool_built()) {
        GTEST_SKIP() << "the tool is not built";
    }
    rmx_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("x.trees");
    ASSERT_EQ(run("cp " + small_trees() + " " + path).status, 0);
    const auto before = run("./ramix tables " + path + " nodes edges sites mutations");
    ASSERT_EQ(before.status, 0);
    for (const char *command : {"sort", "simplify"}) {
        SCOPED_TRACE(command);
        const auto out = run("./ramix " + std::string(command) + " " + path + " " + path);
        ASSERT_EQ(out.status, 0) << out.text;
        EXPECT_EQ(run("./ramix tables " + path + " nodes edges sites mutations").text, before.text);
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"x.trees"});
}

// Waits for a file whose name starts with prefix to appear in dir; false after timeout_ms.
bool wait_for_entry(int inotify, const std::string &prefix, int timeout_ms) {
    alignas(struct inotify_event) char buffer[4096];
    for (int waited = 0; waited < timeout_ms; waited += 1) {
        const ssize_t n = read(inotify, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(buffer + at);
            if (e->len > 0 && std::strncmp(e->name, prefix.c_str(), prefix.size()) == 0) {
                return true;
            }
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
        usleep(1000);
    }
    return false;
}

TEST(ToolOutput, InterruptRemovesOnlyTheTemporary) {
    if (!tool_built()) {
        GTEST_SKIP() << "the tool is not built";
    }
    rmx_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // Enough genotypes that formatting and compressing them takes a while.
    const std::string in = dir.file("big.trees");
    const auto made = run("./ramix simulate --samples 2000 --length 5e6 --ne 1e4 "
                          "--recombination-rate 1e-8 --mutation-rate 2e-8 --seed 1 --quiet " +
                          in);
    ASSERT_EQ(made.status, 0) << made.text;
    const std::string out = dir.file("out.vcf.gz");
    ASSERT_TRUE(write_file(out, "old bytes\n"));
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(inotify, 0);
        rmx::ScopeExit close_inotify([&] { close(inotify); });
        ASSERT_GE(inotify_add_watch(inotify, dir.path().c_str(), IN_CREATE), 0);
        std::vector<std::string> words = {"./ramix", "vcf", in, "-o", out};
        std::vector<char *> argv;
        for (std::string &word : words) {
            argv.push_back(&word[0]);
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t child;
        ASSERT_EQ(posix_spawn(&child, "./ramix", &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        const bool seen = wait_for_entry(inotify, ".out.vcf.gz.", 60000);
        kill(child, sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(seen) << "the temporary never appeared";
        if (WIFEXITED(status)) {
            // The whole file was written before the signal came: it is complete.
            EXPECT_EQ(WEXITSTATUS(status), 0);
            ADD_FAILURE() << "the write ended before the signal; nothing was interrupted";
            ASSERT_TRUE(write_file(out, "old bytes\n"));
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig); // the tool still dies of the signal
        EXPECT_EQ(read_file(out), "old bytes\n");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"big.trees", "out.vcf.gz"}));
    }
}

} // namespace
