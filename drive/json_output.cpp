/*
 * Turns sync events and state records into JSON along two paths. Live events go through
 * print_line, which stamps the type and the time on one compact object and writes it to standard
 * output; json_reporter supplies the callbacks for a pass, and the print_ functions frame it. The
 * functions ending in _document instead return indented text and print nothing, so the caller
 * decides where it goes. Both paths use ordered_json, so keys come out in the order they are
 * assigned here. Reordering the assignments changes the output scripts see.
 */
#include "drive/json_output.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "sync/core/json.h"
#include "sync/state/partials.h"

namespace velto {

using nlohmann::ordered_json;

namespace {

// Written in one piece: standard output is unit-buffered, so each line leaves at once.
void print_line(std::string_view type, const ordered_json& fields = ordered_json::object()) {
  // The clock is read once, so that "tsMs" and "time" in a line name the same moment.
  const std::int64_t now = now_ms();
  ordered_json line = ordered_json::object();
  line["type"] = type;
  line["tsMs"] = now;
  line["time"] = utc_text(now);
  // Copied after the three fixed keys, which therefore come first. A field named "type", "tsMs" or
  // "time" would overwrite the fixed value in place, so callers must not pass one.
  for (const auto& [key, value] : fields.items()) line[key] = value;
  // Bytes that are not UTF-8 (a name from an odd file system) are replaced, never a failure.
  std::cout << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + '\n';
}

// Adds to an object that may already hold fields, so the caller chooses what comes before "kind".
// "from" is left out when empty: a reader tests for the key, not for an empty text.
void put_notice(ordered_json& out, const OpNotice& op) {
  out["kind"] = op.kind;
  out["path"] = op.path;
  if (!op.from.empty()) out["from"] = op.from;
}

// Shared by the watchStart and passStart lines, so both name the paired folders with the same keys
// in the same order.
ordered_json place(const SyncConfig& config) {
  ordered_json out = ordered_json::object();
  out["localDir"] = config.localDir;
  out["serverUrl"] = config.serverUrl;
  out["remoteBase"] = config.remoteBase;
  return out;
}

ordered_json conflict_value(const Conflict& record) {
  ordered_json out = ordered_json::object();
  out["path"] = record.path;
  out["conflictCopy"] = record.conflictCopy;
  out["detectedMs"] = record.detectedMs;
  out["detected"] = utc_text(record.detectedMs);
  return out;
}

// Starts as an array because a default ordered_json is null: without conflicts the result is []
// and scripts can still loop over it.
ordered_json conflict_list(const std::vector<Conflict>& conflicts) {
  ordered_json out = ordered_json::array();
  for (const Conflict& record : conflicts) out.push_back(conflict_value(record));
  return out;
}

std::string document(const ordered_json& doc) {
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + '\n';
}

}  // namespace

// The callbacks keep no state between calls; each one builds and prints its own line. local_dir is
// captured by copy, so the reporter stays usable after the caller's path is gone.
Reporter json_reporter(const std::filesystem::path& local_dir) {
  Reporter reporter;
  reporter.on_status = [](const std::string& message) {
    print_line("status", ordered_json{{"message", message}});
  };
  reporter.on_operation = [local_dir](const OpNotice& op) {
    ordered_json fields = ordered_json::object();
    put_notice(fields, op);
    // Looked up when the operation is announced, and for downloads alone. With 4096 bytes kept the
    // line gets "resumedAt":4096; with none the key is absent, which means a start from the first
    // byte.
    if (op.kind == label(OpKind::Download)) {
      if (const std::uint64_t held = kept_partial_bytes(local_dir, op.path); held > 0) {
        fields["resumedAt"] = held;
      }
    }
    print_line("operation", fields);
  };
  reporter.on_failure = [](const OpNotice* op, const std::string& message) {
    ordered_json fields = ordered_json::object();
    fields["message"] = message;
    // A failure that belongs to no operation comes with a null op, and its line then carries the
    // message alone.
    if (op != nullptr) put_notice(fields, *op);
    print_line("error", fields);
  };
  return reporter;
}

void print_watch_start(const SyncConfig& config) {
  ordered_json fields = place(config);
  fields["intervalMs"] = config.intervalMs;
  print_line("watchStart", fields);
}

void print_pass_start(const SyncConfig& config, bool dry_run) {
  ordered_json fields = place(config);
  fields["dryRun"] = dry_run;
  print_line("passStart", fields);
}

void print_pass_end(const SyncSummary& s, bool dry_run) {
  ordered_json fields = ordered_json::object();
  fields["dryRun"] = dry_run;
  fields["uploads"] = s.uploads;
  fields["downloads"] = s.downloads;
  fields["localDirs"] = s.local_dirs;
  fields["remoteDirs"] = s.remote_dirs;
  fields["localDeletes"] = s.local_deletes;
  fields["remoteDeletes"] = s.remote_deletes;
  fields["conflicts"] = s.conflicts;
  fields["localMoves"] = s.local_moves;
  fields["remoteMoves"] = s.remote_moves;
  fields["errors"] = s.errors;
  fields["conflictCopies"] = s.conflict_copies;
  // Present only when the pass stopped early, so the key itself is the sign and needs no null
  // check.
  if (s.stopped) fields["stopped"] = *s.stopped;
  // Only a pass that sent a request again says so: every other summary reads as it did.
  if (s.retries > 0) fields["retries"] = s.retries;
  print_line("summary", fields);
  // These lines follow the summary, so a reader that stops at "summary" misses them.
  for (const Conflict& record : s.conflict_records) {
    print_line("conflict",
               ordered_json{{"path", record.path}, {"conflictCopy", record.conflictCopy}});
  }
}

void print_pass_failed(const std::string& message) {
  print_line("passFailed", ordered_json{{"message", message}});
}

// Copies chosen fields one by one instead of the whole configuration, which keeps password and
// passwordCommand out of the document. A new configuration field does not show up until it is
// added here.
std::string status_document(const StatusReport& report) {
  const SyncConfig& config = report.config;
  ordered_json doc = ordered_json::object();
  doc["configPath"] = report.config_path.string();
  doc["serverUrl"] = config.serverUrl;
  doc["email"] = config.email;
  doc["localDir"] = config.localDir;
  doc["remoteBase"] = config.remoteBase;
  doc["excludes"] = config.excludes;
  doc["uploadLimitBps"] = config.uploadLimitBps;
  doc["downloadLimitBps"] = config.downloadLimitBps;
  doc["paused"] = config.paused;
  doc["conflicts"] = conflict_list(report.conflicts);
  ordered_json trash = ordered_json::object();
  trash["versions"] = report.trash_versions;
  trash["bytes"] = report.trash_bytes;
  doc["trash"] = trash;
  if (report.last_pass) {
    const LastPass& last = *report.last_pass;
    ordered_json pass = ordered_json::object();
    pass["tsMs"] = last.tsMs;
    pass["time"] = utc_text(last.tsMs);
    pass["durationMs"] = last.durationMs;
    pass["operations"] = last.operations;
    pass["errors"] = last.errors;
    // "stopped" and "pauseMs" appear only when they have something to say: an empty text or a zero
    // leaves the key out.
    if (!last.stopped.empty()) pass["stopped"] = last.stopped;
    if (last.pauseMs != 0) pass["pauseMs"] = last.pauseMs;
    doc["lastPass"] = pass;
  } else {
    // Null rather than a missing key, so that "lastPass" is there whether or not a pass was
    // recorded.
    doc["lastPass"] = nullptr;
  }
  ordered_json server = ordered_json::object();
  // Derived from the problem alone: no problem gives ok true and the fixed message, a problem
  // gives ok false and its own text.
  server["ok"] = !report.server_problem;
  server["message"] = report.server_problem.value_or("reachable, authenticated");
  doc["server"] = server;
  return document(doc);
}

std::string conflicts_document(const std::vector<Conflict>& conflicts) {
  // The inner braces hold a string and a value, which the library reads as a key with its value,
  // so this makes an object and not an array.
  return document(ordered_json{{"conflicts", conflict_list(conflicts)}});
}

std::string history_document(const std::vector<ActivityEntry>& entries) {
  ordered_json list = ordered_json::array();
  for (const ActivityEntry& entry : entries) {
    ordered_json out = ordered_json::object();
    out["tsMs"] = entry.tsMs;
    out["time"] = utc_text(entry.tsMs);
    out["kind"] = entry.kind;
    out["path"] = entry.path;
    out["detail"] = entry.detail;
    list.push_back(out);
  }
  return document(ordered_json{{"entries", list}});
}

// Entries keep the order of `versions`; nothing is sorted here. The totals are counted from the
// same list, so they agree with the entries: sizes 100 and 250 give "versions" 2 and "bytes" 350.
std::string trash_document(const std::vector<TrashedVersion>& versions, std::uint64_t trash_days) {
  ordered_json list = ordered_json::array();
  std::uint64_t bytes = 0;
  for (const TrashedVersion& version : versions) {
    ordered_json out = ordered_json::object();
    out["path"] = version.path;
    out["stamp"] = version.stamp;
    out["tsMs"] = version.when_ms;
    out["time"] = utc_text(version.when_ms);
    out["size"] = version.size;
    list.push_back(out);
    bytes += version.size;
  }
  ordered_json doc = ordered_json::object();
  doc["trashDays"] = trash_days;
  doc["versions"] = versions.size();
  doc["bytes"] = bytes;
  doc["entries"] = list;
  return document(doc);
}

}  // namespace velto
