// Every file the library, the tool and the R package write goes through here, so that a
// failed or interrupted write never destroys what the name held.
#include "ramix/core.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The kernel gives up on a chain of links at the same length.
constexpr int kMaxLinks = 40;
// A temporary's name is the target's with a dot before and a tag after; long names are cut so
// that it stays within the usual limit on one name (255 bytes).
constexpr size_t kMaxBaseName = 200;
constexpr int kTemporaryAttempts = 100;
// Outputs open at once whose temporaries a signal handler can find; one beyond these is
// still written safely, it is only left behind if the process is killed while it is open.
constexpr int kMaxRegistered = 256;

// A signal handler reads these names while the owners register and unregister them; a name
// stays allocated until its slot is emptied.
std::atomic<char *> registered[kMaxRegistered];

int register_temporary(char *name) {
    for (int slot = 0; slot < kMaxRegistered; slot++) {
        char *expected = nullptr;
        if (registered[slot].compare_exchange_strong(expected, name)) {
            return slot + 1;
        }
    }
    return 0;
}

void unregister_temporary(rmx_output_t *self) {
    if (self->registration > 0) {
        registered[self->registration - 1].store(nullptr);
        self->registration = 0;
    }
}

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
// dangling link leads to the file it names, which the write then creates.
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

char *copy_text(const std::string &text) {
    char *copy = static_cast<char *>(rmx_malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

// The stream over a descriptor just opened, which is closed if that fails.
int adopt_descriptor(rmx_output_t *self, int fd) {
    self->stream = fdopen(fd, "wb");
    if (self->stream == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return RMX_ERR_IO;
    }
    return 0;
}

// Nothing is truncated before the first byte is written but a regular file that a
// descriptor alias names, which the shell would have truncated too.
int open_in_place(rmx_output_t *self, const char *path) {
    struct ::stat st;
    const bool regular = ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | (regular ? O_TRUNC : 0));
    return fd < 0 ? RMX_ERR_IO : adopt_descriptor(self, fd);
}

int open_temporary(rmx_output_t *self, const std::string &target, const struct ::stat *existing) {
    const size_t slash = target.find_last_of('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > kMaxBaseName) {
        base.resize(kMaxBaseName);
    }
    const std::string prefix = directory_of(target) + "/." + base + ".";
    self->target = copy_text(target);
    if (self->target == nullptr) {
        return RMX_ERR_NO_MEMORY;
    }
    for (int attempt = 0; attempt < kTemporaryAttempts; attempt++) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%06lx", temporary_tag());
        self->temporary = copy_text(prefix + tag);
        if (self->temporary == nullptr) {
            return RMX_ERR_NO_MEMORY;
        }
        // Signals wait while the file is made and registered: one that came in between would
        // find nothing to remove and leave the file behind.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        const int fd =
            ::open(self->temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        const int saved = errno;
        if (fd >= 0) {
            self->registration = register_temporary(self->temporary);
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        errno = saved;
        if (fd < 0) {
            rmx_safe_free(self->temporary);
            if (errno == EEXIST) {
                continue;
            }
            return RMX_ERR_IO;
        }
        if (existing != nullptr) {
            // The replacement keeps the old file's permissions, and its owner where that is
            // allowed; neither is worth failing the write for.
            if ((existing->st_uid != geteuid() || existing->st_gid != getegid()) &&
                fchown(fd, existing->st_uid, existing->st_gid) != 0) {
                errno = 0;
            }
            if (fchmod(fd, existing->st_mode & 07777) != 0) {
                errno = 0;
            }
        }
        return adopt_descriptor(self, fd);
    }
    errno = EEXIST;
    return RMX_ERR_IO;
}

int open_path(rmx_output_t *self, const char *path) {
    std::string target;
    bool alias;
    int ret = follow_links(path, &target, &alias);
    if (ret != 0) {
        return ret;
    }
    if (alias) {
        return open_in_place(self, path);
    }
    struct ::stat st;
    if (::stat(target.c_str(), &st) != 0) {
        return errno == ENOENT ? open_temporary(self, target, nullptr) : RMX_ERR_IO;
    }
    if (!S_ISREG(st.st_mode)) {
        return open_in_place(self, path);
    }
    // Renaming over a file needs only the directory's permission; the caller must be allowed
    // to write the file itself, as when writing it in place.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return RMX_ERR_IO;
    }
    ::close(fd);
    return open_temporary(self, target, &st);
}

// A rename is only as durable as the directory entry; a directory that cannot be synced
// (some file systems refuse) does not fail a write whose data is already on disk.
void sync_directory_of(const char *path) {
    try {
        const int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            (void)fsync(fd);
            ::close(fd);
        }
    } catch (const std::bad_alloc &) {
    }
}

} // namespace

extern "C" {

int rmx_output_open(rmx_output_t *self, const char *path) {
    std::memset(self, 0, sizeof *self);
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return RMX_ERR_IO;
    }
    errno = 0;
    int ret;
    try {
        ret = open_path(self, path);
    } catch (const std::bad_alloc &) {
        ret = RMX_ERR_NO_MEMORY;
    }
    if (ret != 0) {
        rmx_output_abandon(self);
    }
    return ret;
}

int rmx_output_open_stream(rmx_output_t *self, FILE *stream) {
    std::memset(self, 0, sizeof *self);
    if (stream == nullptr) {
        errno = EBADF;
        return RMX_ERR_IO;
    }
    self->stream = stream;
    self->borrowed = true;
    return 0;
}

int rmx_output_commit(rmx_output_t *self) {
    if (self->stream == nullptr) {
        errno = EBADF;
        return RMX_ERR_IO;
    }
    FILE *stream = std::exchange(self->stream, nullptr);
    int ret = std::fflush(stream) == 0 && !std::ferror(stream) ? 0 : RMX_ERR_IO;
    if (ret == 0 && self->temporary != nullptr && fsync(fileno(stream)) != 0) {
        ret = RMX_ERR_IO;
    }
    if (!self->borrowed) {
        const int saved = errno;
        if (std::fclose(stream) != 0 && ret == 0) {
            ret = RMX_ERR_IO;
        } else if (ret != 0) {
            errno = saved;
        }
    }
    if (ret == 0 && self->temporary != nullptr) {
        if (std::rename(self->temporary, self->target) != 0) {
            ret = RMX_ERR_IO;
        } else {
            // Renamed before it is unregistered: an interrupt in between finds no file.
            unregister_temporary(self);
            rmx_safe_free(self->temporary);
            sync_directory_of(self->target);
        }
    }
    rmx_output_abandon(self);
    return ret;
}

void rmx_output_abandon(rmx_output_t *self) {
    const int saved = errno;
    if (self->stream != nullptr) {
        FILE *stream = std::exchange(self->stream, nullptr);
        if (!self->borrowed) {
            std::fclose(stream);
        }
    }
    if (self->temporary != nullptr) {
        ::unlink(self->temporary);
        unregister_temporary(self);
        rmx_safe_free(self->temporary);
    }
    rmx_safe_free(self->target);
    self->borrowed = false;
    errno = saved;
}

void rmx_output_remove_temporaries(void) {
    const int saved = errno;
    for (int slot = 0; slot < kMaxRegistered; slot++) {
        const char *name = registered[slot].load();
        if (name != nullptr) {
            ::unlink(name);
        }
    }
    errno = saved;
}

} // extern "C"
