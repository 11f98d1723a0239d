#pragma once

#include <optional>
#include <string_view>

#include "sync/core/error.h"
#include "sync/core/records.h"
#include "sync/state/config.h"

namespace velto {

// Settling one recorded conflict.
struct Resolution {
  enum Value { KeepLocal, KeepRemote, KeepBoth };
  Value value = KeepBoth;

  // The nine accepted words, trimmed and ASCII case folded; nothing otherwise.
  static std::optional<Resolution> parse(std::string_view text);
  // "resolveKeepLocal", "resolveKeepRemote" or "resolveKeepBoth".
  std::string_view activity_kind() const;
};

// Settles the recorded conflict of `path` as `choice` says, on both sides, and removes its
// record. A damaged state file is kept aside first, and `reporter` warned of it. What it
// removes or replaces locally goes to the trash, and what it sends or deletes on the server
// must still be what the last pass agreed on (a condition, where the tag is strong). Only what the
// resolution did is agreed on anew in the journal; an unrelated edit waiting for the next pass
// stays unsynchronised. Fails, leaving the record in place, when there is no such record, when the
// record names a path outside the local folder, or when a step fails.
[[nodiscard]] Result<void> resolve_conflict(const SyncConfig& config, std::string_view path,
                                            Resolution choice, const Reporter& reporter = {});

}  // namespace velto
