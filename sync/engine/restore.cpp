#include "sync/engine/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "sync/core/files.h"
#include "sync/core/text.h"
#include "sync/local/local_files.h"
#include "sync/local/trash.h"
#include "sync/state/conflicts.h"
#include "sync/state/folder_lock.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// Removes the folders the trash made above a version taken out of it, its time's folder
// included, as long as they are empty.
void tidy_above(const fs::path& taken, const fs::path& trash_root) {
  for (fs::path at = taken.parent_path(); at != trash_root && at.has_relative_path();
       at = at.parent_path()) {
    if (::rmdir(at.c_str()) != 0) return;
  }
}

}  // namespace

Result<Restored> restore_from_trash(const SyncConfig& config, std::string_view rel,
                                    std::optional<std::string_view> at) {
  const fs::path local_dir = config.localDir;
  std::string wanted;
  for (const std::string_view segment : segments_of(rel)) {
    wanted += (wanted.empty() ? "" : "/") + std::string(segment);
  }
  Result<fs::path> target = local_path(local_dir, wanted);
  if (!target) return std::unexpected(target.error());
  const std::string none = "no version of " + quoted(rel) + " in the trash" +
                           (at ? " from " + quoted(*at) : std::string()) +
                           " (see: velto-drive trash)";
  if (wanted.empty()) return fail(none);
  // Without a state folder there is no trash; the lock would make one.
  std::error_code ec;
  if (!fs::is_directory(state_dir(local_dir), ec)) return fail(none);
  // A pass running meanwhile would take the restored file for a change of its own making.
  Result<FolderLock> lock = lock_folder(local_dir);
  if (!lock) return std::unexpected(lock.error());

  const std::vector<TrashedVersion> versions = trashed_versions(local_dir, wanted);
  const TrashedVersion* chosen = nullptr;
  for (const TrashedVersion& version : versions) {
    if (!at || version.stamp.starts_with(*at)) {
      chosen = &version;
      break;
    }
  }
  if (chosen == nullptr) return fail(none);

  Result<void> parents = make_parent_folders(local_dir, wanted);
  if (!parents) return std::unexpected(parents.error());
  std::string placed = wanted;
  fs::path destination = *target;
  for (unsigned counter = 1; !is_free(destination); ++counter) {
    if (counter == 10000) return fail("no free name beside " + quoted(wanted) + " to restore to");
    placed = marked_name(wanted, "restored " + chosen->stamp, counter);
    Result<fs::path> beside = local_path(local_dir, placed);
    if (!beside) return std::unexpected(beside.error());
    destination = *beside;
  }
  Result<void> moved = rename_no_replace(chosen->where, destination);
  if (!moved) return std::unexpected(moved.error());
  tidy_above(chosen->where, trash_dir(local_dir));
  return Restored{placed, chosen->stamp, placed != wanted};
}

}  // namespace velto
