#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "drive/commands.h"
#include "drive/failure_lines.h"
#include "drive/fatal.h"
#include "drive/json_output.h"
#include "drive/progress_line.h"
#include "sync/engine/connect.h"
#include "sync/engine/quiet.h"
#include "sync/local/local_events.h"
#include "sync/state/partials.h"
#include "sync/transport/retry.h"

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A burst of local changes goes in one pass: it starts once the folder has been quiet this
// long...
constexpr milliseconds QUIET_BEFORE_PASS{1000};
// ...but no later than this after the first change, however long the burst.
constexpr milliseconds LONGEST_DELAY{5000};
// For tests only: when set, watch ends (exit status 0) after a pass that leaves nothing for the
// next one but the interval.
constexpr const char* TEST_UNTIL_IDLE_VARIABLE = "VELTO_TEST_WATCH_UNTIL_IDLE";
// The first pause of a watch waiting for a server that stopped answering; each next one is
// twice as long, up to the interval.
constexpr milliseconds FIRST_PROBE{1000};
// Ten years: never reached, and keeps the clock arithmetic from overflowing.
constexpr std::uint64_t LONGEST_INTERVAL_MS = 10ULL * 365 * 24 * 3600 * 1000;

std::string interval_text(std::uint64_t interval_ms) {
  if (interval_ms % 1000 == 0) return std::to_string(interval_ms / 1000) + "s";
  return std::to_string(interval_ms) + "ms";
}

// After the summary of a pass whose operations failed, or that stopped early, so that a log or
// a service manager never reads such a pass as a success: one line on standard error with
// their number, or why it stopped. True when there was something to say.
bool report_failures(const SyncSummary& summary) {
  if (summary.errors == 0 && !summary.stopped) return false;
  std::cout.flush();
  if (summary.stopped) {
    std::cerr << "✗ " << *summary.stopped << '\n';
  } else {
    std::cerr << "✗ " << summary.errors << " operation(s) failed; the error lines above say why\n";
  }
  return true;
}

// "101 MiB", "1.5 GiB": where a download goes on from, at least 1 MiB.
std::string resumed_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t MIB = 1 << 20;
  if (bytes < 1024 * MIB) return std::to_string(bytes / MIB) + " MiB";
  const std::uint64_t tenths = bytes * 10 / (1024 * MIB);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GiB";
}

// On a terminal, a download that goes on from what an earlier attempt kept says from where:
// "  download     big.iso (resumed at 101 MiB)". A pipe or a log keeps the line as it was.
Reporter marking_resumes(Reporter reporter, const std::filesystem::path& local_dir) {
  if (::isatty(STDOUT_FILENO) == 0) return reporter;
  reporter.on_op = [local_dir, base = reporter.on_op](const std::string& kind,
                                                      const std::string& path) {
    const std::uint64_t held =
        kind == label(OpKind::Download) ? kept_partial_bytes(local_dir, path) : 0;
    base(kind, held == 0 ? path : path + " (resumed at " + resumed_size_text(held) + ")");
  };
  return reporter;
}

// How a pass shows itself: as console lines, or as JSON lines for scripts.
struct Output {
  bool json = false;
  std::string login;  // the command that signs in again, for a refused sign-in
  std::filesystem::path local_dir;
  FailureRuns runs;

  Reporter reporter() const {
    if (json) return json_reporter(local_dir);
    return runs.around(marking_resumes(cli_reporter(), local_dir));
  }
  void pass_start(const SyncConfig& config, bool dry_run) const {
    if (json) print_pass_start(config, dry_run);
  }
  void summary(const SyncSummary& summary, bool dry_run = false) const {
    if (json) {
      print_pass_end(summary, dry_run);
    } else {
      std::cout << summary_text(summary, dry_run ? "Dry run" : "Done");
    }
  }
  // The pass failed as a whole: a "✗" line on standard error, and a JSON line saying so.
  void failed(const std::string& message) const {
    if (json) print_pass_failed(message);
    std::cout.flush();
    std::cerr << "✗ " << message << '\n';
  }
  // After a pass, whatever became of it: the summary of what it did, then what went wrong.
  // A pass that failed after its work began (`work_done`) tells that work first. True when
  // something went wrong.
  bool pass_end(const Result<SyncSummary>& result, const std::optional<SyncSummary>& work_done,
                const SyncConfig& config) const {
    runs.finish();
    if (result) {
      summary(*result);
      return report_failures(*result);
    }
    if (work_done) {
      summary(*work_done);
      if (work_done->stopped) report_failures(*work_done);
    }
    failed(explained(result.error(), config, login));
    return true;
  }
};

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

// Whether the changes seen since the last look call for a pass: those of paths that do not
// read as the journal the last pass saved (a pass's own downloads, renames and deletions do),
// and any that could not be told.
bool changes_call_for_pass(std::optional<LocalEvents>& events, const SyncConfig& config) {
  if (local_change(events, milliseconds(0), config) && !events) return true;
  const LocalChanges changes = events->take_changes();
  if (changes.unknown) return true;
  if (changes.paths.empty() && changes.trees.empty()) return false;
  return !reads_as_agreed(config.localDir, config.excludes, changes.paths, changes.trees);
}

// How a pass of a watch ended: local changes arrived while it ran that it did not make
// itself, or the server stopped answering (the pass stopped for it, or failed as a whole with
// a transient fault).
struct PassEnd {
  bool changed = false;
  bool server_gone = false;
};

// One pass, printed as `run` prints it, or its failure on standard error.
PassEnd watch_pass(const SyncConfig& config, std::optional<LocalEvents>& events,
                   const Output& output) {
  // What changed before the pass is for the pass to carry.
  if (events) static_cast<void>(local_change(events, milliseconds(0), config));
  if (events) events->take_changes();
  Reporter reporter = output.reporter();
  if (events) {
    // Events are taken at every operation, so that a long pass cannot overflow the queue.
    reporter.on_operation = [&, tell = reporter.on_operation](const OpNotice& op) {
      if (tell) tell(op);
      if (events) static_cast<void>(local_change(events, milliseconds(0), config));
    };
  }
  output.pass_start(config, false);
  std::optional<SyncSummary> work_done;
  PassOptions pass;
  pass.work_done = &work_done;
  const Result<SyncSummary> summary =
      output.json ? sync_once(config, reporter, pass) : pass_with_progress(config, reporter, pass);
  output.pass_end(summary, work_done, config);
  const bool gone = summary ? summary->unreachable : is_transient(summary.error());
  return PassEnd{events && changes_call_for_pass(events, config), gone};
}

// After a pass the server did not answer: asks it again after growing pauses, and returns
// once it answers, saying so in one line. Local changes are read meanwhile, so that none is
// lost to a full queue, and left for the pass that follows.
void wait_for_server(const SyncConfig& config, std::optional<LocalEvents>& events,
                     milliseconds interval) {
  for (milliseconds pause = std::min(FIRST_PROBE, interval);;
       pause = std::min(2 * pause, interval)) {
    const Clock::time_point due = Clock::now() + pause;
    for (Clock::time_point now = Clock::now(); now < due; now = Clock::now()) {
      if (!events) {
        std::this_thread::sleep_until(due);
        break;
      }
      static_cast<void>(local_change(events, std::chrono::ceil<milliseconds>(due - now), config));
    }
    if (server_answers(config)) {
      std::cout.flush();
      std::cerr << "• The server answers again; the next pass starts now\n";
      return;
    }
  }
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
  reporter.on_warning = [](const std::string& line) { std::cerr << "• " + line + '\n'; };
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
  reporter.on_warning = [&](const std::string& line) {
    progress.around_output([&] { base.warning(line); });
  };
  if (base.on_failure) {
    reporter.on_failure = [&](const OpNotice* op, const std::string& message) {
      progress.around_output([&] { base.on_failure(op, message); });
    };
  }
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
  // Likewise only a pass that sent requests again after transient faults.
  if (s.retries > 0) text += " retries " + to_string(s.retries);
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
  Output output;
  output.json = options.json;
  output.login = login_command(options);
  output.local_dir = config.localDir;
  PassOptions pass;
  pass.allow_mass_delete = options.allow_mass_delete;
  output.pass_start(config, options.dry_run);
  if (options.dry_run) {
    const Result<Preview> preview = preview_pass(config, output.reporter(), pass);
    output.runs.finish();
    // As the pass would end.
    if (!preview || preview->stop) {
      output.failed(preview ? *preview->stop : explained(preview.error(), config, output.login));
      return 1;
    }
    output.summary(preview->would, true);
    return 0;
  }
  std::optional<SyncSummary> work_done;
  pass.work_done = &work_done;
  const Result<SyncSummary> summary = options.json
                                          ? sync_once(config, output.reporter(), pass)
                                          : pass_with_progress(config, output.reporter(), pass);
  return output.pass_end(summary, work_done, config) ? 1 : 0;
}

void watch(const Options& options) {
  run_watch(config_or_exit(options, true), options.json, login_command(options));
}
void run_watch(const SyncConfig& config, bool json, const std::string& login) {
  Output output;
  output.json = json;
  output.login = login;
  output.local_dir = config.localDir;
  std::ostringstream banner;
  banner << "• Watching " << config.localDir << " ⇄ " << config.serverUrl << " every "
         << config.intervalMs / 1000 << "s (Ctrl-C to stop)\n";
  // With JSON on standard output, the people's line goes to standard error, the service's log.
  if (json) {
    print_watch_start(config);
    std::cerr << banner.str();
  } else {
    std::cout << banner.str();
  }
  // Watching starts before the first pass, so that no change made during it goes unseen.
  std::optional<LocalEvents> events = start_watching(config);
  const milliseconds interval(std::min(config.intervalMs, LONGEST_INTERVAL_MS));
  // For tests: the watch ends once it would wait for the interval alone, so that the passes
  // it ran for what it saw can be counted.
  const bool until_idle = std::getenv(TEST_UNTIL_IDLE_VARIABLE) != nullptr;
  for (;;) {
    const PassEnd end = watch_pass(config, events, output);
    if (end.server_gone) {
      wait_for_server(config, events, interval);
      continue;
    }
    if (until_idle && !end.changed) std::exit(0);
    wait_for_next_pass(config, events, Clock::now() + interval, end.changed);
  }
}

}  // namespace velto
