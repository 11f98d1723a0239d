#pragma once

#include <optional>
#include <string>

#include "sync/core/records.h"
#include "sync/engine/operation.h"
#include "sync/state/config.h"

namespace velto {

// How one pass runs, beyond what the configuration says.
struct PassOptions {
  // Lets this pass delete more files than the configuration's maxDeletePercent allows.
  bool allow_mass_delete = false;
  // When set, and the pass fails after its work began (the listings after the work, the state
  // files), receives the summary of that work, so that what was done can be told before the
  // failure.
  std::optional<SyncSummary>* work_done = nullptr;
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
// Listings, comparisons and operations use config.connections connections (apply_ops says
// in which order); after the work only the server folders that uploads, folders made or
// deleted there, and conflicts touched are listed again. A file whose upload a killed pass
// started and never saw agreed, still as it was sent, and that the server now holds shorter
// than that (the part of the body it kept) is sent again, never made a conflict or fetched.
[[nodiscard]] Result<SyncSummary> sync_once(const SyncConfig& config, const Reporter& reporter,
                                            const PassOptions& options = {});

// What a pass would do now, as far as it can be known without doing it.
struct Preview {
  SyncSummary would;                // the counters of the operations it would carry out
  std::optional<std::string> stop;  // why it would stop before changing anything
};

// Lists both trees and plans exactly as sync_once would (comparing the contents of files on
// both sides, applying the mass-deletion guard), reports the operation lines in the order the
// pass would carry them out, and changes nothing anywhere: only listings and the reads of
// the comparisons reach the server, a missing remote base is reported and not created, no
// local file or state file is written, and no lock is taken.
[[nodiscard]] Result<Preview> preview_pass(const SyncConfig& config, const Reporter& reporter,
                                           const PassOptions& options = {});

}  // namespace velto
