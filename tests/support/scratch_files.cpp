/*
 * Gives tests a temporary directory of their own and finds a device on which writes fail for want
 * of space. When mkdtemp fails, path_ stays empty, which ok() reports and the destructor takes as
 * nothing to remove. full_device prefers a node made inside such a directory and tries a real
 * write on any candidate before returning it.
 */
#include "support/scratch_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace rmx_test {

namespace {

// Linux's full device.
constexpr unsigned kFullMajor = 1;
constexpr unsigned kFullMinor = 7;

// The node must be the device, and opening and writing it (a filesystem mounted nodev
// refuses the open) must fail for want of space.
bool is_full_device(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != kFullMajor ||
        minor(st.st_rdev) != kFullMinor) {
        return false;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool refused = write(fd, "x", 1) < 0 && errno == ENOSPC;
    close(fd);
    return refused;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

} // namespace

ScratchDir::ScratchDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rmx_scratch.XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) {
        path_ = pattern;
    }
}

ScratchDir::~ScratchDir() {
    if (!path_.empty()) {
        // FTW_DEPTH visits the contents before their directory, which is therefore empty when
        // remove reaches it. FTW_PHYS keeps the walk from following symbolic links out of the
        // tree.
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

std::vector<std::string> ScratchDir::entries() const {
    std::vector<std::string> names;
    DIR *dir = opendir(path_.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (struct dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string full_device(const ScratchDir &dir, bool own_node_only) {
    if (dir.ok()) {
        const std::string node = dir.file("full");
        // Creating the node can succeed where opening it is refused, so it is tested as well, and
        // removed if it does not serve.
        if (mknod(node.c_str(), S_IFCHR | 0666, makedev(kFullMajor, kFullMinor)) == 0 &&
            is_full_device(node)) {
            return node;
        }
        ::remove(node.c_str());
    }
    if (!own_node_only && is_full_device("/dev/full")) {
        return "/dev/full";
    }
    return "";
}

} // namespace rmx_test
