#include "drive/watch_notices.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include "sync/engine/connect.h"
#include "sync/engine/quiet.h"

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A burst of local changes goes in one pass: it starts once the folder has been quiet this
// long...
constexpr milliseconds QUIET_BEFORE_PASS{1000};
// ...but no later than this after the first change, however long the burst.
constexpr milliseconds LONGEST_DELAY{5000};

// The first pause of a watch waiting for a server that stopped answering; each next one is
// twice as long, up to the interval.
constexpr milliseconds FIRST_PROBE{1000};
// How often a paused watch reads the flag again.
constexpr milliseconds LOOK_AGAIN_WHILE_PAUSED{2000};

std::string interval_text(std::uint64_t interval_ms) {
  if (interval_ms % 1000 == 0) return std::to_string(interval_ms / 1000) + "s";
  return std::to_string(interval_ms) + "ms";
}

// Says once, on standard error, that passes now wait for the interval, and why.
void report_unwatched(const Error& why, const SyncConfig& config) {
  std::cerr << "• Local changes are not watched (" << why.message << "); passes run every "
            << interval_text(config.intervalMs) << '\n';
}

}  // namespace

std::optional<LocalEvents> start_watching(const SyncConfig& config) {
  Result<LocalEvents> events = LocalEvents::start(config.localDir, config.excludes);
  if (events) return std::move(*events);
  report_unwatched(events.error(), config);
  return std::nullopt;
}

bool local_change(Watching& w, milliseconds timeout) {
  Result<bool> changed = w.events->changed_within(timeout);
  if (changed) return *changed;
  w.lost = changed.error();
  w.events.reset();
  return true;
}

void watch_again(Watching& w, const SyncConfig& config) {
  if (!w.lost) return;
  const Error why = *std::exchange(w.lost, std::nullopt);
  Result<LocalEvents> events = LocalEvents::start(config.localDir, config.excludes);
  if (!events) {
    report_unwatched(events.error(), config);
    return;
  }
  std::cerr << "• Local changes may have gone unseen (" << why.message
            << "); a whole pass looks at everything\n";
  w.events = std::move(*events);
  w.schedule.whole_pass_wanted();
}

void take_notices(Watching& w, const SyncConfig& config, bool after_pass) {
  if (w.events) static_cast<void>(local_change(w, milliseconds(0)));
  if (!w.events) return;
  LocalChanges changes = w.events->take_changes();
  if (after_pass) changes = unagreed_changes(config.localDir, config.excludes, std::move(changes));
  w.schedule.saw(std::move(changes));
}

void wait_for_next_pass(Watching& w, bool changed) {
  std::optional<Clock::time_point> first, last;
  if (changed) first = last = Clock::now();
  for (;;) {
    Clock::time_point due = w.schedule.next_whole_pass();
    if (first) due = std::min({due, *last + QUIET_BEFORE_PASS, *first + LONGEST_DELAY});
    const Clock::time_point now = Clock::now();
    if (now >= due) return;
    if (!w.events) {
      std::this_thread::sleep_until(due);
      return;
    }
    if (local_change(w, std::chrono::ceil<milliseconds>(due - now))) {
      last = Clock::now();
      if (!first) first = last;
    }
  }
}

void wait_paused(Watching& w) {
  const Clock::time_point until = Clock::now() + LOOK_AGAIN_WHILE_PAUSED;
  for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
    if (!w.events) {
      std::this_thread::sleep_until(until);
      return;
    }
    local_change(w, std::chrono::ceil<milliseconds>(until - now));
  }
}

void wait_for_server(const SyncConfig& config, Watching& w) {
  const milliseconds interval = w.schedule.interval();
  for (milliseconds pause = std::min(FIRST_PROBE, interval);;
       pause = std::min(2 * pause, interval)) {
    const Clock::time_point due = Clock::now() + pause;
    for (Clock::time_point now = Clock::now(); now < due; now = Clock::now()) {
      if (!w.events) {
        std::this_thread::sleep_until(due);
        break;
      }
      static_cast<void>(local_change(w, std::chrono::ceil<milliseconds>(due - now)));
    }
    if (server_answers(config)) {
      std::cout.flush();
      std::cerr << "• The server answers again; the next pass starts now\n";
      w.schedule.whole_pass_wanted();
      return;
    }
  }
}

}  // namespace velto
