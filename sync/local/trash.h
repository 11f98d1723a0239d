#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/error.h"

namespace velto {

// The trash: what a pass or a resolution removes from the local folder, or replaces there,
// goes below the state folder as trash/<time>/<relative path> instead of being unlinked, the
// time in UTC as "2024-05-01T09-30-00.123Z". It gets there by one rename (a file about to be
// replaced: one hard link) on the same file system, never by a copy, and the scan never sees
// it, as it never sees the state folder. What lies on another mount below the local folder
// goes to the trash in that mount's own state folder (work_folder in mounts.h); listing and
// purging take in all of them.

// Where the removals of one pass or resolution go: into the trash, filed under `stamp_ms`,
// or, with `keep` false (trashDays 0), nowhere: they are unlinked.
struct Trash {
  std::filesystem::path local_dir;
  std::int64_t stamp_ms = 0;
  bool keep = true;
};

// <local folder>/.velto-sync/trash, the trash of what lies on the local folder's own mount.
std::filesystem::path trash_dir(const std::filesystem::path& local_dir);

// "2024-05-01T09-30-00.123Z" for a time in milliseconds since 1970, and back; nothing for a
// text of any other form.
std::string trash_stamp(std::int64_t ms);
std::optional<std::int64_t> parse_trash_stamp(std::string_view text);

// Moves the file, link or folder at `path` (relative path `rel`) into the trash, everything
// below a folder with it. Fails, leaving it where it was, when that cannot be done (a full
// disk, no permission): "cannot move {rel} to the trash: {reason}; it stays where it is".
// Without a trash it is removed instead; a missing path is success either way.
[[nodiscard]] Result<void> to_trash(const Trash& trash, const std::filesystem::path& path,
                                    std::string_view rel);
// The same for the entry `name` of the open folder `dir_fd`, shown as `shown` in messages.
[[nodiscard]] Result<void> to_trash_at(const Trash& trash, int dir_fd, const std::string& name,
                                       std::string_view rel, const std::filesystem::path& shown);
// Keeps the file or link at `path` (relative path `rel`) in the trash by a second name, a hard
// link, so that what replaces it next leaves its bytes there. Fails as to_trash does, and then
// nothing may replace the file. Without a trash, or with nothing at `path`, does nothing.
[[nodiscard]] Result<void> keep_in_trash(const Trash& trash, const std::filesystem::path& path,
                                         std::string_view rel);

// One version the trash holds: a file (or link), or, as trashed_versions finds them, a folder.
struct TrashedVersion {
  std::string path;   // its relative path in the local folder
  std::string stamp;  // when it went, as the trash names it
  std::int64_t when_ms = 0;
  std::uint64_t size = 0;  // a folder: the bytes of the files below it
  bool is_dir = false;
  std::filesystem::path where;  // where it lies in the trash
};

// Every file in the trash, newest first, those of one time by path; a folder that went whole
// shows as the files below it.
std::vector<TrashedVersion> list_trash(const std::filesystem::path& local_dir);

// The versions of `rel` (a file, or a folder with what went below it at that time), newest
// first.
std::vector<TrashedVersion> trashed_versions(const std::filesystem::path& local_dir,
                                             std::string_view rel);

// Removes everything that went into the trash `days` days or more before `now_ms`; with 0,
// everything. What the trash did not file under a time of its own stays.
void purge_trash(const std::filesystem::path& local_dir, std::uint64_t days, std::int64_t now_ms);

}  // namespace velto
