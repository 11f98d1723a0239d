#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/types.h"

namespace velto {

// One unresolved conflict; field names are the JSON keys.
struct Conflict {
  std::string path;
  std::string conflictCopy;
  std::int64_t detectedMs = 0;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// <local folder>/.velto-sync/conflicts.json
std::filesystem::path conflicts_path(const std::filesystem::path& local_dir);

// The register in recorded order; empty when missing or damaged.
std::vector<Conflict> load_conflicts(const std::filesystem::path& local_dir);
[[nodiscard]] Result<void> save_conflicts(const std::filesystem::path& local_dir,
                                          const std::vector<Conflict>& conflicts);

// Adds each new record, replacing an older one of the same path. An empty list touches
// nothing.
[[nodiscard]] Result<void> record_conflicts(const std::filesystem::path& local_dir,
                                            const std::vector<Conflict>& conflicts);

}  // namespace velto
