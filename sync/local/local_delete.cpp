#include "sync/local/local_delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "sync/core/files.h"
#include "sync/local/filter.h"
#include "sync/local/scan.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

std::int64_t mtime_of(const struct stat& st) {
  return to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// True when a local file still looks as the journal last saw it.
bool matches_journal(const Journal& journal, const std::string& rel, const struct stat& st) {
  const auto at = journal.find(rel);
  return at != journal.end() && at->second.type == NodeType::File &&
         static_cast<std::uint64_t>(at->second.size) == static_cast<std::uint64_t>(st.st_size) &&
         at->second.localMtime == mtime_of(st);
}

// What pruning left behind.
struct Pruned {
  bool emptied = true;                  // nothing is left in the folder
  std::optional<std::string> unsynced;  // the first path left that is new or changed here
};

// Removes below the open folder `dir_fd` (relative path `rel`, shown as `where`) every file
// that the journal records unchanged and every folder that is left empty and was journalled.
// Anything new or changed since the journal stays, with the folders that hold it; an
// excluded path stays too, but is no news to anyone, and so does a link.
Result<Pruned> prune_synced(int dir_fd, const std::string& rel, const fs::path& where,
                            const Journal& journal, const std::vector<std::string>& excludes,
                            const Trash& trash) {
  std::vector<std::string> names;
  {
    const int listing_fd = ::dup(dir_fd);
    DIR* dir = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (dir == nullptr) {
      const int err = errno;
      if (listing_fd >= 0) ::close(listing_fd);
      return std::unexpected(io_error(where, err));
    }
    while (const dirent* item = ::readdir(dir)) {
      const std::string_view name = item->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  // In name order, so the path a message names does not depend on the file system.
  std::sort(names.begin(), names.end());
  Pruned out;
  const auto keep = [&](const std::string& child) {
    out.emptied = false;
    if (!out.unsynced && !is_excluded(child, excludes)) out.unsynced = child;
  };
  for (const std::string& name : names) {
    const std::string child = rel + "/" + name;
    const fs::path child_where = where / name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(io_error(child_where, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      const UniqueFd sub(
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return std::unexpected(io_error(child_where, errno));
      Result<Pruned> inner = prune_synced(sub.get(), child, child_where, journal, excludes, trash);
      if (!inner) return inner;
      if (!out.unsynced) out.unsynced = inner->unsynced;
      const auto known = journal.find(child);
      // A folder the journal does not know was made here; it stays, even when empty.
      if (inner->emptied && known != journal.end() && known->second.type == NodeType::Dir) {
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          return std::unexpected(io_error(child_where, errno));
        }
      } else {
        keep(child);
      }
      continue;
    }
    // A link was never synchronised, whatever an older journal says: it stays, and so does
    // the folder that holds it, but like an excluded path it is no news to send back up, and
    // the deletion is done.
    if (S_ISLNK(st.st_mode)) {
      out.emptied = false;
      continue;
    }
    // The names the scan never reports are the system's own litter, not the user's data.
    if (is_junk_name(name)) {
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(io_error(child_where, errno));
      }
      continue;
    }
    if (!matches_journal(journal, child, st)) {
      keep(child);
      continue;
    }
    Result<void> trashed = to_trash_at(trash, dir_fd, name, child, child_where);
    if (!trashed) return std::unexpected(trashed.error());
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> delete_local(const fs::path& path, const std::string& rel,
                                                const Journal& journal,
                                                const std::vector<std::string>& excludes,
                                                const Trash& trash) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(io_error(path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(io_error(path, errno));
    Result<Pruned> pruned = prune_synced(fd.get(), rel, path, journal, excludes, trash);
    if (!pruned) return std::unexpected(pruned.error());
    if (pruned->emptied && ::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(io_error(path, errno));
    }
    return pruned->unsynced;
  }
  // Edited since the plan was made: new data, not a deletion to carry over. A link is never
  // the journal's.
  if (S_ISLNK(st.st_mode) || !matches_journal(journal, rel, st)) return rel;
  Result<void> removed = to_trash(trash, path, rel);
  if (!removed) return std::unexpected(removed.error());
  return std::nullopt;
}

}  // namespace velto
