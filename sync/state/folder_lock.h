#pragma once

#include <filesystem>
#include <utility>

#include "sync/core/error.h"
#include "sync/core/files.h"

namespace velto {

// An exclusive hold on one local folder, so that two processes never synchronise it at the
// same time. The kernel releases it when the process ends, however it ends, so a crashed
// pass never leaves the folder locked.
class FolderLock {
 public:
  // True when taking this lock made the state folder: no process held the folder before.
  bool made_state_folder() const { return made_state_folder_; }

 private:
  friend Result<FolderLock> lock_folder(const std::filesystem::path& local_dir);
  FolderLock(UniqueFd fd, bool made_state_folder)
      : fd_(std::move(fd)), made_state_folder_(made_state_folder) {}
  UniqueFd fd_;
  bool made_state_folder_ = false;
};

// Takes the hold through the file "lock" of the state folder (created, with the state
// folder, when missing), without waiting: when another process holds it, fails at once
// with a message that names the folder.
[[nodiscard]] Result<FolderLock> lock_folder(const std::filesystem::path& local_dir);

}  // namespace velto
