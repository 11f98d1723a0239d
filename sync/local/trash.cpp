#include "sync/local/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "sync/core/files.h"
#include "sync/core/records.h"
#include "sync/core/text.h"
#include "sync/local/local_files.h"
#include "sync/local/mounts.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TRASH_FOLDER = "trash";
constexpr std::int64_t DAY_MS = 24LL * 60 * 60 * 1000;
// Later milliseconds tried when a version of the same path is filed under the same time.
constexpr int STAMP_ATTEMPTS = 1000;
// Only the user may look into the trash: a file from a private folder must stay private.
constexpr mode_t TRASH_FOLDER_MODE = 0700;

// Something of that name is there, or a file stands where a folder of the path should be: a
// later time has room for it.
bool place_taken(int err) { return err == EEXIST || err == ENOTEMPTY || err == ENOTDIR; }

// 0, or the errno of a mkdir that failed for another reason than the folder being there.
int make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), TRASH_FOLDER_MODE) == 0) return 0;
  if (errno != EEXIST) return errno;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// `rel` below `base`, one component per segment; nothing when a segment could leave `base`.
std::optional<fs::path> below(fs::path base, std::string_view rel) {
  for (const std::string_view segment : segments_of(rel)) {
    if (segment == "." || segment == "..") return std::nullopt;
    base /= segment;
  }
  return base;
}

// 0, or the errno of a rename that would have replaced something or could not be made.
int rename_into(int from_dir, const char* from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(from_dir, from, AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::renameat(from_dir, from, AT_FDCWD, to.c_str()) == 0 ? 0 : errno;
}

// Files `rel` away in the trash through `place` (which makes the entry at the path it is
// given, returning 0 or an errno), under the trash's time, or a later millisecond while that
// place is taken.
template <typename Place>
Result<void> file_away(const Trash& trash, std::string_view rel, const Place& place) {
  const auto failed = [&](const fs::path& where, int err) {
    return fail("cannot move " + quoted(rel) + " to the trash: " + io_error(where, err).message +
                "; it stays where it is");
  };
  const std::vector<std::string_view> segments = segments_of(rel);
  if (segments.empty()) return fail("cannot move the local folder itself to the trash");
  // On the mount of the path, which may not be the local folder's: one rename, no copy.
  Result<fs::path> work = work_folder(trash.local_dir, rel);
  if (!work) {
    return fail("cannot move " + quoted(rel) + " to the trash: " + work.error().message +
                "; it stays where it is");
  }
  const fs::path root = *work / TRASH_FOLDER;
  for (const fs::path& folder : {root.parent_path(), root}) {
    if (const int err = make_folder(folder)) return failed(folder, err);
  }
  for (int attempt = 0; attempt < STAMP_ATTEMPTS; ++attempt) {
    fs::path at = root / trash_stamp(trash.stamp_ms + attempt);
    int err = make_folder(at);
    for (std::size_t i = 0; err == 0 && i + 1 < segments.size(); ++i) {
      at /= segments[i];
      err = make_folder(at);
    }
    if (err == 0) {
      at /= segments.back();
      err = place(at);
      if (err == 0) return {};
    }
    if (!place_taken(err)) return failed(at, err);
  }
  return failed(root, EEXIST);
}

// The size of a file, or of every file below a folder, as lstat gives them.
std::uint64_t size_below(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// The folders of the trash that it filed under a time, with that time: in the state folder,
// and in those of the other mounts below the local folder.
std::vector<std::pair<fs::path, std::int64_t>> stamp_folders(const fs::path& local_dir) {
  std::vector<std::pair<fs::path, std::int64_t>> out;
  std::vector<fs::path> roots{trash_dir(local_dir)};
  for (const fs::path& work : other_work_folders(local_dir)) roots.push_back(work / TRASH_FOLDER);
  for (const fs::path& root : roots) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::optional<std::int64_t> when = parse_trash_stamp(it->path().filename().string());
      std::error_code kind;
      if (when && it->symlink_status(kind).type() == fs::file_type::directory) {
        out.emplace_back(it->path(), *when);
      }
    }
  }
  return out;
}

void newest_first(std::vector<TrashedVersion>& versions) {
  std::sort(versions.begin(), versions.end(), [](const TrashedVersion& a, const TrashedVersion& b) {
    if (a.when_ms != b.when_ms) return a.when_ms > b.when_ms;
    return a.path < b.path;
  });
}

}  // namespace

fs::path trash_dir(const fs::path& local_dir) { return state_dir(local_dir) / TRASH_FOLDER; }

std::string trash_stamp(std::int64_t ms) {
  // The time as every record shows it, with "-" for ":", which some file systems refuse.
  std::string stamp = utc_text(ms);
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  return stamp;
}

std::optional<std::int64_t> parse_trash_stamp(std::string_view text) {
  // "YYYY-MM-DDTHH-MM-SS.mmmZ", every digit where the form has one.
  constexpr std::string_view FORM = "0000-00-00T00-00-00.000Z";
  if (text.size() != FORM.size()) return std::nullopt;
  for (std::size_t i = 0; i < FORM.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (FORM[i] == '0' ? !digit : text[i] != FORM[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm parts{};
  parts.tm_year = number(0, 4) - 1900;
  parts.tm_mon = number(5, 2) - 1;
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  const std::tm asked = parts;
  const std::time_t seconds = ::timegm(&parts);
  // A date that does not exist (month 13, February 30) comes back as another one.
  if (parts.tm_year != asked.tm_year || parts.tm_mon != asked.tm_mon ||
      parts.tm_mday != asked.tm_mday || parts.tm_hour != asked.tm_hour ||
      parts.tm_min != asked.tm_min || parts.tm_sec != asked.tm_sec) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(seconds) * 1000 + number(20, 3);
}

Result<void> to_trash(const Trash& trash, const fs::path& path, std::string_view rel) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(path, errno));
  }
  if (!trash.keep) return velto::remove_all(path);
  return file_away(trash, rel,
                   [&](const fs::path& to) { return rename_into(AT_FDCWD, path.c_str(), to); });
}

Result<void> to_trash_at(const Trash& trash, int dir_fd, const std::string& name,
                         std::string_view rel, const fs::path& shown) {
  if (!trash.keep) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(io_error(shown, errno));
    }
    return {};
  }
  return file_away(trash, rel, [&](const fs::path& to) {
    const int err = rename_into(dir_fd, name.c_str(), to);
    // Gone meanwhile: there is nothing left to keep.
    return err == ENOENT ? 0 : err;
  });
}

Result<void> keep_in_trash(const Trash& trash, const fs::path& path, std::string_view rel) {
  if (!trash.keep) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(path, errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(path, EISDIR));
  return file_away(trash, rel, [&](const fs::path& to) {
    // A link is kept as the link: its target is the user's, not ours to keep a name for.
    return ::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), 0) == 0 ? 0 : errno;
  });
}

std::vector<TrashedVersion> list_trash(const fs::path& local_dir) {
  std::vector<TrashedVersion> versions;
  for (const auto& [folder, when] : stamp_folders(local_dir)) {
    const std::string stamp = folder.filename().string();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      versions.push_back(TrashedVersion{it->path().lexically_relative(folder).generic_string(),
                                        stamp, when, static_cast<std::uint64_t>(st.st_size), false,
                                        it->path()});
    }
  }
  newest_first(versions);
  return versions;
}

std::vector<TrashedVersion> trashed_versions(const fs::path& local_dir, std::string_view rel) {
  std::vector<TrashedVersion> versions;
  if (segments_of(rel).empty()) return versions;
  for (const auto& [folder, when] : stamp_folders(local_dir)) {
    const std::optional<fs::path> where = below(folder, rel);
    struct stat st {};
    if (!where || ::lstat(where->c_str(), &st) != 0) continue;
    versions.push_back(TrashedVersion{std::string(rel), folder.filename().string(), when,
                                      size_below(*where), S_ISDIR(st.st_mode), *where});
  }
  newest_first(versions);
  return versions;
}

void purge_trash(const fs::path& local_dir, std::uint64_t days, std::int64_t now_ms) {
  const std::uint64_t max_days = static_cast<std::uint64_t>(INT64_MAX / DAY_MS);
  const std::int64_t kept_ms = static_cast<std::int64_t>(std::min(days, max_days)) * DAY_MS;
  for (const auto& [folder, when] : stamp_folders(local_dir)) {
    if (now_ms - when < kept_ms) continue;
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

}  // namespace velto
