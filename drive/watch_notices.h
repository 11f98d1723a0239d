#pragma once

#include <chrono>
#include <optional>

#include "sync/core/error.h"
#include "sync/engine/server_watch.h"
#include "sync/engine/watch_schedule.h"
#include "sync/local/local_events.h"
#include "sync/state/config.h"

namespace velto {

// What the watch keeps from one pass to the next: the change notices, which pass comes next,
// and what it has learnt of the server.
struct Watching {
  std::optional<LocalEvents> events;
  WatchSchedule schedule;
  ServerTraits server;
  std::optional<Error> lost;  // why notices stopped; they are taken up anew before a pass
  bool skips = true;          // whole passes that could find nothing are skipped
};

// Starts watching the local folder; without notices, says once on standard error that passes
// wait for the interval, and why.
std::optional<LocalEvents> start_watching(const SyncConfig& config);

// Whether something below the local folder changed within `timeout`. Once changes can no
// longer be seen, stops watching until the next pass; anything may have changed then.
bool local_change(Watching& w, std::chrono::milliseconds timeout);

// After notices were lost: watches anew, and has a whole pass look at everything; when that
// cannot be, says once why passes now wait for the interval.
void watch_again(Watching& w, const SyncConfig& config);

// The changes seen since the last look, for the next pass to carry; with `after_pass`, only
// those that do not read as the journal the pass saved (its own downloads, renames and
// deletions do).
void take_notices(Watching& w, const SyncConfig& config, bool after_pass);

// Returns when the next pass is due: when the schedule has the next whole pass, or once local
// changes have settled (quiet for a second, or five seconds after the first). `changed` says
// that changes are already waiting. Blocks in the kernel meanwhile.
void wait_for_next_pass(Watching& w, bool changed);

// A pause of a few seconds while the "paused" flag holds: notices are gathered, not acted on,
// for the passes after it.
void wait_paused(Watching& w);

// After a pass the server did not answer: asks it again after growing pauses, up to the
// interval, and returns once it answers, saying so in one line; the pass that follows is a
// whole pass. Local changes are read meanwhile, so that none is lost to a full queue, and left
// for the passes that follow.
void wait_for_server(const SyncConfig& config, Watching& w);

}  // namespace velto
