// Errors, allocation, diagnostics and small utilities of the genealogy library.
#define RMX_UNIT "ramix/core"

#include "ramix/core.h"

#include "colvault/fault.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

// Supplied by the host the library is built for; it never returns.
extern "C" [[noreturn]] void rmx_host_fatal(const char *message);
extern "C" const char *rmx_host_bug_location(void);

extern "C" {

FILE *_rmx_debug_stream = nullptr;

rmx_version_t rmx_version(void) {
    return rmx_version_t{RMX_VERSION_MAJOR, RMX_VERSION_MINOR, RMX_VERSION_PATCH};
}

namespace {
// Where the last failed check sits, for hosts that can show it. Written just before the host's
// fatal routine, which never returns, so no later check can overwrite it while it is read.
char bug_location[512];
} // namespace

const char *rmx_host_bug_location(void) {
    return bug_location;
}

void rmx_bug_assert_failed(const char *unit, int line) {
    char message[1024];
    std::snprintf(message, sizeof(message), "Bug detected in %s at line %d. %s", unit, line,
                  RMX_BUG_REPORT_TEXT);
    rmx_host_fatal(message);
}

void rmx_bug_assert_failed_at(const char *unit, int line, const char *file) {
    // Compilers see absolute or build-relative paths; keep the part from the library's own
    // top folder ("ramix/..." or "colvault/...") so reports read the same on every machine.
    const char *shown = file;
    for (const char *top : {"ramix/", "colvault/"}) {
        for (const char *p = std::strstr(file, top); p != nullptr; p = std::strstr(p + 1, top)) {
            if ((p == file || p[-1] == '/') && p > shown) {
                shown = p;
            }
        }
    }
    std::snprintf(bug_location, sizeof(bug_location), "%s:%d", shown, line);
    rmx_bug_assert_failed(unit, line);
}

int rmx_trace_errors_defined(void) {
    return 0;
}

void *rmx_malloc(size_t size) {
    if (cvl_fault_allocation_fails()) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void *rmx_calloc(size_t count, size_t size) {
    if (cvl_fault_allocation_fails()) {
        return nullptr;
    }
    return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void *rmx_realloc(void *ptr, size_t size) {
    rmx_bug_assert(size != 0);
    if (cvl_fault_allocation_fails()) {
        return nullptr;
    }
    return std::realloc(ptr, size);
}

void rmx_free(void *ptr) {
    std::free(ptr);
}

void __rmx_safe_free(void *ptr_address) {
    if (ptr_address != nullptr) {
        void **p = static_cast<void **>(ptr_address);
        std::free(*p);
        *p = nullptr;
    }
}

} // extern "C"

// ------------------------------------------------------------------ numbers

namespace {

uint64_t bits_of(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    return bits;
}

double double_of(uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof(x));
    return x;
}

bool read_fully(int fd, unsigned char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Bytes from the kernel's cryptographic source; /dev/urandom where getrandom is missing.
bool fill_random(unsigned char *buf, size_t len) {
    int saved_errno = errno;
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(buf + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        done += static_cast<size_t>(n);
    }
    bool ok = done == len;
    if (!ok) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ok = read_fully(fd, buf, len);
            close(fd);
        }
    }
    // A later RMX_ERR_IO message must not pick up our errno.
    errno = saved_errno;
    return ok;
}

} // namespace

extern "C" {

double rmx_unknown_time(void) {
    return double_of(RMX_UNKNOWN_TIME_BITS);
}

bool rmx_is_unknown_time(double val) {
    return bits_of(val) == RMX_UNKNOWN_TIME_BITS;
}

bool rmx_isnan(double val) {
    return val != val;
}

bool rmx_isfinite(double val) {
    return std::fabs(val) <= DBL_MAX;
}

rmx_size_t rmx_search_sorted(const double *values, rmx_size_t size, double x) {
    if (size == 0) {
        return 0;
    }
    rmx_size_t lo = 0;
    rmx_size_t hi = size;
    while (hi - lo > 1) {
        rmx_size_t mid = lo + (hi - lo) / 2;
        // Written so that a NaN x compares false and ends at index 0.
        if (values[mid] <= x) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return x > values[lo] ? lo + 1 : lo;
}

double rmx_round(double x, uint32_t digits) {
    if (digits > 21) {
        return x;
    }
    double scale = std::pow(10.0, static_cast<double>(digits));
    double y = x * scale;
    double z = std::round(y);
    if (std::fabs(y - z) == 0.5) {
        // A tie: go to the even neighbour.
        z = 2.0 * std::round(y * 0.5);
    }
    return z / scale;
}

// ------------------------------------------------------------------ UUIDs

int rmx_generate_uuid(char *dest, rmx_flags_t options) {
    (void)options;
    unsigned char buf[16];
    if (!fill_random(buf, sizeof(buf))) {
        return RMX_ERR_GENERATE_UUID;
    }
    int n = std::snprintf(dest, RMX_UUID_SIZE + 1,
                          "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                          buf[0], buf[1], buf[2], buf[3], buf[4], buf[5], buf[6], buf[7], buf[8],
                          buf[9], buf[10], buf[11], buf[12], buf[13], buf[14], buf[15]);
    if (n != RMX_UUID_SIZE) {
        return RMX_ERR_GENERATE_UUID;
    }
    return 0;
}

// ------------------------------------------------------------------ debug stream

void rmx_set_debug_stream(FILE *f) {
    _rmx_debug_stream = f;
}

FILE *rmx_get_debug_stream(void) {
    if (_rmx_debug_stream == nullptr) {
        _rmx_debug_stream = std::fopen("/dev/null", "w");
    }
    return _rmx_debug_stream;
}

} // extern "C"
