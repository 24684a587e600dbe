// Closing the files that loads go through.
#include "ramix/tables/files.h"

#include "ramix/core.h"

#include <cerrno>

namespace rmx {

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

} // namespace rmx
