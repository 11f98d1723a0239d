#pragma once

#include <filesystem>
#include <string>

namespace velto::test {

// A file system of its own mounted at a folder for the life of the value, for the folders of a
// test that lie on another mount than the rest: a fresh tmpfs, or a bind mount of another
// folder (the same file system, yet no rename crosses into it). Mounting needs root, as the
// test command runs; where it is not permitted, `error()` says why, for the test to skip.
class MountPoint {
 public:
  enum class Kind { Tmpfs, ReadOnlyTmpfs, Bind };
  // Makes the folder `at` (and, for a bind mount, `source`) when missing.
  MountPoint(Kind kind, std::filesystem::path at, const std::filesystem::path& source = {});
  ~MountPoint();  // unmounts, detaching it if something still holds it
  MountPoint(const MountPoint&) = delete;
  MountPoint& operator=(const MountPoint&) = delete;

  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  std::string error_;
};

// "tmpfs", "read-only tmpfs" or "bind mount", for a test's trace.
const char* kind_name(MountPoint::Kind kind);

}  // namespace velto::test
