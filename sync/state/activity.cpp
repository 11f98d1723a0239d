/*
 * Keeps a history of events as one JSON array in the state folder. A caller loads the log, adds
 * entries to it in memory and then saves the whole array again; add_activity touches no file, so
 * its changes last only once save_activity succeeds. The size cap is applied when entries are
 * added, not when they are loaded or saved.
 */
#include "sync/state/activity.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "sync/core/files.h"
#include "sync/core/json.h"
#include "sync/state/journal.h"

namespace velto {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The false flags go with path and detail, the two fields to_json_value leaves out when empty; a
// missing one keeps its default "".
std::optional<ActivityEntry> entry_from_json(const ordered_json& value) {
  ActivityEntry entry;
  if (!read_fields(value, {{"tsMs", nullptr, &entry.tsMs},
                           {"kind", &entry.kind},
                           {"path", &entry.path, nullptr, false},
                           {"detail", &entry.detail, nullptr, false}})) {
    return std::nullopt;
  }
  return entry;
}

ordered_json to_json_value(const ActivityEntry& entry) {
  ordered_json out = ordered_json::object();
  out["tsMs"] = entry.tsMs;
  out["kind"] = entry.kind;
  if (!entry.path.empty()) out["path"] = entry.path;
  if (!entry.detail.empty()) out["detail"] = entry.detail;
  return out;
}

}  // namespace

fs::path activity_path(const fs::path& local_dir) { return state_dir(local_dir) / "activity.json"; }

ActivityEntry ActivityEntry::make(std::int64_t ts_ms, std::string kind, std::string path) {
  return ActivityEntry{ts_ms, std::move(kind), std::move(path), {}};
}

ActivityEntry ActivityEntry::with_detail(std::int64_t ts_ms, std::string kind, std::string detail) {
  return ActivityEntry{ts_ms, std::move(kind), {}, std::move(detail)};
}

Loaded<std::vector<ActivityEntry>> load_activity(const fs::path& local_dir) {
  return load_json_records(activity_path(local_dir), entry_from_json);
}

void add_activity(std::vector<ActivityEntry>& log, const std::vector<ActivityEntry>& entries) {
  // Only the newest entries can stay; the others are never copied.
  const auto newest = entries.size() > ACTIVITY_CAP
                          ? entries.end() - static_cast<std::ptrdiff_t>(ACTIVITY_CAP)
                          : entries.begin();
  // Oldest entries sit at the front, so trimming there keeps the newest: 498 entries plus 5 make
  // 503, and the first 3 go. `entries` must not be `log` itself, as insert cannot take iterators
  // into its own vector.
  log.insert(log.end(), newest, entries.end());
  if (log.size() > ACTIVITY_CAP) {
    log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(ACTIVITY_CAP));
  }
}

Result<void> save_activity(const fs::path& local_dir, const std::vector<ActivityEntry>& log) {
  ordered_json doc = ordered_json::array();
  for (const ActivityEntry& entry : log) doc.push_back(to_json_value(entry));
  // Written whole through a temporary file: a crash mid-write must not cost the history.
  return write_file_atomically(activity_path(local_dir), dump_json(doc), STATE_FILE_MODE);
}

}  // namespace velto
