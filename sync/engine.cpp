#include "sync/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/filter.h"
#include "sync/state.h"
#include "sync/webdav.h"

namespace velto {

// --- Planning: labels, tag comparison and the three-way reconciliation -------------------

std::string_view label(OpKind kind) {
  switch (kind) {
    case OpKind::mkdirLocal:
      return "mkdirLocal";
    case OpKind::mkdirRemote:
      return "mkdirRemote";
    case OpKind::download:
      return "download";
    case OpKind::upload:
      return "upload";
    case OpKind::deleteLocal:
      return "deleteLocal";
    case OpKind::deleteRemote:
      return "deleteRemote";
    case OpKind::conflict:
      return "conflict";
  }
  return "unknown";
}

namespace {

// The opaque part of a tag. A server marks a tag weak ("W/") while a file's last change lies
// within the current second and strong later, for the same content; a listing may also have
// lost the closing quote of a weak tag. None of that is a change of content.
std::string_view etag_core(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.starts_with('"')) tag.remove_prefix(1);
  if (tag.ends_with('"')) tag.remove_suffix(1);
  return tag;
}

// The map's entries in byte order of their keys, as pointers into the map.
template <typename Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(map.size());
  for (const auto& item : map) out.push_back(&item);
  std::sort(out.begin(), out.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace

bool same_etag(std::string_view a, std::string_view b) { return etag_core(a) == etag_core(b); }

std::vector<Op> reconcile(const RemoteTree& server, const LocalTree& local,
                          const Journal& journal) {
  // The three inputs in byte order, merged: every path is met once, in order, with its entry
  // on each side at hand, so the plan never depends on the hash maps' own order.
  const auto server_sorted = sorted_entries(server);
  const auto local_sorted = sorted_entries(local);
  auto r_at = server_sorted.begin();
  auto l_at = local_sorted.begin();
  auto j_at = journal.begin();

  std::vector<Op> plan;
  for (;;) {
    const std::string* path = nullptr;
    if (r_at != server_sorted.end()) path = &(*r_at)->first;
    if (l_at != local_sorted.end() && (!path || (*l_at)->first < *path)) path = &(*l_at)->first;
    if (j_at != journal.end() && (!path || j_at->first < *path)) path = &j_at->first;
    if (!path) break;

    const RemoteEntry* r = nullptr;
    const LocalEntry* l = nullptr;
    const JournalEntry* j = nullptr;
    if (r_at != server_sorted.end() && (*r_at)->first == *path) r = &(*r_at++)->second;
    if (l_at != local_sorted.end() && (*l_at)->first == *path) l = &(*l_at++)->second;
    if (j_at != journal.end() && j_at->first == *path) j = &(j_at++)->second;

    // The unsigned local size is compared bit for bit with the signed journal value.
    const bool local_unchanged =
        j && l && l->size == static_cast<std::uint64_t>(j->size) && l->mtime_ms == j->localMtime;
    const bool server_unchanged = j && r && same_etag(r->etag, j->etag);

    std::optional<OpKind> kind;
    if (!r && !l) {
      // Gone from both sides: nothing to carry; the rebuilt journal forgets it.
    } else if (!r) {
      if (l->is_dir) {
        kind = j ? OpKind::deleteLocal : OpKind::mkdirRemote;
      } else {
        // A changed file wins over its deletion on the server and goes back up.
        kind = j && local_unchanged ? OpKind::deleteLocal : OpKind::upload;
      }
    } else if (!l) {
      if (r->is_dir) {
        kind = j ? OpKind::deleteRemote : OpKind::mkdirLocal;
      } else {
        kind = j && server_unchanged ? OpKind::deleteRemote : OpKind::download;
      }
    } else if (r->is_dir && l->is_dir) {
      // Two folders agree; their contents are decided path by path.
    } else if (r->is_dir != l->is_dir) {
      kind = OpKind::conflict;
    } else if (!j) {
      // Content is never compared, so two files with no common history are a conflict.
      kind = OpKind::conflict;
    } else if (!local_unchanged && !server_unchanged) {
      kind = OpKind::conflict;
    } else if (!server_unchanged) {
      kind = OpKind::download;
    } else if (!local_unchanged) {
      kind = OpKind::upload;
    }
    if (kind) plan.push_back(Op{*path, *kind});
  }
  return plan;
}

// --- End of planning ----------------------------------------------------------------------

// --- Applying operations -----------------------------------------------------------------

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PENDING_FILE = "journal.pending";
constexpr std::string_view DOWNLOAD_PREFIX = "download-";
constexpr std::string_view COPY_PREFIX = "copy-";
constexpr std::string_view PART_SUFFIX = ".part";
constexpr std::size_t COPY_BUFFER = 1 << 16;

// The non-empty "/"-separated pieces of a relative path.
std::vector<std::string_view> segments_of(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (end > start) out.push_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Error io_error(const fs::path& path, int errno_value) {
  return Error{path.string() + ": " + system_message(errno_value)};
}

Result<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error(path, errno));
  return st;
}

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

// Creates the folders of `rel` below the local folder one at a time, first `count` pieces.
// A link or a file in the way is an error, never something to pass through.
Result<void> make_folders(const fs::path& local_dir, std::string_view rel, std::size_t count) {
  const std::vector<std::string_view> segments = segments_of(rel);
  fs::path at = local_dir;
  for (std::size_t i = 0; i < count && i < segments.size(); ++i) {
    at /= segments[i];
    if (::mkdir(at.c_str(), 0777) == 0) continue;
    if (errno != EEXIST) return std::unexpected(io_error(at, errno));
    Result<struct stat> st = lstat_of(at);
    if (!st) return std::unexpected(st.error());
    if (S_ISLNK(st->st_mode)) return fail(at.string() + ": is a symbolic link, not a folder");
    if (!S_ISDIR(st->st_mode)) return std::unexpected(io_error(at, ENOTDIR));
  }
  return {};
}

Result<void> make_parent_folders(const fs::path& local_dir, std::string_view rel) {
  const std::size_t n = segments_of(rel).size();
  return make_folders(local_dir, rel, n == 0 ? 0 : n - 1);
}

// A fresh, empty file in the state folder, named `prefix`, six random characters, ".part".
// Created with the usual permissions (as masked by the umask), never through a link.
Result<fs::path> make_temp_file(const fs::path& local_dir, std::string_view prefix) {
  const fs::path folder = state_dir(local_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  static constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += LETTERS[random() % LETTERS.size()];
    name += PART_SUFFIX;
    const fs::path path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return std::unexpected(io_error(path, errno));
  }
  return std::unexpected(io_error(folder, EEXIST));
}

// Moves a finished temporary file over `target`. The rename replaces a link at `target`
// itself, never what it points to; a file that is replaced keeps its permissions.
Result<void> put_in_place(const fs::path& temp, const fs::path& target) {
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ::chmod(temp.c_str(), old.st_mode & 0777);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(io_error(target, err));
  }
  return {};
}

// Renames without ever replacing what is at `to`.
Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(io_error(to, errno));
#endif
  // Without kernel support the check and the rename are two steps.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(io_error(to, EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error(to, errno));
  return {};
}

// A source that is fine to send: a regular file, or a link to one (the user's own link, so
// its target is what they keep there). Anything else could block the read or mean nothing.
Result<void> check_sendable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error(path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + ": not a regular file");
  return {};
}

// --- The pending file: agreements of the running pass, one JSON line each ---------------

fs::path pending_path(const fs::path& local_dir) { return state_dir(local_dir) / PENDING_FILE; }

// A plain append is enough: it has to outlive a killed process, not a lost machine. A failure
// only weakens that, so it does not stop the operation.
void append_pending_line(const fs::path& local_dir, const nlohmann::ordered_json& line) {
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::error_code ec;
  fs::create_directories(state_dir(local_dir), ec);
  const int fd = ::open(pending_path(local_dir).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, text.data(), text.size());
  static_cast<void>(written);
  ::close(fd);
}

// Appends one agreement; an erasure when `entry` is empty.
void append_pending(const fs::path& local_dir, const std::string& path,
                    const std::optional<JournalEntry>& entry) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["path"] = path;
  if (entry) {
    nlohmann::ordered_json value;
    to_json(value, *entry);
    line["entry"] = std::move(value);
  } else {
    line["entry"] = nullptr;
  }
  append_pending_line(local_dir, line);
}

// Appends a conflict whose copy now exists. Rewriting the register for each conflict would
// make a pass with many conflicts quadratic; the line is cheap and survives a killed pass.
void append_pending_conflict(const fs::path& local_dir, const Conflict& conflict) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["path"] = conflict.path;
  record["conflictCopy"] = conflict.conflictCopy;
  record["detectedMs"] = conflict.detectedMs;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["conflict"] = std::move(record);
  append_pending_line(local_dir, line);
}

// The complete lines of the pending file that parse as JSON objects, in order; `used` is
// where the complete lines end (a line without its newline was cut off by a killed process).
std::vector<nlohmann::ordered_json> pending_lines(const std::string& text, std::size_t& used) {
  std::vector<nlohmann::ordered_json> lines;
  used = 0;
  while (used < text.size()) {
    const std::size_t end = text.find('\n', used);
    if (end == std::string::npos) break;
    Result<nlohmann::ordered_json> doc =
        parse_json_strict(std::string_view(text).substr(used, end - used));
    used = end + 1;
    if (doc && doc->is_object()) lines.push_back(std::move(*doc));
  }
  return lines;
}

// Registers the conflicts that a cut-off pass wrote ahead, so no copy stays unlisted.
void recover_pending_conflicts(const fs::path& local_dir) {
  Result<std::string> text = read_file(pending_path(local_dir));
  if (!text) return;
  std::size_t used = 0;
  std::vector<Conflict> found;
  for (const nlohmann::ordered_json& line : pending_lines(*text, used)) {
    if (!line.contains("conflict")) continue;
    const nlohmann::ordered_json& c = line["conflict"];
    if (!c.is_object() || !c.contains("path") || !c["path"].is_string() ||
        !c.contains("conflictCopy") || !c["conflictCopy"].is_string() ||
        !c.contains("detectedMs")) {
      continue;
    }
    const std::optional<std::int64_t> detected = json_int64(c["detectedMs"]);
    if (!detected) continue;
    found.push_back(Conflict{c["path"].get<std::string>(), c["conflictCopy"].get<std::string>(),
                             *detected});
  }
  static_cast<void>(record_conflicts(local_dir, found));
}

void drop_pending(const fs::path& local_dir) { ::unlink(pending_path(local_dir).c_str()); }

// Temporary files of a transfer cut off by a killed process.
void drop_leftover_temp_files(const fs::path& local_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(state_dir(local_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if ((name.starts_with(DOWNLOAD_PREFIX) || name.starts_with(COPY_PREFIX)) &&
        name.ends_with(PART_SUFFIX)) {
      ::unlink(it->path().c_str());
    }
  }
}

void apply_agreement(Journal& journal, const std::string& path, const Agreement& agreement,
                     const RemoteTree* server) {
  if (!agreement.entry) {
    journal.erase(path);
    return;
  }
  JournalEntry entry = *agreement.entry;
  if (agreement.etag_from_listing && server != nullptr) {
    const auto at = server->find(path);
    entry.etag = at != server->end() && !at->second.is_dir ? at->second.etag : std::string();
  }
  journal.insert_or_assign(path, std::move(entry));
}

std::string utc_stamp() {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &parts);
  return std::string(text, n);
}

// The conflict name of `rel` with the given stamp; a counter above 1 goes inside the
// parentheses, after the stamp.
std::string conflict_name_with(std::string_view rel, const std::string& stamp, unsigned counter) {
  const std::size_t slash = rel.rfind('/');
  const std::size_t final_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = rel.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot >= final_start;
  const std::string_view stem = has_ext ? rel.substr(0, dot) : rel;
  const std::string_view ext = has_ext ? rel.substr(dot) : std::string_view();
  std::string out(stem);
  out += " (conflict ";
  out += stamp;
  if (counter > 1) {
    out += ' ';
    out += std::to_string(counter);
  }
  out += ")";
  out += ext;
  return out;
}

// --- Keeping what was never synchronised ------------------------------------------------

bool is_junk_name(std::string_view name) { return name == ".DS_Store" || name == "Thumbs.db"; }

// Removes below the open folder `dir_fd` (relative path `rel`, shown as `where`) every file
// that the journal records unchanged and every folder that is left empty and was journalled.
// Anything new or changed since the journal stays, with the folders that hold it. Returns
// whether the folder is empty now. Links are removed as links, never followed.
Result<bool> prune_synced(int dir_fd, const std::string& rel, const fs::path& where,
                          const Journal& journal) {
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
  bool emptied = true;
  for (const std::string& name : names) {
    const std::string child = rel + "/" + name;
    const fs::path child_where = where / name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(io_error(child_where, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub =
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return std::unexpected(io_error(child_where, errno));
      Result<bool> inner = prune_synced(sub, child, child_where, journal);
      ::close(sub);
      if (!inner) return inner;
      const auto known = journal.find(child);
      // A folder the journal does not know was made here; it stays, even when empty.
      if (*inner && known != journal.end() && known->second.type == NodeType::Dir) {
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          return std::unexpected(io_error(child_where, errno));
        }
      } else {
        emptied = false;
      }
      continue;
    }
    // The names the scan never reports are the system's own litter, not the user's data.
    if (!is_junk_name(name) && !matches_journal(journal, child, st)) {
      emptied = false;
      continue;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(io_error(child_where, errno));
    }
  }
  return emptied;
}

// deleteLocal: what the server deleted goes locally too, except for what was never
// synchronised or changed since: that stays, for a later pass to send back up.
Result<void> delete_local(const fs::path& path, const std::string& rel, const Journal& journal) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(path, errno));
    Result<bool> emptied = prune_synced(fd, rel, path, journal);
    ::close(fd);
    if (!emptied) return std::unexpected(emptied.error());
    if (*emptied && ::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(io_error(path, errno));
    }
    return {};
  }
  // Edited since the plan was made: new data, not a deletion to carry over.
  if (!matches_journal(journal, rel, st)) return {};
  return velto::remove_all(path);
}

// --- One pass of operations --------------------------------------------------------------

std::uint8_t kind_rank(OpKind kind) {
  switch (kind) {
    case OpKind::mkdirLocal:
    case OpKind::mkdirRemote:
      return 0;
    case OpKind::download:
    case OpKind::upload:
      return 1;
    default:
      return 2;
  }
}

bool is_deletion(OpKind kind) {
  return kind == OpKind::deleteLocal || kind == OpKind::deleteRemote;
}

// Sends a local file; the agreement holds the file as it was when opened, so an edit made
// while it was sent still counts as a change.
Result<Agreement> send_file(WebDavClient& client, const std::string& rel, const fs::path& source) {
  Result<void> sendable = check_sendable(source);
  if (!sendable) return std::unexpected(sendable.error());
  // A link is sent as its target's content but compared by the link's own size and time, as
  // the scan sees it.
  struct stat link {};
  const bool is_link = ::lstat(source.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  Result<UploadReceipt> sent = client.upload(rel, source, guess_type(rel));
  if (!sent) return std::unexpected(sent.error());
  Agreement agreement;
  agreement.entry = JournalEntry{NodeType::File, sent->etag, static_cast<std::int64_t>(sent->size),
                                 sent->mtime_ms};
  if (is_link) {
    agreement.entry->size = static_cast<std::int64_t>(link.st_size);
    agreement.entry->localMtime = mtime_of(link);
  }
  agreement.etag_from_listing = sent->etag.empty();
  return agreement;
}

class Applier {
 public:
  Applier(WebDavClient& client, const fs::path& local_dir, const Reporter& reporter,
          const PlanBasis& basis, Agreements& agreements)
      : client_(client),
        local_dir_(local_dir),
        reporter_(reporter),
        basis_(basis),
        agreements_(agreements) {}

  void run(const Op& op) {
    reporter_.op(std::string(label(op.kind)), op.path);
    Result<void> done = carry_out(op);
    if (done) {
      counter(op.kind) += 1;
      summary_.activity.push_back(ActivityEntry::make(now_, std::string(label(op.kind)), op.path));
      return;
    }
    summary_.errors += 1;
    const std::string message =
        std::string(label(op.kind)) + " " + op.path + ": " + done.error().message;
    reporter_.op("error", message);
    summary_.activity.push_back(ActivityEntry::with_detail(now_, "error", message));
  }

  SyncSummary take() { return std::move(summary_); }

 private:
  std::uint32_t& counter(OpKind kind) {
    switch (kind) {
      case OpKind::mkdirLocal:
        return summary_.local_dirs;
      case OpKind::mkdirRemote:
        return summary_.remote_dirs;
      case OpKind::download:
        return summary_.downloads;
      case OpKind::upload:
        return summary_.uploads;
      case OpKind::deleteLocal:
        return summary_.local_deletes;
      case OpKind::deleteRemote:
        return summary_.remote_deletes;
      case OpKind::conflict:
        return summary_.conflicts;
    }
    return summary_.errors;
  }

  void agree(const std::string& path, Agreement agreement) {
    append_pending(local_dir_, path, agreement.entry);
    agreements_.insert_or_assign(path, std::move(agreement));
  }

  static Agreement folder_agreement() {
    return Agreement{JournalEntry{NodeType::Dir, "", 0, 0}, false};
  }

  bool server_is_dir(const std::string& path) const {
    const auto at = basis_.server.find(path);
    return at != basis_.server.end() && at->second.is_dir;
  }

  Result<void> carry_out(const Op& op) {
    Result<fs::path> local = local_path(local_dir_, op.path);
    if (!local) return std::unexpected(local.error());
    switch (op.kind) {
      case OpKind::mkdirLocal: {
        Result<void> made = make_folders(local_dir_, op.path, segments_of(op.path).size());
        if (!made) return made;
        agree(op.path, folder_agreement());
        return {};
      }
      case OpKind::mkdirRemote: {
        Result<void> made = client_.mkcol(op.path);
        if (!made) return made;
        agree(op.path, folder_agreement());
        return {};
      }
      case OpKind::download: {
        Result<Agreement> got = download(op.path, *local);
        if (!got) return std::unexpected(got.error());
        agree(op.path, std::move(*got));
        return {};
      }
      case OpKind::upload: {
        Result<Agreement> sent = upload(op.path, *local);
        if (!sent) return std::unexpected(sent.error());
        agree(op.path, std::move(*sent));
        return {};
      }
      case OpKind::deleteLocal: {
        Result<void> removed = delete_local(*local, op.path, basis_.journal);
        if (!removed) return removed;
        agree(op.path, Agreement{});
        return {};
      }
      case OpKind::deleteRemote: {
        Result<void> removed = client_.remove(op.path, server_is_dir(op.path));
        if (!removed) return removed;
        agree(op.path, Agreement{});
        return {};
      }
      case OpKind::conflict:
        return conflict(op.path, *local);
    }
    return {};
  }

  // Fetches into a temporary file and renames it into place once complete, so a failed
  // transfer leaves the old local file as it was.
  Result<Agreement> download(const std::string& rel, const fs::path& target) {
    Result<void> parents = make_parent_folders(local_dir_, rel);
    if (!parents) return std::unexpected(parents.error());
    Result<fs::path> temp = make_temp_file(local_dir_, DOWNLOAD_PREFIX);
    if (!temp) return std::unexpected(temp.error());
    Result<DownloadReceipt> got = client_.download(rel, *temp);
    if (!got) {
      ::unlink(temp->c_str());
      return std::unexpected(got.error());
    }
    Result<struct stat> written = lstat_of(*temp);
    if (!written) {
      ::unlink(temp->c_str());
      return std::unexpected(written.error());
    }
    Result<void> placed = put_in_place(*temp, target);
    if (!placed) return std::unexpected(placed.error());
    // The listing's tag is what later listings are compared with; some servers answer a GET
    // with a tag of another form than their listings (or list none and derive one). A change
    // made between the listing and the GET merely costs one more download next pass.
    std::string etag;
    const auto listed = basis_.server.find(rel);
    if (listed != basis_.server.end()) etag = listed->second.etag;
    if (etag.empty()) etag = got->etag;
    return Agreement{JournalEntry{NodeType::File, std::move(etag),
                                  static_cast<std::int64_t>(written->st_size), mtime_of(*written)},
                     false};
  }

  Result<Agreement> upload(const std::string& rel, const fs::path& source) {
    return send_file(client_, rel, source);
  }

  // A conflict name that names nothing yet: not locally, not in the server listing, not a
  // copy made earlier in this pass.
  Result<std::string> free_conflict_name(const std::string& rel) {
    const std::string stamp = utc_stamp();
    for (unsigned counter = 1; counter < 10000; ++counter) {
      std::string name = conflict_name_with(rel, stamp, counter);
      if (taken_.contains(name) || basis_.server.contains(name)) continue;
      Result<fs::path> where = local_path(local_dir_, name);
      if (!where) return std::unexpected(where.error());
      struct stat st {};
      if (::lstat(where->c_str(), &st) == 0 || errno != ENOENT) continue;
      taken_.insert(name);
      return name;
    }
    return fail("no free conflict name for " + quoted(rel));
  }

  // The local version moves to a conflict copy; the server's version takes its place.
  Result<void> conflict(const std::string& rel, const fs::path& local) {
    std::optional<std::string> copy;
    struct stat st {};
    if (::lstat(local.c_str(), &st) == 0) {
      struct stat target {};
      const bool regular =
          S_ISREG(st.st_mode) ||
          (S_ISLNK(st.st_mode) && ::stat(local.c_str(), &target) == 0 && S_ISREG(target.st_mode));
      Result<std::string> name = free_conflict_name(rel);
      if (!name) return std::unexpected(name.error());
      Result<fs::path> copy_path = local_path(local_dir_, *name);
      if (!copy_path) return std::unexpected(copy_path.error());
      // Once the local side is renamed away, the journal must no longer claim the path: a
      // pass cut off here would otherwise delete the server's version as a local deletion.
      append_pending(local_dir_, rel, std::nullopt);
      agreements_.insert_or_assign(rel, Agreement{});
      Result<void> moved = rename_no_replace(local, *copy_path);
      if (!moved) return moved;
      // Registered at once: a pass cut off or failing before its end must not leave a copy
      // that nothing points the user to.
      append_pending_conflict(local_dir_, Conflict{rel, *name, now_});
      if (regular) {
        Result<Agreement> sent = send_file(client_, *name, *copy_path);
        if (!sent) return std::unexpected(sent.error());
        agree(*name, std::move(*sent));
      }
      summary_.conflict_copies.push_back(*name);
      copy = *name;
    }
    if (server_is_dir(rel)) {
      // A folder is never fetched as a file: it is made here, and its contents follow as
      // downloads of their own.
      Result<void> made = make_folders(local_dir_, rel, segments_of(rel).size());
      if (!made) return made;
      agree(rel, folder_agreement());
    } else {
      Result<Agreement> got = download(rel, local);
      if (!got) return std::unexpected(got.error());
      agree(rel, std::move(*got));
    }
    if (copy) summary_.conflict_records.push_back(Conflict{rel, *copy, now_});
    return {};
  }

  WebDavClient& client_;
  const fs::path& local_dir_;
  const Reporter& reporter_;
  const PlanBasis& basis_;
  Agreements& agreements_;
  SyncSummary summary_;
  std::set<std::string> taken_;
  const std::int64_t now_ = now_ms();
};

}  // namespace

Result<fs::path> local_path(const fs::path& local_dir, std::string_view rel) {
  const std::string shown = "local path " + quoted(rel);
  if (rel.find('\0') != std::string_view::npos) return fail(shown + ": a name holds a NUL byte");
  const std::vector<std::string_view> segments = segments_of(rel);
  fs::path out = local_dir;
  std::string walked;
  bool missing = false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    if (segment == "." || segment == "..") {
      return fail(shown + ": the segment " + quoted(segment) + " would leave the local folder");
    }
    if (segment == STATE_DIR) {
      return fail(shown + ": " + quoted(segment) + " is the sync state folder");
    }
    out /= segment;
    if (!walked.empty()) walked += '/';
    walked += segment;
    if (i + 1 == segments.size() || missing) continue;
    struct stat st {};
    if (::lstat(out.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(shown + ": " + out.string() + ": " + system_message(errno));
      missing = true;  // nothing below a missing folder can exist either
      continue;
    }
    if (S_ISLNK(st.st_mode)) return fail(shown + ": " + quoted(walked) + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return fail(shown + ": " + quoted(walked) + " is not a folder");
  }
  return out;
}

std::size_t depth(std::string_view rel) { return segments_of(rel).size(); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view guess_type(std::string_view rel) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".csv", "text/csv"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".zip", "application/zip"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  constexpr std::string_view FALLBACK = "application/octet-stream";
  const std::size_t dot = rel.rfind('.');
  if (dot == std::string_view::npos) return FALLBACK;
  std::string ext(rel.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [known, type] : TYPES) {
    if (ext == known) return type;
  }
  return FALLBACK;
}

Result<void> remove_all(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // The link goes; what it points to is never touched.
    if (::unlink(path.c_str()) == 0) return {};
    if (::rmdir(path.c_str()) == 0) return {};
    return std::unexpected(io_error(path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return fail(path.string() + ": " + ec.message());
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(io_error(path, errno));
  }
  return {};
}

std::string conflict_name(std::string_view rel) { return conflict_name_with(rel, utc_stamp(), 1); }

SyncSummary apply_ops(WebDavClient& client, const fs::path& local_dir, std::vector<Op> plan,
                      const Reporter& reporter, const PlanBasis& basis, Agreements& agreements) {
  std::vector<Op> deletions;
  std::vector<Op> rest;
  for (Op& op : plan) (is_deletion(op.kind) ? deletions : rest).push_back(std::move(op));
  // Folders before what goes into them, and at each depth folders, then transfers, then
  // conflicts.
  std::stable_sort(rest.begin(), rest.end(), [](const Op& a, const Op& b) {
    const std::size_t da = depth(a.path), db = depth(b.path);
    if (da != db) return da < db;
    return kind_rank(a.kind) < kind_rank(b.kind);
  });
  // Deepest first: a folder can only go once what is inside it has gone.
  std::stable_sort(deletions.begin(), deletions.end(),
                   [](const Op& a, const Op& b) { return depth(a.path) > depth(b.path); });
  Applier applier(client, local_dir, reporter, basis, agreements);
  for (const Op& op : rest) applier.run(op);
  for (const Op& op : deletions) applier.run(op);
  return applier.take();
}

Journal with_agreements(Journal journal, const Agreements& agreements, const RemoteTree& server) {
  for (const auto& [path, agreement] : agreements)
    apply_agreement(journal, path, agreement, &server);
  return journal;
}

Journal settle_journal(const Journal& expected, const RemoteTree& server, const LocalTree& local) {
  const Journal rebuilt = rebuild_journal(server, local);
  Journal out;
  for (const auto& [path, fresh] : rebuilt) {
    const auto want = expected.find(path);
    // Unknown to the expected journal: it appeared on both sides while the work ran, and
    // the next pass decides about it.
    if (want == expected.end() || want->second.type != fresh.type) continue;
    JournalEntry entry = want->second;
    if (same_etag(entry.etag, fresh.etag)) entry.etag = fresh.etag;
    out.emplace_hint(out.end(), path, std::move(entry));
  }
  for (const auto& [path, entry] : expected) {
    if (rebuilt.contains(path)) continue;
    if (server.contains(path) != local.contains(path)) out.emplace(path, entry);
  }
  return out;
}

Journal load_journal_with_pending(const fs::path& local_dir) {
  Journal journal = load_journal(local_dir);
  Result<std::string> text = read_file(pending_path(local_dir));
  if (!text) return journal;
  std::size_t start = 0;
  for (const nlohmann::ordered_json& line : pending_lines(*text, start)) {
    if (!line.contains("path") || !line["path"].is_string() || !line.contains("entry")) continue;
    const std::string path = line["path"].get<std::string>();
    const nlohmann::ordered_json& value = line["entry"];
    if (value.is_null()) {
      journal.erase(path);
      continue;
    }
    Result<JournalEntry> entry = journal_entry_from_json(value);
    if (entry) journal.insert_or_assign(path, std::move(*entry));
  }
  // Later appends must start on a line of their own.
  if (start < text->size()) {
    const int fd = ::open(pending_path(local_dir).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      const int cut = ::ftruncate(fd, static_cast<off_t>(start));
      static_cast<void>(cut);
      ::close(fd);
    }
  }
  return journal;
}

// --- The sync pass -----------------------------------------------------------------------

namespace {

// Paths through a name the local scan never reports. Left out of the server tree too: they
// could never be journalled, so they would be fetched again by every pass, and a server
// folder named like the state folder would be fetched into it.
bool is_unsynced_name(std::string_view rel) {
  for (const std::string_view segment : segments_of(rel)) {
    if (segment == STATE_DIR || is_junk_name(segment)) return true;
  }
  return false;
}

template <typename Tree>
void drop_excluded_from(Tree& tree, const std::vector<std::string>& patterns) {
  for (auto it = tree.begin(); it != tree.end();) {
    if (is_excluded(it->first, patterns)) {
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
}

void drop_excluded_from_journal(Journal& journal, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return;
  for (auto it = journal.begin(); it != journal.end();) {
    if (is_excluded(it->first, patterns)) {
      it = journal.erase(it);
    } else {
      ++it;
    }
  }
}

struct Trees {
  RemoteTree server;
  LocalTree local;
  std::vector<UnreadableFolder> unreadable;  // local folders the scan could not list
};

Result<Trees> list_both(WebDavClient& client, const fs::path& local_dir,
                        const std::vector<std::string>& excludes) {
  Result<RemoteTree> server = list_remote_tree(client);
  if (!server) return std::unexpected(server.error());
  LocalScan scan = scan_local_tree(local_dir);
  Trees trees{std::move(*server), std::move(scan.tree), std::move(scan.unreadable)};
  if (!excludes.empty()) {
    drop_excluded(trees.server, excludes);
    drop_excluded(trees.local, excludes);
  }
  return trees;
}

// True when `path` lies below a folder the scan could not list ("" stands for every path).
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

// What the scan could not see is unknown, not deleted: no operation may act on it, or a
// locked folder would read as a deletion and take the server's copies with it.
void drop_unseen_ops(std::vector<Op>& plan, const std::vector<UnreadableFolder>& folders) {
  if (folders.empty()) return;
  std::erase_if(plan, [&](const Op& op) { return below_unreadable(op.path, folders); });
}

// Below an unlisted folder the journal keeps what it said before the pass.
Journal keep_unseen(Journal settled, const Journal& before,
                    const std::vector<UnreadableFolder>& folders) {
  if (folders.empty()) return settled;
  std::erase_if(settled, [&](const auto& item) { return below_unreadable(item.first, folders); });
  for (const auto& [path, entry] : before) {
    if (below_unreadable(path, folders)) settled.insert_or_assign(path, entry);
  }
  return settled;
}

std::vector<UnreadableFolder> joined(std::vector<UnreadableFolder> a,
                                     const std::vector<UnreadableFolder>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::atomic<std::int64_t> test_timeout_ms{0};

WebDavClient make_client(const SyncConfig& config) {
  WebDavClient client(config.serverUrl, config.email, config.password, config.remoteBase);
  client.with_limits(config.uploadLimitBps, config.downloadLimitBps);
  if (const std::int64_t ms = test_timeout_ms.load(); ms > 0) {
    client.set_timeout_for_testing(std::chrono::milliseconds(ms));
  }
  return client;
}

}  // namespace

void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  test_timeout_ms.store(timeout ? std::max<std::int64_t>(1, timeout->count()) : 0);
}

Result<RemoteTree> list_remote_tree(WebDavClient& client) {
  RemoteTree tree;
  std::vector<std::string> stack{""};
  // A server that names a folder's ancestor as its child must not make the walk endless.
  std::unordered_set<std::string> listed;
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    if (!listed.insert(folder).second) continue;
    Result<std::vector<RemoteEntry>> entries = client.list_dir(folder);
    if (!entries) return std::unexpected(entries.error());
    for (RemoteEntry& entry : *entries) {
      // The top is the base folder itself, never an entry of the tree.
      if (entry.path.empty() || is_unsynced_name(entry.path)) continue;
      if (entry.is_dir && !listed.contains(entry.path)) stack.push_back(entry.path);
      std::string key = entry.path;
      tree.insert_or_assign(std::move(key), std::move(entry));
    }
  }
  return tree;
}

void drop_excluded(LocalTree& tree, const std::vector<std::string>& patterns) {
  drop_excluded_from(tree, patterns);
}

void drop_excluded(RemoteTree& tree, const std::vector<std::string>& patterns) {
  drop_excluded_from(tree, patterns);
}

Journal rebuild_journal(const RemoteTree& server, const LocalTree& local) {
  Journal journal;
  for (const auto& [path, remote] : server) {
    const auto here = local.find(path);
    if (here == local.end()) continue;
    if (remote.is_dir) {
      journal.insert_or_assign(path, JournalEntry{NodeType::Dir, "", 0, 0});
    } else if (!here->second.is_dir) {
      journal.insert_or_assign(
          path, JournalEntry{NodeType::File, remote.etag,
                             static_cast<std::int64_t>(here->second.size), here->second.mtime_ms});
    }
  }
  return journal;
}

Result<SyncSummary> sync_once(const SyncConfig& config, const Reporter& reporter) {
  WebDavClient client = make_client(config);
  const fs::path local_dir = config.localDir;
  std::error_code ec;
  fs::create_directories(local_dir, ec);
  if (ec) return fail(local_dir.string() + ": " + ec.message());
  recover_pending_conflicts(local_dir);
  Result<void> base = client.ensure_base();
  if (!base) return std::unexpected(base.error());

  reporter.status("Scanning…");
  Result<Trees> first = list_both(client, local_dir, config.excludes);
  if (!first) return std::unexpected(first.error());

  const Pairing pairing{config.serverUrl, config.email, config.remoteBase};
  const std::optional<Pairing> stored = load_pairing(local_dir);
  Journal journal;
  if (!stored || *stored == pairing) {
    journal = load_journal_with_pending(local_dir);
  } else {
    // Agreements with another server or folder say nothing about this one.
    drop_pending(local_dir);
  }
  drop_excluded_from_journal(journal, config.excludes);
  drop_leftover_temp_files(local_dir);

  std::vector<Op> plan = reconcile(first->server, first->local, journal);
  drop_unseen_ops(plan, first->unreadable);
  std::vector<ActivityEntry> scan_errors;
  for (const UnreadableFolder& folder : first->unreadable) {
    const fs::path where = folder.path.empty() ? local_dir : local_dir / folder.path;
    const std::string message = "cannot list " + quoted(where.string()) + ": " + folder.reason +
                                "; nothing below it is synchronised";
    reporter.op("error", message);
    scan_errors.push_back(ActivityEntry::with_detail(now_ms(), "error", message));
  }
  const bool plan_was_empty = plan.empty();
  reporter.status(plan_was_empty ? std::string("Up to date")
                                 : "Applying " + std::to_string(plan.size()) + " change(s)…");

  // Two folders that agree need no operation, but they are agreed on all the same.
  Journal expected = journal;
  for (const auto& [path, remote] : first->server) {
    const auto here = first->local.find(path);
    if (remote.is_dir && here != first->local.end() && here->second.is_dir) {
      expected.insert_or_assign(path, JournalEntry{NodeType::Dir, "", 0, 0});
    }
  }

  Agreements agreements;
  SyncSummary summary = apply_ops(client, local_dir, std::move(plan), reporter,
                                  PlanBasis{first->server, journal}, agreements);

  summary.errors += static_cast<std::uint32_t>(scan_errors.size());
  summary.activity.insert(summary.activity.begin(), scan_errors.begin(), scan_errors.end());

  // With nothing done, the first look still shows what both sides hold: a second one would
  // double the cost of an idle pass. A change made meanwhile is seen by the next pass, as the
  // journal keeps only what was agreed before.
  Result<Trees> second;
  if (!plan_was_empty) {
    second = list_both(client, local_dir, config.excludes);
    if (!second) return std::unexpected(second.error());
  }
  const Trees& now = plan_was_empty ? *first : *second;
  expected = with_agreements(std::move(expected), agreements, now.server);
  Result<void> saved = save_journal(
      local_dir, keep_unseen(settle_journal(expected, now.server, now.local), journal,
                             joined(first->unreadable, now.unreadable)));
  if (!saved) return std::unexpected(saved.error());
  // Registered before the write-ahead file that also holds them goes.
  static_cast<void>(record_conflicts(local_dir, summary.conflict_records));
  drop_pending(local_dir);
  Result<void> paired = save_pairing(local_dir, pairing);
  if (!paired) return std::unexpected(paired.error());

  static_cast<void>(append_activity(local_dir, summary.activity));
  reporter.status("Idle");
  return summary;
}

// --- Conflict resolution -----------------------------------------------------------------

std::optional<Resolution> Resolution::parse(std::string_view text) {
  std::string word(trim_unicode(text));
  if (word.empty()) return std::nullopt;
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "local" || word == "keeplocal" || word == "keep-local") {
    return Resolution{KeepLocal};
  }
  if (word == "remote" || word == "keepremote" || word == "keep-remote") {
    return Resolution{KeepRemote};
  }
  if (word == "both" || word == "keepboth" || word == "keep-both") return Resolution{KeepBoth};
  return std::nullopt;
}

std::string_view Resolution::activity_kind() const {
  switch (value) {
    case KeepLocal:
      return "resolveKeepLocal";
    case KeepRemote:
      return "resolveKeepRemote";
    case KeepBoth:
      return "resolveKeepBoth";
  }
  return "resolveKeepBoth";
}

namespace {

// Streams the file at `from` into a new temporary file of the state folder.
Result<fs::path> copy_to_temp(const fs::path& local_dir, const fs::path& from) {
  // Opened without waiting, so that a pipe in its place cannot hang the program.
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return std::unexpected(io_error(from, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno != 0 ? errno : EINVAL;
    ::close(in);
    return std::unexpected(io_error(from, err));
  }
  Result<fs::path> temp = make_temp_file(local_dir, COPY_PREFIX);
  if (!temp) {
    ::close(in);
    return temp;
  }
  const int out = ::open(temp->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    ::unlink(temp->c_str());
    return std::unexpected(io_error(*temp, err));
  }
  std::vector<char> buffer(COPY_BUFFER);
  std::optional<Error> failure;
  while (!failure) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = io_error(from, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = io_error(*temp, errno);
        break;
      }
      done += w;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !failure) failure = io_error(*temp, errno);
  if (failure) {
    ::unlink(temp->c_str());
    return std::unexpected(*failure);
  }
  return temp;
}

// A relative path as the engine writes one: pieces between single slashes, none at either
// end. The local folder itself is no conflict's path.
bool is_plain_relative(std::string_view rel) {
  return !rel.empty() && !rel.starts_with('/') && !rel.ends_with('/') &&
         rel.find("//") == std::string_view::npos;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> resolve_conflict(const SyncConfig& config, std::string_view path, Resolution choice) {
  WebDavClient client = make_client(config);
  const fs::path local_dir = config.localDir;

  recover_pending_conflicts(local_dir);
  std::vector<Conflict> records = load_conflicts(local_dir);
  const auto record = std::find_if(records.begin(), records.end(),
                                   [&](const Conflict& c) { return c.path == path; });
  if (record == records.end()) return fail("no unresolved conflict for " + quoted(path));
  const std::string rel = record->path;
  const std::string copy = record->conflictCopy;
  // The register is a file anyone could edit: its paths are checked before anything is done.
  for (const std::string* named : {&rel, &copy}) {
    if (!is_plain_relative(*named)) {
      return fail("conflict record for " + quoted(rel) + ": " + quoted(*named) +
                  " is not a relative path inside the local folder");
    }
  }
  Result<fs::path> target = local_path(local_dir, rel);
  if (!target) return std::unexpected(target.error());
  Result<fs::path> copy_path = local_path(local_dir, copy);
  if (!copy_path) return std::unexpected(copy_path.error());

  Agreements changes;
  if (choice.value == Resolution::KeepLocal) {
    Result<fs::path> temp = copy_to_temp(local_dir, *copy_path);
    if (!temp) return std::unexpected(temp.error());
    Result<void> parents = make_parent_folders(local_dir, rel);
    if (!parents) {
      ::unlink(temp->c_str());
      return parents;
    }
    Result<void> placed = put_in_place(*temp, *target);
    if (!placed) return placed;
    Result<Agreement> sent = send_file(client, rel, *target);
    if (!sent) return std::unexpected(sent.error());
    append_pending(local_dir, rel, sent->entry);
    changes.insert_or_assign(rel, std::move(*sent));
  }
  if (choice.value != Resolution::KeepBoth) {
    const bool copy_is_folder = is_folder(*copy_path);
    Result<void> removed = velto::remove_all(*copy_path);
    if (!removed) return removed;
    Result<void> gone = client.remove(copy, copy_is_folder);
    if (!gone) return gone;
    append_pending(local_dir, copy, std::nullopt);
    changes.insert_or_assign(copy, Agreement{});
  }

  Result<void> base = client.ensure_base();
  if (!base) return base;
  Result<Trees> trees = list_both(client, local_dir, config.excludes);
  if (!trees) return std::unexpected(trees.error());
  // Only what this resolution did is agreed on anew; everything else keeps its entry.
  Journal before = load_journal_with_pending(local_dir);
  Journal expected = with_agreements(before, changes, trees->server);
  drop_excluded_from_journal(before, config.excludes);
  drop_excluded_from_journal(expected, config.excludes);
  Result<void> saved = save_journal(
      local_dir,
      keep_unseen(settle_journal(expected, trees->server, trees->local), before, trees->unreadable));
  if (!saved) return saved;
  drop_pending(local_dir);

  std::erase_if(records, [&](const Conflict& c) { return c.path == rel; });
  Result<void> registered = save_conflicts(local_dir, records);
  if (!registered) return registered;
  static_cast<void>(append_activity(
      local_dir, {ActivityEntry::make(now_ms(), std::string(choice.activity_kind()), rel)}));
  return {};
}

}  // namespace velto
