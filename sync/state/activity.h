#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/error.h"
#include "sync/state/stored.h"

namespace velto {

inline constexpr std::size_t ACTIVITY_CAP = 500;

// One event of the activity log; field names are the JSON keys.
struct ActivityEntry {
  std::int64_t tsMs = 0;
  std::string kind;
  std::string path;
  std::string detail;

  static ActivityEntry make(std::int64_t ts_ms, std::string kind, std::string path);
  static ActivityEntry with_detail(std::int64_t ts_ms, std::string kind, std::string detail);
  friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};

// <local folder>/.velto-sync/activity.json
std::filesystem::path activity_path(const std::filesystem::path& local_dir);

// The log, oldest first. A file with one entry that cannot be used is used not at all:
// Damaged, with no entries.
Loaded<std::vector<ActivityEntry>> load_activity(const std::filesystem::path& local_dir);

// Appends `entries` to `log`, keeping only the newest ACTIVITY_CAP of both.
void add_activity(std::vector<ActivityEntry>& log, const std::vector<ActivityEntry>& entries);

// Replaces the log file with `log`.
[[nodiscard]] Result<void> save_activity(const std::filesystem::path& local_dir,
                                         const std::vector<ActivityEntry>& log);

}  // namespace velto
