#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <thread>

#include "drive/commands.h"
#include "drive/fatal.h"
#include "drive/progress_line.h"
#include "sync/local/local_events.h"

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A burst of local changes goes in one pass: it starts once the folder has been quiet this
// long...
constexpr milliseconds QUIET_BEFORE_PASS{1000};
// ...but no later than this after the first change, however long the burst.
constexpr milliseconds LONGEST_DELAY{5000};
// Ten years: never reached, and keeps the clock arithmetic from overflowing.
constexpr std::uint64_t LONGEST_INTERVAL_MS = 10ULL * 365 * 24 * 3600 * 1000;

std::string interval_text(std::uint64_t interval_ms) {
  if (interval_ms % 1000 == 0) return std::to_string(interval_ms / 1000) + "s";
  return std::to_string(interval_ms) + "ms";
}

// After the summary of a pass whose operations failed, so that a log or a service manager
// never reads such a pass as a success: one line on standard error with their number. True
// when there was something to say.
bool report_failures(const SyncSummary& summary) {
  if (summary.errors == 0) return false;
  std::cout.flush();
  std::cerr << "✗ " << summary.errors << " operation(s) failed; the error lines above say why\n";
  return true;
}

// Says once, on standard error, that passes now wait for the interval, and why.
void report_unwatched(const Error& why, const SyncConfig& config) {
  std::cerr << "• Local changes are not watched (" << why.message << "); passes run every "
            << interval_text(config.intervalMs) << '\n';
}

std::optional<LocalEvents> start_watching(const SyncConfig& config) {
  Result<LocalEvents> events = LocalEvents::start(config.localDir, config.excludes);
  if (events) return std::move(*events);
  report_unwatched(events.error(), config);
  return std::nullopt;
}

// Whether something below the local folder changed within `timeout`. Once changes can no
// longer be seen, says so and stops watching; anything may have changed then.
bool local_change(std::optional<LocalEvents>& events, milliseconds timeout,
                  const SyncConfig& config) {
  Result<bool> changed = events->changed_within(timeout);
  if (changed) return *changed;
  report_unwatched(changed.error(), config);
  events.reset();
  return true;
}

// One pass, printed as `run` prints it, or its failure on standard error. True when local
// changes arrived while it ran, its own downloads among them.
bool watch_pass(const SyncConfig& config, std::optional<LocalEvents>& events) {
  bool changed = false;
  Reporter reporter = cli_reporter();
  if (events) {
    // Events are taken at every operation, so that a long pass cannot overflow the queue.
    reporter.on_op = [&, print = reporter.on_op](const std::string& kind, const std::string& path) {
      print(kind, path);
      if (events && local_change(events, milliseconds(0), config)) changed = true;
    };
  }
  Result<SyncSummary> summary = pass_with_progress(config, reporter, {});
  if (summary) {
    std::cout << summary_text(*summary);
    report_failures(*summary);
  } else {
    std::cerr << "✗ " << summary.error().message << '\n';
  }
  if (events && local_change(events, milliseconds(0), config)) changed = true;
  return changed;
}

// Returns when the next pass is due: at `interval_due`, or once local changes have settled
// (quiet for QUIET_BEFORE_PASS, or LONGEST_DELAY after the first). `changed` says that
// changes are already waiting. Blocks in the kernel meanwhile.
void wait_for_next_pass(const SyncConfig& config, std::optional<LocalEvents>& events,
                        Clock::time_point interval_due, bool changed) {
  std::optional<Clock::time_point> first, last;
  if (changed) first = last = Clock::now();
  for (;;) {
    Clock::time_point due = interval_due;
    if (first) due = std::min({due, *last + QUIET_BEFORE_PASS, *first + LONGEST_DELAY});
    const Clock::time_point now = Clock::now();
    if (now >= due) return;
    if (!events) {
      std::this_thread::sleep_until(due);
      return;
    }
    if (local_change(events, std::chrono::ceil<milliseconds>(due - now), config)) {
      last = Clock::now();
      if (!first) first = last;
    }
  }
}

}  // namespace

Reporter cli_reporter() {
  Reporter reporter;
  // Each line goes out in one piece: the output is unit-buffered, and a pass prints a line
  // per operation.
  reporter.on_status = [](const std::string& message) { std::cout << "• " + message + '\n'; };
  reporter.on_op = [](const std::string& kind, const std::string& path) {
    std::string line = "  " + kind;
    if (line.size() < 14) line.resize(14, ' ');
    std::cout << line + ' ' + path + '\n';
  };
  return reporter;
}

Result<SyncSummary> pass_with_progress(const SyncConfig& config, Reporter reporter,
                                       const PassOptions& options) {
  reporter.meter = std::make_shared<TransferMeter>();
  // Gone, and its line cleared, before the caller prints the summary or the failure.
  ProgressLine progress(reporter.meter);
  const Reporter base = reporter;
  reporter.on_status = [&](const std::string& message) {
    progress.around_output([&] { base.status(message); });
  };
  reporter.on_op = [&](const std::string& kind, const std::string& path) {
    progress.around_output([&] { base.op(kind, path); });
  };
  return sync_once(config, reporter, options);
}

std::string summary_text(const SyncSummary& s, std::string_view lead) {
  using std::to_string;
  std::string text = "✓ " + std::string(lead) + " — ↑" + to_string(s.uploads) + " ↓" +
                     to_string(s.downloads) + " +dir(" + to_string(s.local_dirs) + "/" +
                     to_string(s.remote_dirs) + ") −local " + to_string(s.local_deletes) +
                     " −remote " + to_string(s.remote_deletes) + " conflicts " +
                     to_string(s.conflicts);
  // Only a pass that moved something says so: every other summary reads as it always has.
  if (s.local_moves > 0 || s.remote_moves > 0) {
    text += " moved(" + to_string(s.local_moves) + "/" + to_string(s.remote_moves) + ")";
  }
  text += "\n";
  if (!s.conflict_copies.empty()) {
    text += "  conflict copies: ";
    for (std::size_t i = 0; i < s.conflict_copies.size(); ++i) {
      if (i > 0) text += ", ";
      text += s.conflict_copies[i];
    }
    text += "\n";
  }
  return text;
}

int run(const Options& options) {
  const SyncConfig config = config_or_exit(options, true);
  PassOptions pass;
  pass.allow_mass_delete = options.allow_mass_delete;
  if (options.dry_run) {
    const Preview preview = fatal(preview_pass(config, cli_reporter(), pass));
    if (preview.stop) {
      // As the pass would end.
      std::cout.flush();
      std::cerr << "✗ " << *preview.stop << '\n';
      return 1;
    }
    std::cout << summary_text(preview.would, "Dry run");
    return 0;
  }
  const SyncSummary summary = fatal(pass_with_progress(config, cli_reporter(), pass));
  std::cout << summary_text(summary);
  return report_failures(summary) ? 1 : 0;
}

void watch(const Options& options) { run_watch(config_or_exit(options, true)); }
void run_watch(const SyncConfig& config) {
  std::cout << "• Watching " << config.localDir << " ⇄ " << config.serverUrl << " every "
            << config.intervalMs / 1000 << "s (Ctrl-C to stop)\n";
  // Watching starts before the first pass, so that no change made during it goes unseen.
  std::optional<LocalEvents> events = start_watching(config);
  const milliseconds interval(std::min(config.intervalMs, LONGEST_INTERVAL_MS));
  for (;;) {
    const bool changed = watch_pass(config, events);
    // The pass's own writes wake at most this one follow-up: a pass that writes nothing
    // locally leaves nothing behind to wake the next.
    wait_for_next_pass(config, events, Clock::now() + interval, changed);
  }
}

}  // namespace velto
