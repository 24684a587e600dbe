// Closing the files that loads go through, so that a failure keeps the errno that explains
// it. Dumps go through rmx_output_open (ramix/core.h).
#ifndef RAMIX_TABLES_FILES_H
#define RAMIX_TABLES_FILES_H

#include <cstdio>

namespace rmx {

// Closes a stream that ret (0 or an error code) reports on. A failure already reported keeps
// its errno whatever fclose does; otherwise a failed close becomes RMX_ERR_IO with fclose's.
int close_stream(std::FILE *file, int ret);

} // namespace rmx

#endif
