// Scratch directories and a full device for tests of file writing.
#ifndef RMX_TEST_SCRATCH_FILES_H
#define RMX_TEST_SCRATCH_FILES_H

#include <string>
#include <vector>

namespace rmx_test {

// A fresh directory, removed with everything in it when the holder goes away.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // The names in the directory, sorted, without "." and "..".
    std::vector<std::string> entries() const;

  private:
    std::string path_;
};

// A character device that refuses every write with ENOSPC. Made in dir (a node of its own,
// which the code under test may then mishandle without harm) when the process may create
// device nodes; otherwise the system's /dev/full, but only if that really is the device;
// otherwise "" and the caller skips. own_node_only refuses the system's node.
std::string full_device(const ScratchDir &dir, bool own_node_only = false);

} // namespace rmx_test

#endif
