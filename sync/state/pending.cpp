#include "sync/state/pending.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "sync/core/json.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PENDING_FILE = "journal.pending";

std::string line_text(const nlohmann::ordered_json& line) {
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Erases `path` and every key below it.
template <typename Map>
void erase_with_below(Map& map, std::string_view path) {
  if (const auto at = map.find(path); at != map.end()) map.erase(at);
  const std::string prefix = std::string(path) + "/";
  for (auto at = map.lower_bound(prefix); at != map.end() && at->first.starts_with(prefix);) {
    at = map.erase(at);
  }
}

void apply_agreement(Journal& journal, std::string_view path, Agreement agreement,
                     const RemoteTree* server) {
  if (!agreement.entry) {
    // A path that went took everything below it along.
    erase_with_below(journal, path);
    return;
  }
  JournalEntry entry = std::move(*agreement.entry);
  if (agreement.sent_size && server != nullptr) {
    const auto at = server->find(path);
    if (at == server->end()) {
      entry.etag = Tag();
    } else if (at->second.is_dir || at->second.size != *agreement.sent_size) {
      if (const auto known = journal.find(path); known != journal.end()) journal.erase(known);
      return;
    } else {
      entry.etag = at->second.etag;
    }
  }
  journal.insert_or_assign(path, std::move(entry));
}

// The record of an upload line, or nothing when it is not one that can be used.
std::optional<std::pair<std::string, UploadIntent>> upload_of(const nlohmann::ordered_json& u) {
  if (!u.is_object() || !u.contains("path") || !u["path"].is_string() || !u.contains("size") ||
      !u.contains("localMtime")) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> size = json_int64(u["size"]);
  const std::optional<std::int64_t> mtime = json_int64(u["localMtime"]);
  if (!size || *size < 0 || !mtime) return std::nullopt;
  return std::pair{u["path"].get<std::string>(),
                   UploadIntent{static_cast<std::uint64_t>(*size), *mtime}};
}

// The record of a conflict line, or nothing when it is not one that can be used.
std::optional<Conflict> conflict_of(const nlohmann::ordered_json& c) {
  if (!c.is_object() || !c.contains("path") || !c["path"].is_string() ||
      !c.contains("conflictCopy") || !c["conflictCopy"].is_string() || !c.contains("detectedMs")) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> detected = json_int64(c["detectedMs"]);
  if (!detected) return std::nullopt;
  return Conflict{c["path"].get<std::string>(), c["conflictCopy"].get<std::string>(), *detected};
}

}  // namespace

PendingLog::PendingLog(const fs::path& local_dir) : file_(state_dir(local_dir) / PENDING_FILE) {}

// A plain append is enough: it has to outlive a killed process, not a lost machine.
void PendingLog::append(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_) {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    fd_.reset(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd_) return;
  }
  const ssize_t written = ::write(fd_.get(), line.data(), line.size());
  static_cast<void>(written);
}

void PendingLog::agree(std::string_view path, const std::optional<JournalEntry>& entry) {
  agree(path, Agreement{entry});
}

void PendingLog::agree(std::string_view path, const Agreement& agreement) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["path"] = path;
  if (agreement.entry) {
    nlohmann::ordered_json value;
    to_json(value, *agreement.entry);
    line["entry"] = std::move(value);
  } else {
    line["entry"] = nullptr;
  }
  // Older builds read the entry alone.
  if (agreement.entry && agreement.sent_size) line["sentSize"] = *agreement.sent_size;
  append(line_text(line));
}

void PendingLog::upload_starts(std::string_view path, const UploadIntent& intent) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["path"] = path;
  record["size"] = intent.size;
  record["localMtime"] = intent.mtime_ms;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["upload"] = std::move(record);
  append(line_text(line));
}

// Rewriting the register for each conflict would make a pass with many conflicts quadratic;
// the line is cheap and survives a killed pass.
void PendingLog::conflict_ahead(const Conflict& conflict) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["path"] = conflict.path;
  record["conflictCopy"] = conflict.conflictCopy;
  record["detectedMs"] = conflict.detectedMs;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["conflict"] = std::move(record);
  append(line_text(line));
}

void PendingLog::cut_to(std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  const int cut = ::ftruncate(fd.get(), static_cast<off_t>(size));
  static_cast<void>(cut);
}

void PendingLog::drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  fd_.reset();
  ::unlink(file_.c_str());
}

PendingRead read_pending(const fs::path& local_dir, Journal* journal) {
  PendingRead read;
  Result<std::string> text = read_file(state_dir(local_dir) / PENDING_FILE);
  if (!text) return read;
  read.size = text->size();
  // Each complete line on its own, as it comes: a pass cut off late leaves a line for every
  // file. What follows the last newline was cut off by a killed process.
  std::size_t at = 0;
  for (std::size_t end; at < text->size() && (end = text->find('\n', at)) != std::string::npos;
       at = end + 1) {
    Result<nlohmann::ordered_json> doc =
        parse_json_strict(std::string_view(*text).substr(at, end - at));
    if (!doc || !doc->is_object()) continue;
    const nlohmann::ordered_json& line = *doc;
    const bool upload_line = line.contains("upload");
    if (upload_line) {
      if (auto upload = upload_of(line["upload"])) {
        read.uploads.insert_or_assign(std::move(upload->first), upload->second);
      }
    }
    if (line.contains("conflict")) {
      if (std::optional<Conflict> conflict = conflict_of(line["conflict"])) {
        read.conflicts.push_back(std::move(*conflict));
      }
    }
    if (!line.contains("path") || !line["path"].is_string() || !line.contains("entry")) continue;
    std::string path = line["path"].get<std::string>();
    const nlohmann::ordered_json& value = line["entry"];
    // Any agreement on the path ends its upload, one way or the other, and any earlier
    // agreement on it; an erasure ends those below it too.
    if (!upload_line) {
      if (value.is_null()) {
        erase_with_below(read.uploads, path);
        erase_with_below(read.awaiting, path);
      } else {
        read.uploads.erase(path);
        if (const auto at = read.awaiting.find(path); at != read.awaiting.end()) {
          read.awaiting.erase(at);
        }
      }
    }
    if (journal == nullptr) continue;
    if (value.is_null()) {
      apply_agreement(*journal, path, Agreement{}, nullptr);
      continue;
    }
    Result<JournalEntry> entry = journal_entry_from_json(value);
    if (!entry) continue;
    const std::optional<std::int64_t> sent =
        line.contains("sentSize") ? json_int64(line["sentSize"]) : std::nullopt;
    if (sent) {
      read.awaiting.insert_or_assign(path, Agreement{std::move(*entry), *sent});
      continue;
    }
    journal->insert_or_assign(std::move(path), std::move(*entry));
  }
  read.complete = at;
  return read;
}

Journal with_agreements(Journal journal, Agreements agreements, const RemoteTree& server) {
  // Each agreement is taken out as it is applied, so the two never both hold every path.
  agreements.drain([&](std::string_view path, Agreement&& agreement) {
    apply_agreement(journal, path, std::move(agreement), &server);
  });
  return journal;
}

}  // namespace velto
