#pragma once

#include "sync/apply.h"
#include "sync/config.h"
#include "sync/records.h"

namespace velto {

// How one pass runs, beyond what the configuration says.
struct PassOptions {
  // Lets this pass delete more files than the configuration's maxDeletePercent allows.
  bool allow_mass_delete = false;
};

// One full two-way pass for a resolved configuration: lists both trees, plans against the
// journal (files on both sides that hold the same bytes are agreed on, not made conflicts),
// applies the plan, and saves the journal, the pairing, the new conflicts and the activity.
// Holds the local folder's lock throughout. Fails as a whole, before anything is changed,
// when another process holds the lock, and when the plan would delete at least 10 files on
// one side and more than maxDeletePercent of the files the journal holds (unless
// `options.allow_mass_delete`); fails too when the pass cannot start or finish (the server,
// the credentials, the local folder or the state folder). A failed operation is counted in
// the summary and the pass goes on. Nothing is written locally before the server has
// answered, so a server that cannot be reached or trusted leaves the local folder as it was.
[[nodiscard]] Result<SyncSummary> sync_once(const SyncConfig& config, const Reporter& reporter,
                                            const PassOptions& options = {});

}  // namespace velto
