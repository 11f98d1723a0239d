#pragma once

#include <filesystem>

#include "sync/error.h"

namespace velto {

// An exclusive hold on one local folder, so that two processes never synchronise it at the
// same time. The kernel releases it when the process ends, however it ends, so a crashed
// pass never leaves the folder locked.
class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend Result<FolderLock> lock_folder(const std::filesystem::path& local_dir);
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the hold through the file "lock" of the state folder (created, with the state
// folder, when missing), without waiting: when another process holds it, fails at once
// with a message that names the folder.
[[nodiscard]] Result<FolderLock> lock_folder(const std::filesystem::path& local_dir);

}  // namespace velto
