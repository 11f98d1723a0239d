#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sync/core/records.h"
#include "sync/engine/operation.h"
#include "sync/local/trash.h"
#include "sync/state/activity.h"
#include "sync/state/config.h"
#include "sync/state/conflicts.h"
#include "sync/state/last_pass.h"

namespace velto {

// What `status` shows, gathered once for its lines and for its JSON document.
struct StatusReport {
  std::filesystem::path config_path;
  SyncConfig config;
  std::vector<Conflict> conflicts;
  // What the trash holds: how many versions, and their bytes.
  std::uint64_t trash_versions = 0;
  std::uint64_t trash_bytes = 0;
  std::optional<LastPass> last_pass;
  // Why the server check failed; nothing when the server took the credentials.
  std::optional<std::string> server_problem;
};

// `run --json` and `watch --json` write one JSON object per line on standard output, each line
// whole and flushed at once. Every object begins with "type", then "tsMs" (milliseconds since
// 1970, UTC) and "time" (the same as text, utc_text); field names are lower camel case, as in
// the state files.

// "status", "operation" and "error" lines for a pass: {"type":"status","message"},
// {"type":"operation","kind","path"} (with "from" for a kind with two paths, and
// "resumedAt", the bytes it goes on from, for a download that goes on from what an earlier
// attempt kept in `local_dir`'s state folder), {"type":"error","message"} (with the failed
// operation's "kind", "path" and "from", when an operation failed).
Reporter json_reporter(const std::filesystem::path& local_dir);
// {"type":"watchStart","localDir","serverUrl","remoteBase","intervalMs"}
void print_watch_start(const SyncConfig& config);
// {"type":"passStart","localDir","serverUrl","remoteBase","dryRun"}
void print_pass_start(const SyncConfig& config, bool dry_run);
// {"type":"summary","dryRun","uploads","downloads","localDirs","remoteDirs","localDeletes",
// "remoteDeletes","conflicts","errors","conflictCopies"}, with "stopped" when the pass stopped
// early; then a {"type":"conflict","path","conflictCopy"} line for each conflict it recorded.
void print_pass_end(const SyncSummary& summary, bool dry_run);
// {"type":"passFailed","message"}: the pass failed as a whole (or a dry run would stop).
void print_pass_failed(const std::string& message);

// The documents of `status --json`, `conflicts --json` and `history --json`: one pretty-printed
// JSON object each, as the state files are written, and a newline. Records keep the keys of
// their state files and add the time as text.
std::string status_document(const StatusReport& report);
std::string conflicts_document(const std::vector<Conflict>& conflicts);
std::string history_document(const std::vector<ActivityEntry>& entries);
// `trash --json`: {"trashDays","versions","bytes","entries"}, the entries newest first, each
// {"path","stamp","tsMs","time","size"} ("stamp" as the trash names it and --at takes it).
std::string trash_document(const std::vector<TrashedVersion>& versions, std::uint64_t trash_days);

}  // namespace velto
