#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "drive/commands.h"
#include "drive/failure_lines.h"
#include "drive/fatal.h"
#include "drive/json_output.h"
#include "drive/pause.h"
#include "drive/progress_line.h"
#include "drive/watch_notices.h"
#include "sync/engine/local_pass.h"
#include "sync/engine/server_watch.h"
#include "sync/state/partials.h"
#include "sync/transport/retry.h"

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// For tests only: when set, watch ends (exit status 0) after a pass that leaves nothing for the
// next one but the interval.
constexpr const char* TEST_UNTIL_IDLE_VARIABLE = "VELTO_TEST_WATCH_UNTIL_IDLE";
// For tests only: when set, watch runs every whole pass it schedules, never skipping one that
// could find nothing.
constexpr const char* TEST_EVERY_WHOLE_PASS_VARIABLE = "VELTO_TEST_WATCH_EVERY_WHOLE_PASS";
// Ten years: never reached, and keeps the clock arithmetic from overflowing.
constexpr std::uint64_t LONGEST_INTERVAL_MS = 10ULL * 365 * 24 * 3600 * 1000;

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

// Runs `work` with `reporter`, and, when standard error is a terminal, a progress line there
// while its transfers run, gone and its line cleared before the caller prints the summary or
// the failure.
template <typename Work>
auto with_progress(Reporter reporter, const Work& work) {
  reporter.meter = std::make_shared<TransferMeter>();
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
  return work(reporter);
}

// Whether a whole pass found nothing to do, so that while nothing changes it would find the
// same again.
bool found_nothing(const Result<SyncSummary>& summary) {
  return summary && operations_done(*summary) == 0 && summary->errors == 0 && !summary->stopped &&
         summary->conflict_records.empty();
}

// A whole pass, and the pause after it. While notices work, the server's tree is looked at
// first: when it is as it was before the last whole pass, which found nothing to do, and
// nothing changed here since, the pass could find nothing and is not run. True when the
// server stopped answering (the pass stopped for it, or failed with a transient fault).
bool whole_watch_pass(const SyncConfig& config, Watching& w, const Output& output,
                      const Reporter& reporter) {
  const Clock::time_point started = Clock::now();
  std::optional<std::uint64_t> fingerprint;
  if (w.events && w.skips) fingerprint = tree_fingerprint(config, w.server);
  if (fingerprint && fingerprint == w.schedule.settled_fingerprint(started)) {
    w.schedule.whole_pass_skipped(started, Clock::now());
    return false;
  }
  output.pass_start(config, false);
  std::optional<SyncSummary> work_done;
  PassOptions options;
  options.watch_interval = w.schedule.interval();
  options.work_done = &work_done;
  const Result<SyncSummary> summary = output.json ? sync_once(config, reporter, options)
                                                  : pass_with_progress(config, reporter, options);
  output.pass_end(summary, work_done, config);
  const Clock::time_point ended = Clock::now();
  const milliseconds pause = w.schedule.whole_pass_ran(
      started, ended, found_nothing(summary) ? fingerprint : std::nullopt);
  if (pause > w.schedule.interval()) {
    reporter.status(stretched_pause_line(w.schedule.interval(),
                                         std::chrono::ceil<milliseconds>(ended - started), pause));
  }
  if (summary && w.events && !w.server.keeps_conditions) learn_server_traits(config, w.server);
  return summary ? summary->unreachable : is_transient(summary.error());
}

// A local pass over the changes waiting, printed only when it has something to do. True when
// the server stopped answering.
bool local_watch_pass(const SyncConfig& config, Watching& w, const Output& output,
                      const Reporter& reporter) {
  const LocalChanges changes = w.schedule.waiting();
  bool announced = false;
  const auto starting = [&] {
    announced = true;
    output.pass_start(config, false);
  };
  const auto pass = [&](const Reporter& r) {
    return local_pass(config, changes, r, w.server, starting);
  };
  const Result<LocalPassOutcome> local =
      output.json ? pass(reporter) : with_progress(reporter, pass);
  if (!local) {
    if (!announced) starting();
    output.pass_end(std::unexpected(local.error()), std::nullopt, config);
    w.schedule.local_pass_failed(Clock::now());
    return is_transient(local.error());
  }
  if (local->ran) output.pass_end(local->summary, std::nullopt, config);
  w.schedule.local_pass_ran(local->ran, local->wants_whole_pass);
  return local->summary.unreachable;
}

// How a pass of a watch ended: something calls for another pass before the interval (local
// changes that it did not make itself, or a whole pass wanted now), or the server stopped
// answering.
struct PassEnd {
  bool changed = false;
  bool server_gone = false;
};

// One pass, a whole pass or a local pass as the schedule says, printed as `run` prints it, or
// its failure on standard error.
PassEnd watch_pass(const SyncConfig& config, Watching& w, const Output& output) {
  watch_again(w, config);
  // What changed before the pass is for the pass to carry.
  take_notices(w, config, false);
  Reporter reporter = output.reporter();
  // Events are taken at every operation, so that a long pass cannot overflow the queue.
  reporter.on_operation = [&, tell = reporter.on_operation](const OpNotice& op) {
    if (tell) tell(op);
    if (w.events) static_cast<void>(local_change(w, milliseconds(0)));
  };
  bool gone = false;
  if (!w.events || w.schedule.whole_pass_due(Clock::now())) {
    gone = whole_watch_pass(config, w, output, reporter);
  } else if (w.schedule.pass_wanted()) {
    gone = local_watch_pass(config, w, output, reporter);
  }
  take_notices(w, config, true);
  return PassEnd{w.lost || (w.events && w.schedule.pass_wanted()), gone};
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
  return with_progress(std::move(reporter),
                       [&](const Reporter& r) { return sync_once(config, r, options); });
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
  const SyncConfig config = folder_config_or_exit(options);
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
  run_watch(folder_config_or_exit(options), options.json, login_command(options),
            config_file_path(options));
}
void run_watch(const SyncConfig& config, bool json, const std::string& login,
               const std::optional<std::filesystem::path>& config_file) {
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
  Watching watching{std::move(events),
                    WatchSchedule(interval),
                    {},
                    std::nullopt,
                    std::getenv(TEST_EVERY_WHOLE_PASS_VARIABLE) == nullptr};
  PauseFlag pause(config_file, config.paused);
  const auto say = [&](const std::string& line) {
    (json ? std::cerr : std::cout) << "• " + line + '\n';
  };
  for (;;) {
    // Paused, nothing is sent: only the flag is read again now and then, and what changed
    // meanwhile is left to a whole pass.
    if (pause.paused(say)) {
      while (pause.paused(say)) wait_paused(watching);
      watching.schedule.whole_pass_wanted();
    }
    const PassEnd end = watch_pass(config, watching, output);
    if (end.server_gone) {
      wait_for_server(config, watching);
      continue;
    }
    if (until_idle && !end.changed) std::exit(0);
    wait_for_next_pass(watching, end.changed);
  }
}

}  // namespace velto
