#include "sync/state/pending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "sync/core/files.h"
#include "sync/core/json.h"
#include "sync/local/local_files.h"
#include "sync/state/journal.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PENDING_FILE = "journal.pending";

fs::path pending_path(const fs::path& local_dir) { return state_dir(local_dir) / PENDING_FILE; }

// The pending files kept open by a KeepPendingOpen, with their descriptors (-1 until the
// first line, or after drop_pending).
struct KeptOpen {
  std::mutex mutex;
  std::map<fs::path, int> files;
};
KeptOpen& kept_open() {
  static KeptOpen kept;
  return kept;
}

int open_pending(const fs::path& local_dir) {
  std::error_code ec;
  fs::create_directories(state_dir(local_dir), ec);
  return ::open(pending_path(local_dir).c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// A plain append is enough: it has to outlive a killed process, not a lost machine. A failure
// only weakens that, so it does not stop the operation.
void append_pending_line(const fs::path& local_dir, const nlohmann::ordered_json& line) {
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  KeptOpen& kept = kept_open();
  std::lock_guard<std::mutex> lock(kept.mutex);
  const auto at = kept.files.find(pending_path(local_dir));
  if (at != kept.files.end() && at->second < 0) at->second = open_pending(local_dir);
  const int fd = at != kept.files.end() ? at->second : open_pending(local_dir);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, text.data(), text.size());
  static_cast<void>(written);
  if (at == kept.files.end()) ::close(fd);
}

// Forgets a kept descriptor of `file`, so that the next line opens the file anew.
void close_kept(const fs::path& file) {
  KeptOpen& kept = kept_open();
  std::lock_guard<std::mutex> lock(kept.mutex);
  const auto at = kept.files.find(file);
  if (at == kept.files.end() || at->second < 0) return;
  ::close(at->second);
  at->second = -1;
}

// Hands `visit` the complete lines of the pending file that parse as JSON objects, in order,
// one at a time: a pass cut off late leaves a line for every file. A line without its
// newline was cut off by a killed process and is passed over.
void for_each_pending_line(const std::string& text,
                           const std::function<void(const nlohmann::ordered_json&)>& visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    Result<nlohmann::ordered_json> doc =
        parse_json_strict(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (doc && doc->is_object()) visit(*doc);
  }
}

void apply_agreement(Journal& journal, std::string path, Agreement agreement,
                     const RemoteTree* server) {
  if (!agreement.entry) {
    // A path that went took everything below it along.
    journal.erase(path);
    const std::string prefix = path + "/";
    for (auto at = journal.lower_bound(prefix);
         at != journal.end() && at->first.starts_with(prefix);) {
      at = journal.erase(at);
    }
    return;
  }
  JournalEntry entry = std::move(*agreement.entry);
  if (agreement.etag_from_listing && server != nullptr) {
    const auto at = server->find(path);
    entry.etag = at != server->end() && !at->second.is_dir ? at->second.etag : std::string();
  }
  journal.insert_or_assign(std::move(path), std::move(entry));
}

}  // namespace

KeepPendingOpen::KeepPendingOpen(const fs::path& local_dir) : file_(pending_path(local_dir)) {
  KeptOpen& kept = kept_open();
  std::lock_guard<std::mutex> lock(kept.mutex);
  kept.files.emplace(file_, -1);
}

KeepPendingOpen::~KeepPendingOpen() {
  close_kept(file_);
  KeptOpen& kept = kept_open();
  std::lock_guard<std::mutex> lock(kept.mutex);
  kept.files.erase(file_);
}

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

void append_pending_upload(const fs::path& local_dir, const std::string& path,
                           const UploadIntent& intent) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["path"] = path;
  record["size"] = intent.size;
  record["localMtime"] = intent.mtime_ms;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["upload"] = std::move(record);
  append_pending_line(local_dir, line);
}

std::map<std::string, UploadIntent> load_pending_uploads(const fs::path& local_dir) {
  std::map<std::string, UploadIntent> started;
  Result<std::string> text = read_file(pending_path(local_dir));
  if (!text) return started;
  for_each_pending_line(*text, [&](const nlohmann::ordered_json& line) {
    if (line.contains("upload")) {
      const nlohmann::ordered_json& u = line["upload"];
      if (!u.is_object() || !u.contains("path") || !u["path"].is_string() || !u.contains("size") ||
          !u.contains("localMtime")) {
        return;
      }
      const std::optional<std::int64_t> size = json_int64(u["size"]);
      const std::optional<std::int64_t> mtime = json_int64(u["localMtime"]);
      if (!size || *size < 0 || !mtime) return;
      started.insert_or_assign(u["path"].get<std::string>(),
                               UploadIntent{static_cast<std::uint64_t>(*size), *mtime});
      return;
    }
    if (!line.contains("path") || !line["path"].is_string() || !line.contains("entry")) return;
    // Any agreement on the path ends its upload, one way or the other; an erasure ends the
    // uploads below it too.
    const std::string path = line["path"].get<std::string>();
    started.erase(path);
    if (!line["entry"].is_null()) return;
    const std::string prefix = path + "/";
    for (auto at = started.lower_bound(prefix);
         at != started.end() && at->first.starts_with(prefix);) {
      at = started.erase(at);
    }
  });
  return started;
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

void recover_pending_conflicts(const fs::path& local_dir) {
  Result<std::string> text = read_file(pending_path(local_dir));
  if (!text) return;
  std::vector<Conflict> found;
  for_each_pending_line(*text, [&](const nlohmann::ordered_json& line) {
    if (!line.contains("conflict")) return;
    const nlohmann::ordered_json& c = line["conflict"];
    if (!c.is_object() || !c.contains("path") || !c["path"].is_string() ||
        !c.contains("conflictCopy") || !c["conflictCopy"].is_string() ||
        !c.contains("detectedMs")) {
      return;
    }
    const std::optional<std::int64_t> detected = json_int64(c["detectedMs"]);
    if (!detected) return;
    // The line goes ahead of the rename, so a pass killed in between left no copy.
    Result<fs::path> copy = local_path(local_dir, c["conflictCopy"].get<std::string>());
    struct stat st {};
    if (!copy || ::lstat(copy->c_str(), &st) != 0) return;
    found.push_back(
        Conflict{c["path"].get<std::string>(), c["conflictCopy"].get<std::string>(), *detected});
  });
  static_cast<void>(record_conflicts(local_dir, found));
}

void drop_pending(const fs::path& local_dir) {
  close_kept(pending_path(local_dir));
  ::unlink(pending_path(local_dir).c_str());
}

Journal with_agreements(Journal journal, Agreements agreements, const RemoteTree& server) {
  // Each agreement is taken out as it is applied, so the two never both hold every path.
  while (!agreements.empty()) {
    auto node = agreements.extract(agreements.begin());
    apply_agreement(journal, std::move(node.key()), std::move(node.mapped()), &server);
  }
  return journal;
}

Journal load_journal_with_pending(const fs::path& local_dir) {
  Journal journal = load_journal(local_dir);
  Result<std::string> text = read_file(pending_path(local_dir));
  if (!text) return journal;
  for_each_pending_line(*text, [&](const nlohmann::ordered_json& line) {
    if (!line.contains("path") || !line["path"].is_string() || !line.contains("entry")) return;
    const std::string path = line["path"].get<std::string>();
    const nlohmann::ordered_json& value = line["entry"];
    if (value.is_null()) {
      apply_agreement(journal, path, Agreement{}, nullptr);
      return;
    }
    Result<JournalEntry> entry = journal_entry_from_json(value);
    if (entry) journal.insert_or_assign(path, std::move(*entry));
  });
  return journal;
}

void seal_pending(const fs::path& local_dir) {
  Result<std::string> text = read_file(pending_path(local_dir));
  if (!text) return;
  // The complete lines end at the last newline; what follows was cut off.
  const std::size_t last = text->rfind('\n');
  const std::size_t used = last == std::string::npos ? 0 : last + 1;
  if (used == text->size()) return;
  const int fd = ::open(pending_path(local_dir).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  const int cut = ::ftruncate(fd, static_cast<off_t>(used));
  static_cast<void>(cut);
  ::close(fd);
}

}  // namespace velto
