#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/error.h"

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

// The log, oldest first; empty when missing or damaged.
std::vector<ActivityEntry> load_activity(const std::filesystem::path& local_dir);

// Appends and keeps the newest 500. An empty list touches nothing.
[[nodiscard]] Result<void> append_activity(const std::filesystem::path& local_dir,
                                           const std::vector<ActivityEntry>& entries);

}  // namespace velto
