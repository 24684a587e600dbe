// Opening and closing the files that loads and dumps go through, so that a failure keeps the
// errno that explains it and a failed dump never destroys what the path held.
#ifndef RAMIX_TABLES_FILES_H
#define RAMIX_TABLES_FILES_H

#include <cstdio>
#include <string>

#include <sys/stat.h>

namespace rmx {

// Closes a stream that ret (0 or an error code) reports on. A failure already reported keeps
// its errno whatever fclose does; otherwise a failed close becomes RMX_ERR_IO with fclose's.
int close_stream(std::FILE *file, int ret);

// The destination of a dump. A regular file (or a path that does not exist yet) is written
// through a temporary file beside it, which replaces it only once everything is written: a
// failure leaves the old file as it was and removes only the temporary. A path that names
// something else (a device, a FIFO, or a descriptor alias such as /dev/stdout) is written in
// place and never removed. A symbolic link is followed: its target is replaced, the link
// stays. Errors are RMX_ERR_IO with errno set (RMX_ERR_NO_MEMORY if a name cannot be built).
class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile() { abandon(); }

    int open(const char *path);
    std::FILE *stream() const { return file_; }
    // Closes the stream and puts the temporary in place; on failure the temporary is removed.
    int commit();
    // Closes the stream and removes the temporary, keeping errno as it was.
    void abandon();

  private:
    int open_in_place(const char *path);
    int open_temporary(const std::string &target, const struct ::stat *existing);

    std::FILE *file_ = nullptr;
    std::string target_;    // the name the temporary takes on success
    std::string temporary_; // empty when writing in place
};

} // namespace rmx

#endif
