/*
 * Decides when a watch runs a whole pass and when a local one will do. Changes handed to saw()
 * gather in `waiting_` until a pass reports back, and each report clears them and may move the
 * time of the next whole pass. The fingerprint in `settled_` lets an idle watch skip a whole pass,
 * so whatever could make it outdated resets it or keeps it from being handed out.
 */
#include "sync/engine/watch_schedule.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velto {

using std::chrono::milliseconds;

namespace {

// Sorting comes first because std::unique drops only neighbouring duplicates: adding b, a to a, c
// leaves a, b, c.
void add_unique(std::vector<std::string>& into, std::vector<std::string> more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
  std::sort(into.begin(), into.end());
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

}  // namespace

// At a 30s interval, a pass of 7s gives max(30, 28) = 30s, and one of 37s gives 148s.
milliseconds pause_after_whole_pass(milliseconds interval, milliseconds took) {
  return std::max(interval, took * (WHOLE_PASS_SHARE - 1));
}

// Rounds down and shows two units at most: 59,999 ms is "59s", and 3,659 s is "1h" because seconds
// are dropped from an hour on.
std::string span_text(milliseconds span) {
  const std::int64_t ms = span.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  const std::int64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) {
    return std::to_string(s / 60) + "m" + (s % 60 ? " " + std::to_string(s % 60) + "s" : "");
  }
  const std::int64_t m = s / 60;
  return std::to_string(m / 60) + "h" + (m % 60 ? " " + std::to_string(m % 60) + "m" : "");
}

std::string stretched_pause_line(milliseconds interval, milliseconds took, milliseconds pause) {
  return "A whole pass took " + span_text(took) + ", more than a fifth of the time at the " +
         span_text(interval) + " interval; the next one starts in " + span_text(pause);
}

WatchSchedule::WatchSchedule(milliseconds interval)
    : interval_(interval), next_whole_(Clock::now()) {}

void WatchSchedule::saw(LocalChanges changes) {
  // A whole pass is already due and will scan everything, so single paths add nothing.
  if (waiting_.unknown) return;
  if (changes.unknown) {
    waiting_ = LocalChanges{{}, {}, true};
    settled_.reset();
    return;
  }
  add_unique(waiting_.paths, std::move(changes.paths));
  add_unique(waiting_.trees, std::move(changes.trees));
  // Past what a watch keeps between two looks, a whole pass is the cheaper way to carry them.
  if (waiting_.paths.size() + waiting_.trees.size() > MAX_LISTED_CHANGES) {
    waiting_ = LocalChanges{{}, {}, true};
  }
}

void WatchSchedule::whole_pass_wanted() {
  whole_wanted_ = true;
  settled_.reset();
}

bool WatchSchedule::whole_pass_due(Clock::time_point now) const {
  return whole_wanted_ || waiting_.unknown || now >= next_whole_;
}

bool WatchSchedule::pass_wanted() const {
  return whole_wanted_ || waiting_.unknown || !waiting_.paths.empty() || !waiting_.trees.empty();
}

// The age counts from the start of the last whole pass that really ran; skipped ones leave
// `last_whole_` alone, so skipping cannot go on past the limit.
std::optional<std::uint64_t> WatchSchedule::settled_fingerprint(Clock::time_point now) const {
  if (whole_wanted_ || pass_wanted() || now - last_whole_ >= LONGEST_WITHOUT_WHOLE_PASS) {
    return std::nullopt;
  }
  return settled_;
}

milliseconds WatchSchedule::pause_after(Clock::time_point started, Clock::time_point ended) {
  const milliseconds pause =
      pause_after_whole_pass(interval_, std::chrono::ceil<milliseconds>(ended - started));
  // Counted from the end of the pass, so that a long one does not eat into its own pause.
  next_whole_ = ended + pause;
  whole_wanted_ = false;
  waiting_ = LocalChanges{};
  return pause;
}

milliseconds WatchSchedule::whole_pass_ran(Clock::time_point started, Clock::time_point ended,
                                           std::optional<std::uint64_t> settled) {
  settled_ = settled;
  last_whole_ = started;
  return pause_after(started, ended);
}

milliseconds WatchSchedule::whole_pass_skipped(Clock::time_point started, Clock::time_point ended) {
  return pause_after(started, ended);
}

void WatchSchedule::local_pass_ran(bool ran, bool wants_whole) {
  waiting_ = LocalChanges{};
  // A local pass that changed nothing leaves the fingerprint valid.
  if (ran) settled_.reset();
  if (wants_whole) whole_wanted_ = true;
}

void WatchSchedule::local_pass_failed(Clock::time_point now) {
  waiting_ = LocalChanges{};
  // Without this the next whole pass could be skipped as idle, and the dropped changes would not
  // be carried.
  settled_.reset();
  // Only ever brings the whole pass forward: one due in 10s stays there at a 30s interval, one due
  // in 148s moves to 30s.
  next_whole_ = std::min(next_whole_, now + interval_);
}

}  // namespace velto
