#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "sync/core/error.h"
#include "sync/state/stored.h"

namespace velto {

// What the last pass on a local folder came to; field names are the JSON keys of its file.
struct LastPass {
  std::int64_t tsMs = 0;        // when it ended
  std::int64_t durationMs = 0;  // how long it ran
  std::int64_t operations = 0;  // operations carried out
  std::int64_t errors = 0;      // operations that failed, and folders that could not be listed
  std::string stopped;          // why it stopped before its plan was through; "" when it did not
  // The pause a watch takes after this pass before its next whole pass (the interval, or longer
  // after a long pass); 0 when no watch ran it.
  std::int64_t pauseMs = 0;
  friend bool operator==(const LastPass&, const LastPass&) = default;
};

// <local folder>/.velto-sync/lastpass.json
std::filesystem::path last_pass_path(const std::filesystem::path& local_dir);

// The record: Held, or Missing or Damaged with an empty one. Only tsMs is required, so that a
// record with fewer or more keys than these (another build's) still reads.
Loaded<LastPass> load_last_pass(const std::filesystem::path& local_dir);

// Replaces the file atomically; "stopped" and "pauseMs" are written only when not empty or 0.
[[nodiscard]] Result<void> save_last_pass(const std::filesystem::path& local_dir,
                                          const LastPass& last);

}  // namespace velto
