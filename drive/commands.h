#pragma once

#include <string>
#include <string_view>

#include "drive/configuration.h"
#include "drive/options.h"
#include "sync/core/records.h"
#include "sync/engine/pass.h"
#include "sync/state/config.h"

namespace velto {

// Every command takes the options it read and returns the exit status; a fatal error ends
// the process on the way (fatal.h).

// The configuration file, each of its warnings printed as a "•" line on standard error.
// Ends the process when the file exists but cannot be read.
ConfigFile config_file_or_exit(const Options& options);
// The configuration resolved from that file and the options, or the end of the process; a
// password required that comes from a passwordCommand is filled in by running it. A cap
// whose value was ignored is said on standard error with the cap that holds.
SyncConfig config_or_exit(const Options& options, bool password_required);
// Says, for each cap of `options` whose value was ignored, which cap of `config` holds.
void say_ignored_caps(const Options& options, const SyncConfig& config);

// The console reporter: "• {status}" lines, and "  {kind:<12} {path}" operation lines.
Reporter cli_reporter();

// One pass with the console reporter `reporter`, and, when standard error is a terminal, a
// progress line there while its transfers run, cleared before this returns.
Result<SyncSummary> pass_with_progress(const SyncConfig& config, Reporter reporter,
                                       const PassOptions& options);

// "✓ Done — ↑… ↓… +dir(…/…) −local … −remote … conflicts …" and, when copies were made,
// "  conflict copies: …"; "✓ Dry run — …" with another `lead`.
std::string summary_text(const SyncSummary& summary, std::string_view lead = "Done");

// One pass and its summary; with --dry-run, what the pass would do, changing nothing. 1 when
// operations failed (after a "✗" line that counts them, or says why the pass stopped early)
// or the pass would be stopped; a pass that fails after its work began prints the summary of
// that work before its "✗" line. With --json, JSON lines on standard output instead
// (json_output.h), the "✗" lines still on standard error.
int run(const Options& options);
// Resolves the configuration, then passes forever (with --json, as JSON lines).
[[noreturn]] void watch(const Options& options);
// The watch loop: the banner, then a pass intervalMs after the end of the last one, or sooner
// once changes below the local folder have settled (about 1 s after the last of a burst, at
// most about 5 s after its first). Without local change notices (none available, limit
// reached, queue overflowed) one line on standard error says so and the interval alone
// counts. A failed pass, or failed operations, are reported on standard error and the loop
// goes on.
// A refused sign-in names `login` as the way to sign in again (failure_lines.h).
[[noreturn]] void run_watch(const SyncConfig& config, bool json = false,
                            const std::string& login = "velto-drive login");

// Prints `prompt`, reads one line and trims it; end of input gives what was read.
std::string ask(const std::string& prompt);
// Sets up the account and folder, checks the credentials, writes the configuration. Refuses
// to write over a configuration file that cannot be read.
int login(const Options& options);

int status(const Options& options);
int conflicts(const Options& options);
int resolve(const Options& options);
// The newest entries of the activity log, oldest first, each with its time as --json gives it.
int history(const Options& options);
// The versions the trash keeps, newest first: time, size and path, one line each (with
// --json, one document: json_output.h).
int trash(const Options& options);
// Puts a version from the trash back (restore_from_trash), never over anything.
int restore(const Options& options);
// Signs in, checks the base folder and what the server offers (server_check.h), one line
// each; 0 when a pass can run.
int check(const Options& options);

}  // namespace velto
