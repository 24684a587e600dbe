// Opening and closing the files that loads and dumps go through.
#include "ramix/tables/files.h"

#include "ramix/core.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace rmx {

namespace {

// The kernel gives up on a chain of links at the same length.
constexpr int kMaxLinks = 40;
// A temporary's name is the target's with a dot before and a tag after; long names are cut so
// that it stays within the usual limit on one name (255 bytes).
constexpr size_t kMaxBaseName = 200;
constexpr int kTemporaryAttempts = 100;

// Names that stand for a descriptor some process already has open (/dev/stdout leads to
// one): replacing the file behind it would leave that descriptor writing to a deleted file.
bool is_descriptor_alias(const std::string &path) {
    return path.compare(0, 6, "/proc/") == 0 || path.compare(0, 8, "/dev/fd/") == 0;
}

std::string directory_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int read_link(const std::string &path, std::string *out) {
    std::string link(128, '\0');
    for (;;) {
        const ssize_t n = readlink(path.c_str(), &link[0], link.size());
        if (n < 0) {
            return RMX_ERR_IO;
        }
        if (static_cast<size_t>(n) < link.size()) {
            link.resize(static_cast<size_t>(n));
            *out = std::move(link);
            return 0;
        }
        link.resize(link.size() * 2);
    }
}

// Follows the links at the end of path to the name a replacement must take. Links among the
// directories need no following: the temporary sits in the same directory either way. A
// dangling link leads to the file it names, which the dump then creates.
int follow_links(const char *path, std::string *target, bool *alias) {
    std::string current = path;
    *alias = false;
    for (int hops = 0;; hops++) {
        if (is_descriptor_alias(current)) {
            *alias = true;
            break;
        }
        struct ::stat st;
        if (lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                return RMX_ERR_IO;
            }
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            break;
        }
        if (hops == kMaxLinks) {
            errno = ELOOP;
            return RMX_ERR_IO;
        }
        std::string link;
        if (read_link(current, &link) != 0) {
            return RMX_ERR_IO;
        }
        current = (!link.empty() && link[0] == '/') ? link : directory_of(current) + "/" + link;
    }
    *target = std::move(current);
    return 0;
}

// A tag for a temporary's name; O_EXCL, not the tag, is what keeps two writers apart.
unsigned long temporary_tag() {
    static std::atomic<unsigned long> counter{0};
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long x = static_cast<unsigned long>(now.tv_nsec) ^
                      (static_cast<unsigned long>(getpid()) << 20) ^
                      (counter.fetch_add(1) * 2654435761ul);
    return x & 0xffffffUL;
}

} // namespace

int close_stream(std::FILE *file, int ret) {
    const int saved = errno;
    if (std::fclose(file) != 0 && ret == 0) {
        return RMX_ERR_IO;
    }
    if (ret != 0) {
        errno = saved;
    }
    return ret;
}

int OutputFile::open(const char *path) {
    abandon();
    try {
        std::string target;
        bool alias;
        int ret = follow_links(path, &target, &alias);
        if (ret != 0) {
            return ret;
        }
        if (alias) {
            return open_in_place(path);
        }
        struct ::stat st;
        if (::stat(target.c_str(), &st) != 0) {
            return errno == ENOENT ? open_temporary(target, nullptr) : RMX_ERR_IO;
        }
        if (!S_ISREG(st.st_mode)) {
            return open_in_place(path);
        }
        // Renaming over a file needs only the directory's permission; the caller must be
        // allowed to write the file itself, as when writing it in place.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            return RMX_ERR_IO;
        }
        ::close(fd);
        return open_temporary(target, &st);
    } catch (const std::bad_alloc &) {
        return RMX_ERR_NO_MEMORY;
    }
}

int OutputFile::open_in_place(const char *path) {
    errno = 0;
    file_ = std::fopen(path, "wb");
    return file_ == nullptr ? RMX_ERR_IO : 0;
}

int OutputFile::open_temporary(const std::string &target, const struct ::stat *existing) {
    const size_t slash = target.find_last_of('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > kMaxBaseName) {
        base.resize(kMaxBaseName);
    }
    const std::string prefix = directory_of(target) + "/." + base + ".";
    for (int attempt = 0; attempt < kTemporaryAttempts; attempt++) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%06lx", temporary_tag());
        std::string name = prefix + tag;
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return RMX_ERR_IO;
        }
        if (existing != nullptr) {
            // The replacement keeps the old file's permissions, and its owner where that is
            // allowed; neither is worth failing the dump for.
            if ((existing->st_uid != geteuid() || existing->st_gid != getegid()) &&
                fchown(fd, existing->st_uid, existing->st_gid) != 0) {
                errno = 0;
            }
            if (fchmod(fd, existing->st_mode & 07777) != 0) {
                errno = 0;
            }
        }
        file_ = fdopen(fd, "wb");
        if (file_ == nullptr) {
            const int saved = errno;
            ::close(fd);
            ::unlink(name.c_str());
            errno = saved;
            return RMX_ERR_IO;
        }
        target_ = target;
        temporary_ = std::move(name);
        return 0;
    }
    errno = EEXIST;
    return RMX_ERR_IO;
}

int OutputFile::commit() {
    if (file_ == nullptr) {
        errno = EBADF;
        return RMX_ERR_IO;
    }
    int ret = close_stream(std::exchange(file_, nullptr), 0);
    if (ret == 0 && !temporary_.empty() && std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        ret = RMX_ERR_IO;
    }
    if (ret == 0) {
        temporary_.clear();
    }
    abandon();
    return ret;
}

void OutputFile::abandon() {
    const int saved = errno;
    if (file_ != nullptr) {
        std::fclose(std::exchange(file_, nullptr));
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
    errno = saved;
}

} // namespace rmx
