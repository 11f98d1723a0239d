#include <chrono>
#include <iostream>
#include <thread>

#include "drive/commands.h"

namespace velto {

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

std::string summary_text(const SyncSummary& s) {
  using std::to_string;
  std::string text = "✓ Done — ↑" + to_string(s.uploads) + " ↓" + to_string(s.downloads) +
                     " +dir(" + to_string(s.local_dirs) + "/" + to_string(s.remote_dirs) +
                     ") −local " + to_string(s.local_deletes) + " −remote " +
                     to_string(s.remote_deletes) + " conflicts " + to_string(s.conflicts) + "\n";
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

void run(const FlagMap& flags) {
  const SyncConfig config = fatal(resolve_config(flags, true)).first;
  const SyncSummary summary = fatal(sync_once(config, cli_reporter()));
  std::cout << summary_text(summary);
}

void watch(const FlagMap& flags) { run_watch(fatal(resolve_config(flags, true)).first); }

void run_watch(const SyncConfig& config) {
  std::cout << "• Watching " << config.localDir << " ⇄ " << config.serverUrl << " every "
            << config.intervalMs / 1000 << "s (Ctrl-C to stop)\n";
  for (;;) {
    Result<SyncSummary> summary = sync_once(config, cli_reporter());
    if (summary) {
      std::cout << summary_text(*summary);
    } else {
      std::cerr << "✗ " << summary.error().message << '\n';
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(config.intervalMs));
  }
}

}  // namespace velto
