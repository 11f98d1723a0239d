#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sync/local/local_events.h"

namespace velto {

// When a watch runs which pass. Whole passes (sync_once) find what changed on the server and
// anything a local change notice may have missed: every interval after the last one ended, and
// at once when the changes seen cannot be told (a notice queue that overflowed, a lost watch,
// the local folder gone or back) or a local pass met what only a whole pass can settle.
// Between them, local passes (local_pass.h) carry the local changes the watch saw.
//
// An idle watch skips the work of a whole pass that could find nothing: when the last whole
// pass found nothing to do, nothing has changed here since (the notices working all along),
// and the server's tree reads byte for byte as it did just before that pass
// (tree_fingerprint), the pass would only find the same. At least every
// LONGEST_WITHOUT_WHOLE_PASS a whole pass runs all the same: the full scan of the local folder
// is the safety net for what notices cannot tell.

// A whole pass may take at most this share of the watch's time: one that takes longer than
// a quarter of the interval stretches the pause after it to four times its own length, so
// that a large tree is never listed back to back.
inline constexpr int WHOLE_PASS_SHARE = 5;

// The longest an idle watch goes without a whole pass.
inline constexpr std::chrono::hours LONGEST_WITHOUT_WHOLE_PASS{1};

// The pause after a whole pass that took `took`: the interval, or (WHOLE_PASS_SHARE - 1)
// times `took` when that is longer.
std::chrono::milliseconds pause_after_whole_pass(std::chrono::milliseconds interval,
                                                 std::chrono::milliseconds took);

// A span of time as people read it: "850ms", "37s", "2m 28s", "1h 5m".
std::string span_text(std::chrono::milliseconds span);

// The line a watch says when a whole pass stretches the pause after it: "A whole pass took
// 37s, more than a fifth of the time at the 30s interval; the next one starts in 2m 28s".
std::string stretched_pause_line(std::chrono::milliseconds interval, std::chrono::milliseconds took,
                                 std::chrono::milliseconds pause);

// What a watch keeps between its passes: the local changes it saw and has not carried yet,
// when the next whole pass is due, and whether one could find anything.
class WatchSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The first pass is a whole one.
  explicit WatchSchedule(std::chrono::milliseconds interval);

  // Local changes seen; unknown ones call for a whole pass.
  void saw(LocalChanges changes);
  // Changes can no longer be told (notices lost): a whole pass is due now.
  void whole_pass_wanted();

  // Whether the pass to run at `now` is a whole pass; otherwise a local pass over waiting().
  bool whole_pass_due(Clock::time_point now) const;
  // Whether anything calls for a pass before the interval: changes waiting, or a whole pass
  // wanted now.
  bool pass_wanted() const;
  const LocalChanges& waiting() const { return waiting_; }

  // The fingerprint of the server's tree taken just before the last whole pass, when that
  // pass found nothing to do and a whole pass due at `now` could find nothing else unless
  // the server's tree changed: nothing changed here since, no whole pass is wanted for another
  // reason, and LONGEST_WITHOUT_WHOLE_PASS has not passed.
  std::optional<std::uint64_t> settled_fingerprint(Clock::time_point now) const;

  // A whole pass that began at `started` has ended at `ended`: it carried every change seen
  // before it began (those seen while it ran are to be handed to saw()), and the next is due
  // after the pause the interval and its length call for, which is returned. `settled` is the
  // fingerprint taken just before it when it found nothing to do.
  std::chrono::milliseconds whole_pass_ran(Clock::time_point started, Clock::time_point ended,
                                           std::optional<std::uint64_t> settled = std::nullopt);
  // The whole pass due was not run, the server's tree found unchanged between `started` and
  // `ended`: the next is due as after a whole pass that long.
  std::chrono::milliseconds whole_pass_skipped(Clock::time_point started, Clock::time_point ended);
  // A local pass has carried the waiting changes (`ran` when it changed anything);
  // `wants_whole` when it met what only a whole pass can settle, which is then due at once.
  void local_pass_ran(bool ran, bool wants_whole);
  // A local pass failed as a whole: the next whole pass carries its changes, one interval
  // from `now` at the latest.
  void local_pass_failed(Clock::time_point now);

  // When the next whole pass is due.
  Clock::time_point next_whole_pass() const { return next_whole_; }
  std::chrono::milliseconds interval() const { return interval_; }

 private:
  std::chrono::milliseconds pause_after(Clock::time_point started, Clock::time_point ended);

  std::chrono::milliseconds interval_;
  Clock::time_point next_whole_;
  bool whole_wanted_ = true;
  LocalChanges waiting_;
  std::optional<std::uint64_t> settled_;
  Clock::time_point last_whole_{};
};

}  // namespace velto
