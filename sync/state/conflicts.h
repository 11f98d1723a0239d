#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/error.h"
#include "sync/state/stored.h"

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

// The register in recorded order. A file with one record that cannot be used is used not at
// all: Damaged, with no records.
Loaded<std::vector<Conflict>> load_conflicts(const std::filesystem::path& local_dir);
[[nodiscard]] Result<void> save_conflicts(const std::filesystem::path& local_dir,
                                          const std::vector<Conflict>& conflicts);

// Adds each record of `added` to `register_`, replacing an older one of the same path: only
// the newest record of a path is kept, and it moves to the end.
void add_conflicts(std::vector<Conflict>& register_, const std::vector<Conflict>& added);

// The current UTC time as a conflict name shows it: "2024-05-01T09-30-00Z".
std::string utc_stamp();

// "<stem> (<mark>)<extension>" for the last name of `rel`; a counter above 1 goes inside the
// parentheses, after the mark.
std::string marked_name(std::string_view rel, std::string_view mark, unsigned counter);

// "<stem> (conflict <stamp>)<extension>" for the last name of `rel`; a counter above 1 goes
// inside the parentheses, after the stamp.
std::string conflict_name_with(std::string_view rel, const std::string& stamp, unsigned counter);

// The conflict name of `rel` with the stamp read from the clock now.
std::string conflict_name(std::string_view rel);

}  // namespace velto
