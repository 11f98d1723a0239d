/*
 * Makes a mount in the constructor and detaches it in the destructor. An empty `error_` is what
 * marks success, so a failed mount has to leave a message there, or the destructor would unmount
 * something it never mounted.
 */
#include "tests/support/mount_point.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace velto::test {

namespace fs = std::filesystem;

MountPoint::MountPoint(Kind kind, fs::path at, const fs::path& source) : at_(std::move(at)) {
  std::error_code ec;
  fs::create_directories(at_, ec);
  if (kind == Kind::Bind) fs::create_directories(source, ec);
  const int made = kind == Kind::Bind
                       ? ::mount(source.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr)
                       : ::mount("tmpfs", at_.c_str(), "tmpfs",
                                 kind == Kind::ReadOnlyTmpfs ? MS_RDONLY : 0, "size=16m,mode=0755");
  // The folder creation's `ec` is not looked at: where a folder could not be made, the mount on it
  // fails and is reported here.
  if (made != 0) {
    error_ = std::string("cannot mount a ") + kind_name(kind) + " at " + at_.string() + ": " +
             std::strerror(errno) + " (mounting needs root)";
  }
}

MountPoint::~MountPoint() {
  if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}

const char* kind_name(MountPoint::Kind kind) {
  switch (kind) {
    case MountPoint::Kind::Tmpfs:
      return "tmpfs";
    case MountPoint::Kind::ReadOnlyTmpfs:
      return "read-only tmpfs";
    case MountPoint::Kind::Bind:
      return "bind mount";
  }
  return "mount";
}

}  // namespace velto::test
