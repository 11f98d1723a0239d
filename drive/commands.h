#pragma once

#include <string>
#include <string_view>

#include "drive/cli.h"
#include "sync/core/records.h"
#include "sync/engine/pass.h"
#include "sync/engine/resolve.h"
#include "sync/state/config.h"

namespace velto {

// The console reporter: "• {status}" lines, and "  {kind:<12} {path}" operation lines.
Reporter cli_reporter();

// "✓ Done — ↑… ↓… +dir(…/…) −local … −remote … conflicts …" and, when copies were made,
// "  conflict copies: …".
// One pass with the console reporter `reporter`, and, when standard error is a terminal, a
// progress line there while its transfers run, cleared before this returns.
Result<SyncSummary> pass_with_progress(const SyncConfig& config, Reporter reporter,
                                       const PassOptions& options);

// "✓ Dry run — …" with another `lead`.
std::string summary_text(const SyncSummary& summary, std::string_view lead = "Done");

// One pass and its summary; with --dry-run, what the pass would do, changing nothing.
void run(const FlagMap& flags);
// Resolves the configuration, then passes forever.
[[noreturn]] void watch(const FlagMap& flags);
// The watch loop: the banner, then a pass intervalMs after the end of the last one, or sooner
// once changes below the local folder have settled (about 1 s after the last of a burst, at
// most about 5 s after its first). Without local change notices (none available, limit
// reached, queue overflowed) one line on standard error says so and the interval alone
// counts. A failed pass is reported on standard error and the loop goes on.
[[noreturn]] void run_watch(const SyncConfig& config);

// Prints `prompt`, reads one line and trims it; end of input gives what was read.
std::string ask(const std::string& prompt);
// Sets up the account and folder, checks the credentials, writes the configuration.
void cmd_login(const FlagMap& flags);

void status(const FlagMap& flags);
void conflicts(const FlagMap& flags);
void resolve(const FlagMap& flags);
void history(const FlagMap& flags);

}  // namespace velto
