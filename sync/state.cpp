#include "sync/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace velto {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view JOURNAL_FILE = "journal.json";
constexpr std::string_view PAIRING_FILE = "pairing.json";
// Readable by anyone who can read the folder, like any other file the user keeps there.
constexpr fs::perms STATE_FILE_MODE =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

using Members = std::vector<std::pair<const std::string, ordered_json>>;

// The ordered map behind an object is a vector; appending to it directly skips the linear
// search for an existing key, which would make a large journal quadratic to build.
Members& members_of(ordered_json& object) {
  return static_cast<Members&>(object.get_ref<ordered_json::object_t&>());
}

std::optional<Pairing> pairing_from_json(const ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  Pairing pairing;
  bool seen_url = false, seen_email = false, seen_base = false;
  for (const auto& [key, item] : value.items()) {
    std::string* field = nullptr;
    bool* seen = nullptr;
    if (key == "serverUrl") {
      field = &pairing.serverUrl;
      seen = &seen_url;
    } else if (key == "email") {
      field = &pairing.email;
      seen = &seen_email;
    } else if (key == "remoteBase") {
      field = &pairing.remoteBase;
      seen = &seen_base;
    } else {
      continue;
    }
    if (*seen || !item.is_string()) return std::nullopt;
    *seen = true;
    *field = item.get<std::string>();
  }
  if (!seen_url || !seen_email || !seen_base) return std::nullopt;
  return pairing;
}

// --- Folder listing -------------------------------------------------------------------
// The one platform-specific piece of the scan: a listing yields each entry's name, kind and,
// for a non-folder, its own size and time, with at most one metadata call per entry and no
// file opened.

struct Listed {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

// Lists one folder; nothing when it cannot be opened or read to the end (`error` then holds
// the errno value). A folder that is gone, or was replaced by a file, lists as empty. `follow`
// opens the folder through a link; below the top the scan never follows one, even if a folder
// is swapped for a link between its parent's listing and its own.
std::optional<std::vector<Listed>> list_folder(const std::string& path, bool follow, int& error) {
  std::vector<Listed> out;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    error = errno;
    return std::nullopt;
  }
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
    } else {
      struct stat st {};
      // Gone since the listing was read: passed over like any entry that cannot be read.
      if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entry.is_dir = S_ISDIR(st.st_mode);
      if (!entry.is_dir) {
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.mtime_ms = to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      }
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

bool is_skipped_name(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name == STATE_DIR;
}

fs::path state_dir(const fs::path& local_dir) { return local_dir / STATE_DIR; }

Journal load_journal(const fs::path& local_dir) {
  Result<std::string> text = read_file(state_dir(local_dir) / JOURNAL_FILE);
  if (!text) return {};
  Result<ordered_json> doc = parse_json_strict(*text);
  if (!doc || !doc->is_object()) return {};
  Journal journal;
  for (const auto& [path, item] : doc->items()) {
    Result<JournalEntry> entry = journal_entry_from_json(item);
    // The file is used whole or not at all.
    if (!entry) return {};
    journal.insert_or_assign(path, std::move(*entry));
  }
  return journal;
}

Result<void> save_journal(const fs::path& local_dir, const Journal& journal) {
  ordered_json doc = ordered_json::object();
  Members& members = members_of(doc);
  members.reserve(journal.size());
  for (const auto& [path, entry] : journal) {
    members.emplace_back(path, ordered_json(entry));
  }
  // A journal cut short would make every file a conflict at the next pass, so it is never
  // written in place.
  return write_file_atomically(state_dir(local_dir) / JOURNAL_FILE, dump_json(doc),
                               STATE_FILE_MODE);
}

std::optional<Pairing> load_pairing(const fs::path& local_dir) {
  Result<std::string> text = read_file(state_dir(local_dir) / PAIRING_FILE);
  if (!text) return std::nullopt;
  Result<ordered_json> doc = parse_json_strict(*text);
  if (!doc) return std::nullopt;
  return pairing_from_json(*doc);
}

Result<void> save_pairing(const fs::path& local_dir, const Pairing& pairing) {
  ordered_json doc = ordered_json::object();
  Members& members = members_of(doc);
  members.emplace_back("serverUrl", pairing.serverUrl);
  members.emplace_back("email", pairing.email);
  members.emplace_back("remoteBase", pairing.remoteBase);
  return write_file_atomically(state_dir(local_dir) / PAIRING_FILE, dump_json(doc),
                               STATE_FILE_MODE);
}

namespace {

// The walk below `dir`; folders that cannot be listed go to `unreadable` when it is given.
void walk_folders(const fs::path& dir, const std::string& prefix, LocalTree& tree,
                  std::vector<UnreadableFolder>* unreadable) {
  struct Pending {
    std::string disk;  // the folder's path on disk
    std::string key;   // its relative path, the prefix of its children
    bool follow = false;
  };
  // Folders still to be listed. An explicit stack instead of recursion: a deep tree costs
  // heap, not native stack.
  std::vector<Pending> pending;
  pending.push_back({dir.string(), prefix, true});
  while (!pending.empty()) {
    Pending folder = std::move(pending.back());
    pending.pop_back();
    int error = 0;
    std::optional<std::vector<Listed>> listed = list_folder(folder.disk, folder.follow, error);
    if (!listed) {
      if (unreadable) unreadable->push_back({folder.key, system_message(error)});
      continue;
    }
    for (Listed& item : *listed) {
      if (!is_valid_utf8(item.name) || is_skipped_name(item.name)) continue;
      std::string key = folder.key.empty() ? item.name : folder.key + "/" + item.name;
      if (item.is_dir) {
        std::string disk = folder.disk;
        if (disk.empty() || disk.back() != '/') disk += '/';
        disk += item.name;
        tree.insert_or_assign(key, LocalEntry{key, 0, 0, true});
        pending.push_back({std::move(disk), std::move(key), false});
      } else {
        LocalEntry entry{key, item.size, item.mtime_ms, false};
        tree.insert_or_assign(std::move(key), std::move(entry));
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
  walk_folders(local_dir, "", scan.tree, &scan.unreadable);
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
  walk_folders(dir, prefix, tree, nullptr);
}

}  // namespace velto
