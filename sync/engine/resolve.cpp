#include "sync/engine/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/text.h"
#include "sync/engine/connect.h"
#include "sync/engine/listing.h"
#include "sync/engine/remote_ops.h"
#include "sync/engine/settle.h"
#include "sync/local/filter.h"
#include "sync/local/local_files.h"
#include "sync/local/trash.h"
#include "sync/state/state_folder.h"

namespace velto {

namespace fs = std::filesystem;

std::optional<Resolution> Resolution::parse(std::string_view text) {
  std::string word(trim_unicode(text));
  if (word.empty()) return std::nullopt;
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "local" || word == "keeplocal" || word == "keep-local") {
    return Resolution{KeepLocal};
  }
  if (word == "remote" || word == "keepremote" || word == "keep-remote") {
    return Resolution{KeepRemote};
  }
  if (word == "both" || word == "keepboth" || word == "keep-both") return Resolution{KeepBoth};
  return std::nullopt;
}

std::string_view Resolution::activity_kind() const {
  switch (value) {
    case KeepLocal:
      return "resolveKeepLocal";
    case KeepRemote:
      return "resolveKeepRemote";
    case KeepBoth:
      return "resolveKeepBoth";
  }
  return "resolveKeepBoth";
}

namespace {

// A relative path as the engine writes one: pieces between single slashes, none at either
// end. The local folder itself is no conflict's path.
bool is_plain_relative(std::string_view rel) {
  return !rel.empty() && !rel.starts_with('/') && !rel.ends_with('/') &&
         rel.find("//") == std::string_view::npos;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The records `selection` names, in register order.
std::vector<Conflict> selected(const std::vector<Conflict>& records,
                               const ConflictSelection& selection) {
  std::vector<Conflict> out;
  const auto named = std::find_if(records.begin(), records.end(),
                                  [&](const Conflict& c) { return c.path == selection.path; });
  if (!selection.all && named != records.end()) {
    out.push_back(*named);
    return out;
  }
  const std::string folder = selection.path + "/";
  for (const Conflict& record : records) {
    if (selection.all || (!selection.path.empty() && record.path.starts_with(folder))) {
      out.push_back(record);
    }
  }
  return out;
}

// What every settling of one resolution works with.
struct Settling {
  WebDavClient& client;
  const SyncConfig& config;
  StateFolder& state;
  const Trash& trash;
  ServerConditions& server;
  Agreements& changes;  // what the settled records agreed on anew

  const JournalEntry* agreed_on(const std::string& at) const {
    const Journal& agreed = state.stored().journal;
    const auto found = agreed.find(at);
    return found == agreed.end() ? nullptr : &found->second;
  }
};

// Settles one record on both sides.
Result<void> settle_record(const Conflict& record, Resolution choice, Settling& work) {
  const fs::path local_dir = work.config.localDir;
  const std::string& rel = record.path;
  const std::string& copy = record.conflictCopy;
  // The register is a file anyone could edit: its paths are checked before anything is done.
  for (const std::string* named : {&rel, &copy}) {
    if (!is_plain_relative(*named)) {
      return fail("conflict record for " + quoted(rel) + ": " + quoted(*named) +
                  " is not a relative path inside the local folder");
    }
  }
  Result<fs::path> target = local_path(local_dir, rel);
  if (!target) return std::unexpected(target.error());
  Result<fs::path> copy_path = local_path(local_dir, copy);
  if (!copy_path) return std::unexpected(copy_path.error());

  if (choice.value == Resolution::KeepLocal) {
    // Sent before anything changes here: a server copy that changed since the last pass stays,
    // and so does everything local.
    Result<TempFile> temp = copy_to_temp(local_dir, *copy_path, rel);
    if (!temp) return std::unexpected(temp.error());
    Result<Agreement> sent =
        send_file(work.client, rel, temp->path(), condition_over(work.agreed_on(rel)), work.server);
    if (!sent) return std::unexpected(sent.error());
    Result<void> parents = make_parent_folders(local_dir, rel);
    if (!parents) return parents;
    Result<void> kept = keep_in_trash(work.trash, *target, rel);
    if (!kept) return kept;
    Result<void> placed = put_in_place(std::move(*temp), *target);
    if (!placed) return placed;
    work.state.pending().agree(rel, *sent);
    work.changes.insert_or_assign(rel, std::move(*sent));
  }
  if (choice.value != Resolution::KeepBoth) {
    const bool copy_is_folder = is_folder(*copy_path);
    Result<void> removed = to_trash(work.trash, *copy_path, copy);
    if (!removed) return removed;
    Result<void> gone =
        delete_on_server(work.client, copy, copy_is_folder, condition_over(work.agreed_on(copy)),
                         work.server, work.state.stored().journal, work.config.excludes);
    if (!gone) return gone;
    work.state.pending().agree(copy, std::nullopt);
    work.changes.insert_or_assign(copy, Agreement{});
  }
  return {};
}

}  // namespace

Result<void> resolve_conflicts(const SyncConfig& config, const ConflictSelection& selection,
                               Resolution choice, const Reporter& reporter,
                               const ResolvedFn& on_each) {
  WebDavClient client = make_working_client(config);
  const fs::path local_dir = config.localDir;
  const std::string none = "no unresolved conflict for " + quoted(selection.path);
  // Without a state folder there is no register; the lock would make one.
  std::error_code ec;
  if (!fs::is_directory(state_dir(local_dir), ec)) {
    if (selection.all) return {};
    return fail(none);
  }
  // A pass running meanwhile would take the resolution's changes for its own. The journal is
  // taken whatever pairing it belongs to: a resolution works on the conflict as recorded.
  Result<StateFolder> state = StateFolder::open(local_dir, std::nullopt);
  if (!state) return std::unexpected(state.error());
  for (std::size_t i = 0; i < state->stored().kept_aside.size(); ++i) {
    reporter.warning(kept_aside_line(state->stored().damaged[i], state->stored().kept_aside[i]));
  }
  state->recover();
  const std::vector<Conflict> records = selected(state->conflicts(), selection);
  if (records.empty()) {
    if (selection.all) return {};
    return fail(none);
  }

  // What this resolution removes or replaces locally goes to the trash; what it sends or
  // deletes on the server must still be what the last pass agreed on.
  const Trash trash{local_dir, now_ms(), config.trashDays > 0};
  ServerConditions server;
  Agreements changes;
  Settling work{client, config, *state, trash, server, changes};
  std::vector<ActivityEntry> done;
  for (const Conflict& record : records) {
    const Result<void> settled = settle_record(record, choice, work);
    if (settled) {
      state->remove_conflict(record.path);
      done.push_back(
          ActivityEntry::make(now_ms(), std::string(choice.activity_kind()), record.path));
    }
    on_each(record.path, settled);
  }
  // Nothing settled: what the steps did is in the pending file, for the next pass or
  // resolution to take up.
  if (done.empty()) return {};

  Result<void> base = client.ensure_base();
  if (!base) return base;
  Result<Trees> trees = list_both(client, local_dir, config.excludes);
  if (!trees) return std::unexpected(trees.error());
  // Only what this resolution did is agreed on anew; everything else keeps its entry.
  Journal& before = state->stored().journal;
  before = with_agreements(std::move(before), std::move(state->stored().awaiting), trees->server);
  Journal expected = with_agreements(before, std::move(changes), trees->server);
  for (Journal* journal : {&before, &expected}) {
    drop_excluded(*journal, config.excludes);
    drop_links(*journal, trees->links);
  }
  return state->close(keep_unseen(settle_journal(std::move(expected), trees->server, trees->local),
                                  before, trees->unreadable),
                      done, std::nullopt);
}

Result<void> resolve_conflict(const SyncConfig& config, std::string_view path, Resolution choice,
                              const Reporter& reporter) {
  std::optional<Error> first;
  Result<void> resolved =
      resolve_conflicts(config, ConflictSelection{std::string(path), false}, choice, reporter,
                        [&](const std::string&, const Result<void>& outcome) {
                          if (!outcome && !first) first = outcome.error();
                        });
  if (!resolved) return resolved;
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace velto
