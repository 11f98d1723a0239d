#pragma once

#include <functional>
#include <optional>

#include "sync/core/records.h"
#include "sync/engine/operation.h"
#include "sync/engine/server_watch.h"
#include "sync/local/local_events.h"
#include "sync/state/config.h"

namespace velto {

// What a local pass came to.
struct LocalPassOutcome {
  // False when it found nothing to do and so printed and wrote nothing.
  bool ran = false;
  SyncSummary summary;
  // It met what only a whole pass can settle (a refusal, a failed operation, a state folder
  // that is new or another pairing's, uploads a cut-off pass left): the watch should run one
  // soon.
  bool wants_whole_pass = false;
};

// A pass over just the paths the watch saw change (`changes`, not unknown): their folders
// looked at one level deep, what appeared or went as a folder with everything below it
// (local_scope.h), the journal there, and of the server only what the journal last agreed on
// for those paths. Plans, guards, carries out and settles as sync_once does, with the same
// engine: every write is conditioned on the journalled version (an upload over a file on its
// tag, a new file on there being none, a deletion and a move on the tag), and where that
// cannot hold (the journalled tag is weak or missing, or `traits` does not know the server to
// keep to conditions) the path is first looked at on the server (PROPFIND of depth 0, or of
// depth 1 for a folder to be made). A refused write fails its operation and leaves the path to
// the next whole pass. The mass-deletion guard counts against every file the journal holds;
// exclusions, names no pass carries, folders the scan cannot list, the trash and the state
// folder's lock, recovery and activity log hold as in a whole pass. The journal it saves
// differs from the one it read only at the paths in its scope; it leaves lastpass.json, the
// record of whole passes, alone. Calls `starting` once it knows it has work, before its first
// line ("Local pass over N changed path(s)"), then reports as a pass does. Fails as a whole as
// sync_once does (the lock, the mass-deletion guard, the server, the state folder).
[[nodiscard]] Result<LocalPassOutcome> local_pass(const SyncConfig& config,
                                                  const LocalChanges& changes,
                                                  const Reporter& reporter,
                                                  const ServerTraits& traits,
                                                  const std::function<void()>& starting);

}  // namespace velto
