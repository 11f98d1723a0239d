#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/error.h"
#include "sync/core/files.h"
#include "sync/core/records.h"
#include "sync/local/trash.h"

namespace velto {

// Every write the engine makes below the local folder goes through here. Nothing here
// follows a symbolic link to write or delete: a link is replaced or removed as a link.

// Prefixes of the temporary files in the state folder: a download on its way, and a copy
// a resolution is putting in place.
inline constexpr std::string_view DOWNLOAD_PREFIX = "download-";
inline constexpr std::string_view COPY_PREFIX = "copy-";

// Fails, with the text of the system's error, when `local_dir` could not be the local folder:
// something other than a folder is at its place or on the way to it, or it is missing and its
// nearest existing folder does not let it be made. Looks only; makes nothing.
[[nodiscard]] Result<void> check_local_folder(const std::filesystem::path& local_dir);

// The number of non-empty "/"-separated segments.
std::size_t depth(std::string_view rel);

// The local path of a relative path: each non-empty segment appended as one component.
// Fails for a segment that could leave the folder ("." or "..", NUL) and for a parent that
// is a symbolic link, so no operation ever reaches outside `local_dir`.
[[nodiscard]] Result<std::filesystem::path> local_path(const std::filesystem::path& local_dir,
                                                       std::string_view rel);

// Creates the folder `rel` below the local folder, and the folders above it, one at a time.
// A link or a file in the way is an error, never something to pass through.
[[nodiscard]] Result<void> make_folders(const std::filesystem::path& local_dir,
                                        std::string_view rel);
// The same for the folders above `rel` only.
[[nodiscard]] Result<void> make_parent_folders(const std::filesystem::path& local_dir,
                                               std::string_view rel);

// A fresh, empty file in the state folder, named `prefix`, six random characters, ".part",
// created with the usual permissions (as masked by the umask), never through a link, and still
// open for writing. Writing through its descriptor rather than opening the file again spares a
// truncation, which on ext4 makes the close flush the file to disk. The descriptor is closed
// when the value goes, and the file removed with it unless it was put in place.
class TempFile {
 public:
  TempFile(std::filesystem::path path, UniqueFd fd);
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Closes the descriptor, failing on a write the system reports only then.
  [[nodiscard]] Result<void> finish();

 private:
  friend Result<void> put_in_place(TempFile temp, const std::filesystem::path& target);
  friend Result<TempFile> open_resumable_file(const std::filesystem::path& path);
  friend Result<LocalEntry> put_download_in_place(TempFile temp,
                                                  const std::filesystem::path& target,
                                                  std::string_view rel, const LocalEntry* seen,
                                                  std::int64_t mtime_s, const Trash& trash);
  std::filesystem::path path_;  // empty once the file is in place
  UniqueFd fd_;
  bool kept_ = false;  // stays when the value goes: a download to go on with later
};
[[nodiscard]] Result<TempFile> open_temp_file(const std::filesystem::path& local_dir,
                                              std::string_view prefix);

// Opens the file at `path` (in the state folder) to write on, created when missing, never
// through a link; only a regular file is taken. Unlike a fresh temporary file it stays when
// the value goes without being put in place: a download cut off there is gone on with later.
[[nodiscard]] Result<TempFile> open_resumable_file(const std::filesystem::path& path);

// Moves a finished temporary file over `target`. The rename replaces a link at `target`
// itself, never what it points to; a file that is replaced keeps its permissions.
[[nodiscard]] Result<void> put_in_place(TempFile temp, const std::filesystem::path& target);

// Puts a finished download at `target` (relative path `rel`), but only while the target is as
// the scan saw it: with `seen` null nothing may be there (nothing is replaced), a file must
// still have the size and time of `seen`, and a folder is never replaced. Otherwise the
// user's version wins and the download is dropped, with an error that says so. A file that is
// replaced is kept in `trash` first; when it cannot be, it is not replaced. The file is dated
// `mtime_s` (whole seconds since 1970) before it goes in place; NO_MTIME, or a file system that
// refuses the time, leaves it dated by its writing. Returns the file as it was put in place, by
// its size and time.
[[nodiscard]] Result<LocalEntry> put_download_in_place(TempFile temp,
                                                       const std::filesystem::path& target,
                                                       std::string_view rel, const LocalEntry* seen,
                                                       std::int64_t mtime_s, const Trash& trash);

// Renames without ever replacing what is at `to`.
[[nodiscard]] Result<void> rename_no_replace(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// Moves the local `from` (with all it holds) to `to`, both relative paths, making the folders
// above `to` first; never over anything at `to`, and a link moves as itself.
[[nodiscard]] Result<void> move_local(const std::filesystem::path& local_dir, std::string_view from,
                                      std::string_view to);

// A source that is fine to send: a regular file, or a link to one (the user's own link, so
// its target is what they keep there). Anything else could block the read or mean nothing.
[[nodiscard]] Result<void> check_sendable(const std::filesystem::path& path);

// Streams the regular file at `from` into a new temporary file of the state folder (prefix
// COPY_PREFIX); a pipe in its place fails instead of blocking.
[[nodiscard]] Result<TempFile> copy_to_temp(const std::filesystem::path& local_dir,
                                            const std::filesystem::path& from);

// True when nothing, not even a dangling link, lies at `path`.
bool is_free(const std::filesystem::path& path);

// Removes the temporary files that a transfer cut off by a killed process left behind.
void drop_leftover_temp_files(const std::filesystem::path& local_dir);

// Removes a file, a link (never its target) or a folder with everything in it; a missing
// path is success.
[[nodiscard]] Result<void> remove_all(const std::filesystem::path& path);

// Carries a deletion made on the server over to `path` (relative path `rel`), except for
// what was never synchronised or changed since `journal`: that stays, with the folders that
// hold it, for a later pass to send back up. Excluded paths stay as well. The files it takes
// go to `trash` (the system's litter is unlinked); one that cannot go there stays, and the
// deletion fails. Returns the first path left in place that is new or changed (excluded ones
// do not count), or nothing when everything synchronised is gone; a missing path is success.
[[nodiscard]] Result<std::optional<std::string>> delete_local(
    const std::filesystem::path& path, const std::string& rel, const Journal& journal,
    const std::vector<std::string>& excludes, const Trash& trash);
}  // namespace velto
