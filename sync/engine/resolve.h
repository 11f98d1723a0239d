#pragma once

#include <functional>
#include <optional>
#include <string>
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

// Which recorded conflicts a resolution settles: the one whose path is `path`, or, when no
// record has that path, every one below the folder `path`; with `all`, every one.
struct ConflictSelection {
  std::string path;
  bool all = false;
};

// Hears of each conflict a resolution settled (an empty result) or could not settle.
using ResolvedFn = std::function<void(const std::string& path, const Result<void>& outcome)>;

// Settles the selected conflicts as `choice` says, on both sides, and removes their records,
// all under one lock of the folder and with one listing of both sides at the end. A damaged
// state file is kept aside first, and `reporter` warned of it. What it removes or replaces
// locally goes to the trash, and what it sends or deletes on the server must still be what the
// last pass agreed on (a condition, where the tag is strong). Only what the resolution did is
// agreed on anew in the journal; an unrelated edit waiting for the next pass stays
// unsynchronised. Each record is settled on its own, in register order, and `on_each` told of
// it: one that fails (it names a path outside the local folder, or a step fails) keeps its
// record, and the others go on. Fails before anything is done when nothing is selected ("no
// unresolved conflict for" the path; with `all`, an empty register is no failure), and after
// the work when the listing or the saving of the state fails.
[[nodiscard]] Result<void> resolve_conflicts(const SyncConfig& config,
                                             const ConflictSelection& selection, Resolution choice,
                                             const Reporter& reporter, const ResolvedFn& on_each);

// resolve_conflicts of `path`, failing with the first failure of a conflict it selected.
[[nodiscard]] Result<void> resolve_conflict(const SyncConfig& config, std::string_view path,
                                            Resolution choice, const Reporter& reporter = {});

}  // namespace velto
