#include "sync/state/stored.h"

#include <sys/stat.h>

#include <cerrno>

namespace velto {

Stored unusable(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) != 0 && errno == ENOENT ? Stored::Missing : Stored::Damaged;
}

}  // namespace velto
