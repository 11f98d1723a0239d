#include "sync/engine/local_pass.h"

#include <string>
#include <utility>
#include <vector>

#include "sync/engine/apply.h"
#include "sync/engine/compare.h"
#include "sync/engine/connect.h"
#include "sync/engine/local_looks.h"
#include "sync/engine/local_scope.h"
#include "sync/engine/moves.h"
#include "sync/engine/pass_guard.h"
#include "sync/engine/plan.h"
#include "sync/engine/settle.h"
#include "sync/local/local_files.h"
#include "sync/local/trash.h"
#include "sync/state/state_folder.h"
#include "sync/transport/pool.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// The views a local pass plans on and the plan made from them, each a copy of its own:
// find_moves rewrites them, and the plan points into them.
struct Views {
  RemoteTree server;
  LocalTree local;
  Journal journal;
  std::vector<Move> moves;
  std::vector<Op> plan;
};

// Plans on the scope, the server taken to hold `server` there, as a whole pass plans on the
// whole trees.
void plan_on(Views& views, const RemoteTree& server, const LocalScope& scope,
             const SyncConfig& config) {
  views.plan.clear();
  views.moves.clear();
  views.server = server;
  views.local = scope.local.tree;
  views.journal = scope.journal;
  if (config.detectMoves) {
    views.moves = find_moves(views.server, views.local, views.journal, scope.local.unreadable);
  }
  views.plan = reconcile(views.server, views.local, views.journal, views.moves);
  drop_unseen_ops(views.plan, scope.local.unreadable);
}

// The folders both sides hold that the journal does not hold as agreed folders yet: agreed
// on without an operation, as in a whole pass.
std::vector<std::string> folders_to_agree(const Views& views) {
  std::vector<std::string> folders;
  for (const auto& [path, remote] : views.server) {
    const auto here = views.local.find(path);
    if (!remote.is_dir || here == views.local.end() || !here->second.is_dir) continue;
    const auto known = views.journal.find(path);
    const bool agreed = known != views.journal.end() && known->second.type == NodeType::Dir &&
                        known->second.etag.empty() && known->second.size == 0 &&
                        known->second.localMtime == 0;
    if (!agreed) folders.emplace_back(path);
  }
  return folders;
}

// The server as the work left it: `before` with what each operation agreed on put in place.
RemoteTree server_after(RemoteTree before, const Agreements& agreements) {
  for (const auto& [path, agreement] : agreements) {
    if (!agreement.entry) {
      before.erase(path);
      const std::string prefix = std::string(path) + "/";
      for (auto at = before.lower_bound(prefix);
           at != before.end() && at->first.starts_with(prefix);) {
        at = before.erase(at);
      }
      continue;
    }
    RemoteEntry entry;
    entry.etag = agreement.entry->etag;
    entry.size = agreement.entry->size;
    entry.is_dir = agreement.entry->type == NodeType::Dir;
    before.insert_or_assign(path, std::move(entry));
  }
  return before;
}

std::vector<UnreadableFolder> joined(std::vector<UnreadableFolder> a,
                                     const std::vector<UnreadableFolder>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

Result<LocalPassOutcome> local_pass(const SyncConfig& config, const LocalChanges& changes,
                                    const Reporter& reporter, const ServerTraits& traits,
                                    const std::function<void()>& starting) {
  const fs::path local_dir = config.localDir;
  Result<void> usable = check_local_folder(local_dir);
  if (!usable) return std::unexpected(usable.error());
  const Pairing pairing{config.serverUrl, config.email, config.remoteBase};
  Result<StateFolder> state = StateFolder::open(local_dir, pairing);
  if (!state) return std::unexpected(state.error());
  LocalPassOutcome outcome;
  StoredState& stored = state->stored();
  for (std::size_t i = 0; i < stored.kept_aside.size(); ++i) {
    reporter.warning(kept_aside_line(stored.damaged[i], stored.kept_aside[i]));
  }
  // Agreements that are new, another pairing's or lost, and uploads a cut-off pass left
  // unsettled, are for a whole pass to take up: it alone lists what they are settled against.
  if (state->made() || !stored.paired || !stored.kept_aside.empty() ||
      !stored.started_uploads.empty() || !stored.awaiting.empty()) {
    outcome.wants_whole_pass = true;
    return outcome;
  }

  const LocalScope scope =
      local_scope(local_dir, config.excludes, changes.paths, changes.trees, stored.journal);
  ClientPool pool = make_pool(config);
  if (reporter.meter) pool.count_into(reporter.meter);
  RemoteTree server = agreed_server(scope.journal);
  Views views;
  plan_on(views, server, scope, config);
  Result<bool> looked = look_before_writing(
      pool.first(), views.plan, traits.keeps_conditions.value_or(false), server, config.excludes);
  if (!looked) return std::unexpected(looked.error());
  if (*looked) plan_on(views, server, scope, config);
  Compared compared = drop_identical(views.plan, pool, local_dir);
  if (std::optional<std::string> why =
          mass_deletion(views.plan, views.journal, journalled_files(stored.journal), config)) {
    return fail(*why);
  }
  std::vector<std::string> agreed_folders = folders_to_agree(views);
  if (views.plan.empty() && compared.identical.empty() && compared.failed.empty() &&
      agreed_folders.empty() && scope.local.unreadable.empty()) {
    return outcome;
  }

  if (starting) starting();
  reporter.status("Local pass over " + std::to_string(changes.paths.size()) + " changed path(s)");
  state->recover();
  purge_trash(local_dir, config.trashDays, now_ms());
  const std::vector<ActivityEntry> look_errors =
      report_look_errors(local_dir, scope.local.unreadable, compared.failed, reporter);
  reporter.status(views.plan.empty()
                      ? std::string("Up to date")
                      : "Applying " + std::to_string(views.plan.size()) + " change(s)…");
  Agreements agreements;
  SyncSummary summary = apply_ops(
      pool, local_dir, std::move(views.plan), reporter,
      WorkBounds{views.journal, config.excludes, views.server, config.trashDays > 0, false},
      state->pending(), agreements);
  summary.errors += static_cast<std::uint32_t>(look_errors.size());
  summary.activity.insert(summary.activity.begin(), look_errors.begin(), look_errors.end());

  // The scope as the work left it: the server as each operation agreed (with the tags of the
  // files it sent, where their answers named none), the local folder scanned again.
  RemoteTree now_server = server_after(views.server, agreements);
  Result<void> tagged = look_after_writing(pool.first(), agreements, scope.local.tree, now_server);
  if (!tagged) return std::unexpected(tagged.error());
  const LocalScan now_local = rescan(local_dir, config.excludes, scope);
  const std::vector<UnreadableFolder> unreadable =
      joined(scope.local.unreadable, now_local.unreadable);
  Journal unseen;
  for (const auto& [path, entry] : views.journal) {
    if (below_unreadable(path, unreadable)) unseen.emplace_hint(unseen.end(), path, entry);
  }
  Journal expected = views.journal;
  for (std::string& path : agreed_folders) {
    expected.insert_or_assign(std::move(path), JournalEntry{NodeType::Dir, "", 0, 0});
  }
  for (auto& [path, entry] : compared.identical) expected.insert_or_assign(path, std::move(entry));
  expected = with_agreements(std::move(expected), std::move(agreements), now_server);
  const Journal settled = keep_unseen(
      settle_journal(std::move(expected), now_server, now_local.tree), unseen, unreadable);
  state->add_conflicts(summary.conflict_records);
  Result<void> closed = state->close(with_scope(std::move(stored.journal), scope, settled),
                                     summary.activity, pairing);
  if (!closed) return std::unexpected(closed.error());
  reporter.status("Idle");
  outcome.ran = true;
  outcome.wants_whole_pass = summary.errors > 0 || summary.stopped.has_value();
  outcome.summary = std::move(summary);
  return outcome;
}

}  // namespace velto
