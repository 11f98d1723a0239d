#include "sync/local/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/core/files.h"
#include "sync/core/names.h"

namespace velto {

namespace fs = std::filesystem;

bool is_junk_name(std::string_view name) { return name == ".DS_Store" || name == "Thumbs.db"; }

bool is_skipped_name(std::string_view name) { return name == STATE_DIR || is_junk_name(name); }

std::optional<LocalEntry> look_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const LocalId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (S_ISDIR(st.st_mode)) return LocalEntry{0, 0, true, id};
  return LocalEntry{static_cast<std::uint64_t>(st.st_size),
                    to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), false, id};
}

namespace {

// --- Folder listing -------------------------------------------------------------------
// The one platform-specific piece of the scan: a listing yields each entry's name, kind and,
// for a non-folder, its own size and time, with at most one metadata call per entry and no
// file opened.

struct Listed {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  LocalId id{};  // of a folder, given by its own listing
};

LocalId id_of(const struct stat& st) {
  return LocalId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Lists one folder, and tells in `self` which folder it listed; nothing when it cannot be
// opened or read to the end (`error` then holds the errno value). A folder that is gone, or
// was replaced by a file, lists as empty. `follow` opens the folder through a link; below the
// top the scan never follows one, even if a folder is swapped for a link between its parent's
// listing and its own.
std::optional<std::vector<Listed>> list_folder(const std::string& path, bool follow, int& error,
                                               LocalId& self) {
  std::vector<Listed> out;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    error = errno;
    return std::nullopt;
  }
  // The folder that was opened, whatever its name meant a moment before.
  struct stat own {};
  if (::fstat(fd, &own) == 0) self = id_of(own);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    error = errno;
    ::close(fd);
    return std::nullopt;
  }
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      // A listing cut short would read as deletions of what it failed to deliver.
      if (errno != 0) {
        error = errno;
        ::closedir(dir);
        return std::nullopt;
      }
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    Listed entry;
    entry.name = name;
    if (item->d_type == DT_DIR) {
      entry.is_dir = true;  // A folder's size and time are not used.
    } else if (item->d_type == DT_LNK) {
      entry.is_link = true;
    } else {
      struct stat st {};
      // Gone since the listing was read: passed over like any entry that cannot be read.
      if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.is_link = S_ISLNK(st.st_mode);
      if (!entry.is_dir && !entry.is_link) {
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.mtime_ms = to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        entry.id = id_of(st);
      }
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

// The walk below `dir`; folders that cannot be listed go to `unreadable`, and links to
// `links`, when they are given. Without `deep`, only the entries directly inside `dir`, each
// folder among them with its LocalId, which its own listing would otherwise give.
void walk_folders(const fs::path& dir, const std::string& prefix, LocalTree& tree,
                  std::vector<UnreadableFolder>* unreadable, std::vector<std::string>* links,
                  bool deep = true) {
  struct Pending {
    std::string disk;  // the folder's path on disk
    std::string key;   // its relative path, the prefix of its children
    bool follow = false;
  };
  // Folders still to be listed. An explicit stack instead of recursion: a deep tree costs
  // heap, not native stack.
  std::vector<Pending> pending;
  // Only the local folder itself may be a link: below it the scan never follows one.
  pending.push_back({dir.string(), prefix, prefix.empty()});
  while (!pending.empty()) {
    Pending folder = std::move(pending.back());
    pending.pop_back();
    int error = 0;
    LocalId self;
    std::optional<std::vector<Listed>> listed =
        list_folder(folder.disk, folder.follow, error, self);
    if (!listed) {
      if (unreadable) unreadable->push_back({folder.key, system_message(error)});
      continue;
    }
    if (!folder.key.empty()) {
      if (const auto own = tree.find(folder.key); own != tree.end()) own->second.id = self;
    }
    for (Listed& item : *listed) {
      if (is_skipped_name(item.name)) continue;
      // Sized once: the key is kept for as long as the tree.
      std::string key;
      key.reserve(folder.key.size() + 1 + item.name.size());
      if (!folder.key.empty()) (key += folder.key) += '/';
      key += item.name;
      if (const std::optional<std::string_view> why = unsyncable_name(item.name)) {
        warn_unsyncable(key, "in the local folder", *why);
        continue;
      }
      if (item.is_link) {
        // Followed, a link would send what lies elsewhere (a key, a home folder) to the
        // server; taken as a file, it could be replaced or deleted for the server's file.
        warn_symlink(key);
        if (links) links->push_back(std::move(key));
        continue;
      }
      if (item.is_dir) {
        std::string disk = folder.disk;
        if (disk.empty() || disk.back() != '/') disk += '/';
        disk += item.name;
        if (!deep) {
          const std::optional<LocalEntry> folder_now = look_at(disk);
          if (folder_now && folder_now->is_dir) tree.insert_or_assign(key, *folder_now);
          continue;
        }
        tree.insert_or_assign(key, LocalEntry{0, 0, true});
        pending.push_back({std::move(disk), std::move(key), false});
      } else {
        tree.insert_or_assign(std::move(key), LocalEntry{item.size, item.mtime_ms, false, item.id});
      }
    }
  }
}

}  // namespace

LocalScan scan_local_tree(const fs::path& local_dir) {
  LocalScan scan;
  struct stat st {};
  if (::stat(local_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) scan.unreadable.push_back({"", system_message(errno)});
    return scan;
  }
  if (!S_ISDIR(st.st_mode)) {
    scan.unreadable.push_back({"", system_message(ENOTDIR)});
    return scan;
  }
  walk_folders(local_dir, "", scan.tree, &scan.unreadable, &scan.links);
  return scan;
}

LocalTree list_local_tree(const fs::path& local_dir) {
  LocalTree tree;
  struct stat st {};
  if (::stat(local_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    walk(local_dir, "", tree);
  }
  return tree;
}

void walk(const fs::path& dir, const std::string& prefix, LocalTree& tree) {
  walk_folders(dir, prefix, tree, nullptr, nullptr);
}

void scan_below(const fs::path& local_dir, const std::string& rel, bool deep, LocalScan& into) {
  walk_folders(rel.empty() ? local_dir : local_dir / rel, rel, into.tree, &into.unreadable,
               &into.links, deep);
}
namespace {

template <typename Map>
void drop_links_from(Map& map, const std::vector<std::string>& links) {
  if (links.empty()) return;
  const std::unordered_set<std::string_view> at(links.begin(), links.end());
  // A path goes when it, or one of the folders above it, is a link.
  erase_if(map, [&](const auto& item) {
    std::string_view path = item.first;
    for (;;) {
      if (at.contains(path)) return true;
      const std::size_t slash = path.rfind('/');
      if (slash == std::string_view::npos) return false;
      path = path.substr(0, slash);
    }
  });
}

}  // namespace

void drop_links(RemoteTree& tree, const std::vector<std::string>& links) {
  drop_links_from(tree, links);
}
void drop_links(Journal& journal, const std::vector<std::string>& links) {
  drop_links_from(journal, links);
}

bool below_unreadable(std::string_view path, const std::vector<UnreadableFolder>& folders) {
  for (const UnreadableFolder& folder : folders) {
    if (folder.path.empty()) return true;
    if (path.size() > folder.path.size() && path.starts_with(folder.path) &&
        path[folder.path.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace velto
