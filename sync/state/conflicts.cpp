/*
 * Stores the list of open conflicts as a JSON array and builds the file names for conflict copies.
 * The list is loaded, merged in memory by add_conflicts and saved whole. The naming functions work
 * on text alone and do not look at the disk, so finding a free name by raising the counter is up
 * to the caller.
 */
#include "sync/state/conflicts.h"

#include <algorithm>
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

// All three fields are required, as save_conflicts writes each of them even when empty.
std::optional<Conflict> conflict_from_json(const ordered_json& value) {
  Conflict record;
  if (!read_fields(value, {{"path", &record.path},
                           {"conflictCopy", &record.conflictCopy},
                           {"detectedMs", nullptr, &record.detectedMs}})) {
    return std::nullopt;
  }
  return record;
}

}  // namespace

fs::path conflicts_path(const fs::path& local_dir) {
  return state_dir(local_dir) / "conflicts.json";
}

Loaded<std::vector<Conflict>> load_conflicts(const fs::path& local_dir) {
  return load_json_records(conflicts_path(local_dir), conflict_from_json);
}

Result<void> save_conflicts(const fs::path& local_dir, const std::vector<Conflict>& conflicts) {
  ordered_json doc = ordered_json::array();
  for (const Conflict& record : conflicts) {
    ordered_json item = ordered_json::object();
    item["path"] = record.path;
    item["conflictCopy"] = record.conflictCopy;
    item["detectedMs"] = record.detectedMs;
    doc.push_back(std::move(item));
  }
  // Through a temporary file: a register cut short would forget every open conflict.
  return write_file_atomically(conflicts_path(local_dir), dump_json(doc), STATE_FILE_MODE);
}

void add_conflicts(std::vector<Conflict>& register_, const std::vector<Conflict>& added) {
  for (const Conflict& record : added) {
    // Erasing before appending keeps one record per path, also when `added` repeats a path: paths
    // a, b plus a, c give b, a, c.
    std::erase_if(register_, [&](const Conflict& old) { return old.path == record.path; });
    register_.push_back(record);
  }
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

std::string marked_name(std::string_view rel, std::string_view mark, unsigned counter) {
  const std::size_t slash = rel.rfind('/');
  const std::size_t final_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = rel.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension and becomes
  // "v1.2/readme (mark)". Only the last dot splits, so "docs/a.tar.gz" becomes "docs/a.tar
  // (mark).gz".
  const bool has_ext = dot != std::string_view::npos && dot >= final_start;
  const std::string_view stem = has_ext ? rel.substr(0, dot) : rel;
  const std::string_view ext = has_ext ? rel.substr(dot) : std::string_view();
  std::string out(stem);
  out += " (";
  out += mark;
  // 0 and 1 both add nothing; the first number to appear is 2.
  if (counter > 1) {
    out += ' ';
    out += std::to_string(counter);
  }
  out += ")";
  out += ext;
  return out;
}

std::string conflict_name_with(std::string_view rel, const std::string& stamp, unsigned counter) {
  return marked_name(rel, "conflict " + stamp, counter);
}

// Reads the clock on each call; to try several counters under one stamp, take utc_stamp once and
// use conflict_name_with.
std::string conflict_name(std::string_view rel) { return conflict_name_with(rel, utc_stamp(), 1); }

}  // namespace velto
