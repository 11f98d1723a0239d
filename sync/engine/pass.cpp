#include "sync/engine/pass.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "sync/core/memory.h"
#include "sync/core/names.h"
#include "sync/core/text.h"
#include "sync/engine/apply.h"
#include "sync/engine/compare.h"
#include "sync/engine/connect.h"
#include "sync/engine/listing.h"
#include "sync/engine/moves.h"
#include "sync/engine/pass_guard.h"
#include "sync/engine/plan.h"
#include "sync/engine/settle.h"
#include "sync/engine/watch_schedule.h"
#include "sync/local/filter.h"
#include "sync/local/local_files.h"
#include "sync/local/trash.h"
#include "sync/state/state_folder.h"
#include "sync/transport/pool.h"
#include "sync/transport/retry.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The server folders a plan may change: the folder of every operation that writes to the
// server (and of the path a move leaves there), and the operation's own path where its kind
// says so. Downloads and local folders and deletions leave the server as the first listing
// saw it.
std::set<std::string> changed_folders(const std::vector<Op>& plan) {
  std::set<std::string> folders;
  for (const Op& op : plan) {
    const KindTraits& kind = traits(op.kind);
    if (kind.writes == Side::Local) continue;
    folders.emplace(parent_of(op.path));
    if (!op.from.empty()) folders.emplace(parent_of(op.from));
    if (kind.relists_path) folders.emplace(op.path);
  }
  return folders;
}

std::vector<UnreadableFolder> joined(std::vector<UnreadableFolder> a,
                                     const std::vector<UnreadableFolder>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An upload cut off by a killed pass may leave the first part of the file on a server that
// keeps what it got. That part is no change made there: the operations on the paths whose
// upload started and never agreed, whose local file is still as it was sent, and whose server
// file is new or changed since the journal and shorter than what was sent, are the ones whose
// server file is read to see whether it is that first part.
std::vector<std::size_t> cut_off_uploads(const std::vector<Op>& plan,
                                         const StartedUploads& started) {
  std::vector<std::size_t> found;
  if (started.empty()) return found;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Op& op = plan[i];
    if (op.kind != OpKind::Conflict && op.kind != OpKind::Download) continue;
    const auto intent = started.find(op.path);
    const LocalEntry* l = op.seen.local;
    const RemoteEntry* r = op.seen.server;
    if (intent == started.end() || l == nullptr || r == nullptr) continue;
    if (l->is_dir || r->is_dir || UploadIntent{l->size, l->mtime_ms} != intent->second) continue;
    if (r->size < 0 || static_cast<std::uint64_t>(r->size) >= l->size) continue;
    if (op.seen.journal != nullptr && same_etag(op.seen.journal->etag, r->etag)) continue;
    found.push_back(i);
  }
  return found;
}

// What a pass has seen and decided before it changes anything.
struct Look {
  Trees trees;
  std::vector<Move> moves;  // what moved since the journal, which the trees and it now show
  std::vector<Op> plan;     // made against the stored journal, pointing into it, the trees and
                            // the moves
  Compared compared;        // files found equal on both sides, agreed without an operation;
                            // the paths whose comparison failed, left out of the plan
};

// Lists both trees (the server's unless `listed` already holds it) and plans against the
// stored journal, without its excluded paths, comparing the contents of files that would
// otherwise be conflicts. With config.detectMoves, what moved is found first, and the trees
// and the journal show it made (find_moves). Writes nothing.
Result<Look> look(ClientPool& pool, const SyncConfig& config, std::optional<RemoteTree> listed,
                  StoredState& stored) {
  const fs::path local_dir = config.localDir;
  Result<Trees> trees = listed ? with_local_scan(std::move(*listed), local_dir, config.excludes)
                               : list_both(pool, local_dir, config.excludes);
  if (!trees) return std::unexpected(trees.error());
  Look seen{std::move(*trees), {}, {}, {}};
  // What a cut-off pass sent and saw answered without a tag is agreed on as the server now
  // lists it, when it lists what was sent.
  stored.journal =
      with_agreements(std::move(stored.journal), std::move(stored.awaiting), seen.trees.server);
  drop_excluded(stored.journal, config.excludes);
  drop_unsyncable(stored.journal);
  drop_links(stored.journal, seen.trees.links);
  if (config.detectMoves) {
    seen.moves =
        find_moves(seen.trees.server, seen.trees.local, stored.journal, seen.trees.unreadable);
  }
  seen.plan = reconcile(seen.trees.server, seen.trees.local, stored.journal, seen.moves);
  drop_unseen_ops(seen.plan, seen.trees.unreadable);
  seen.compared = drop_identical(seen.plan, pool, local_dir,
                                 cut_off_uploads(seen.plan, stored.started_uploads));
  return seen;
}

// Whether the journal holds a folder as an agreement on it makes it; which folder it is
// locally is for the settling to say.
bool agreed_as_folder(const JournalEntry& entry) {
  return entry.type == NodeType::Dir && entry.etag.empty() && entry.size == 0 &&
         entry.localMtime == 0;
}

// What status shows of a pass that started at `started` and ends now.
LastPass record_of(const SyncSummary& summary, std::int64_t started, const PassOptions& options) {
  const std::int64_t ended = now_ms();
  const std::chrono::milliseconds took(ended - started);
  return LastPass{
      ended,
      took.count(),
      operations_done(summary),
      summary.errors,
      summary.stopped.value_or(""),
      options.watch_interval ? pause_after_whole_pass(*options.watch_interval, took).count() : 0};
}

Pairing pairing_of(const SyncConfig& config) {
  return Pairing{config.serverUrl, config.email, config.remoteBase};
}

}  // namespace

Result<SyncSummary> sync_once(const SyncConfig& config, const Reporter& reporter,
                              const PassOptions& options) {
  const std::int64_t started = now_ms();
  const fs::path local_dir = config.localDir;
  // A local folder that cannot be one is reported before anything is shown or sent.
  Result<void> usable = check_local_folder(local_dir);
  if (!usable) return std::unexpected(usable.error());
  ClientPool pool = make_pool(config);
  WebDavClient& client = pool.first();
  if (reporter.meter) pool.count_into(reporter.meter);
  // The server answers before anything is written here: a first pass that cannot reach it,
  // or cannot trust its certificate, leaves the local folder as it was.
  Result<void> base = client.ensure_base();
  if (!base) return std::unexpected(base.error());
  std::error_code ec;
  const bool first_contact = !fs::is_directory(state_dir(local_dir), ec);
  std::optional<RemoteTree> listed;
  if (first_contact) {
    reporter.status("Scanning…");
    Result<RemoteTree> server = list_remote_tree(pool);
    if (!server) return std::unexpected(server.error());
    listed = std::move(*server);
  }
  fs::create_directories(local_dir, ec);
  if (ec) return fail(local_dir.string() + ": " + ec.message());
  // Two passes on one folder would each take the other's fresh files for deletions.
  const Pairing pairing = pairing_of(config);
  Result<StateFolder> state = StateFolder::open(local_dir, pairing);
  if (!state) return std::unexpected(state.error());
  for (std::size_t i = 0; i < state->stored().kept_aside.size(); ++i) {
    reporter.warning(kept_aside_line(state->stored().damaged[i], state->stored().kept_aside[i]));
  }
  // Another pass that got here first may have changed the server since it was listed.
  if (listed && !state->made()) listed.reset();
  if (!first_contact) reporter.status("Scanning…");

  StoredState& stored = state->stored();
  Result<Look> first_look = look(pool, config, std::move(listed), stored);
  if (!first_look) return std::unexpected(first_look.error());
  Look& seen = *first_look;
  const Journal& journal = stored.journal;
  if (!options.allow_mass_delete) {
    if (std::optional<std::string> why =
            mass_deletion(seen.plan, journal, journalled_files(journal), config)) {
      return fail(*why);
    }
  }
  const Trees& first = seen.trees;

  // From here on the pass changes things; first it tidies what a cut-off pass left, and
  // empties the trash of what has been there long enough.
  state->recover();
  purge_trash(local_dir, config.trashDays, now_ms());

  const std::vector<ActivityEntry> look_errors =
      report_look_errors(local_dir, first.unreadable, seen.compared.failed, reporter);
  const bool plan_was_empty = seen.plan.empty();
  reporter.status(plan_was_empty ? std::string("Up to date")
                                 : "Applying " + std::to_string(seen.plan.size()) + " change(s)…");

  // Two folders that agree need no operation, but they are agreed on all the same; so are
  // two files found equal. Only the folders the journal does not hold so already are noted:
  // the journal itself becomes the expected one once the work no longer reads it, instead of
  // being copied whole.
  const JournalEntry agreed_folder{NodeType::Dir, "", 0, 0};
  std::vector<std::string> agreed_folders;
  for (const auto& [path, remote] : first.server) {
    const auto here = first.local.find(path);
    if (remote.is_dir && here != first.local.end() && here->second.is_dir) {
      const auto known = journal.find(path);
      if (known == journal.end() || !agreed_as_folder(known->second))
        agreed_folders.emplace_back(path);
    }
  }

  const std::set<std::string> changed = changed_folders(seen.plan);
  Agreements agreements;
  SyncSummary summary =
      apply_ops(pool, local_dir, std::move(seen.plan), reporter,
                WorkBounds{journal, config.excludes, first.server, config.trashDays > 0},
                state->pending(), agreements);
  // The plan and its schedule are gone; the second listing and the journal come next.
  release_free_memory();
  // From here on a failure ends a pass that has done its work: the caller may still tell what.
  const auto failed_after_work = [&](const Error& error) {
    if (options.work_done != nullptr) *options.work_done = summary;
    return std::unexpected(error);
  };

  summary.errors += static_cast<std::uint32_t>(look_errors.size());
  summary.activity.insert(summary.activity.begin(), look_errors.begin(), look_errors.end());

  if (const Retries* retries = pool.retries()) summary.retries = retries->resent();
  if (summary.unreachable) {
    // Nothing can be listed again to settle the journal on: what the work agreed on stays in
    // the pending file, which the next pass replays as it does after a pass cut off.
    state->add_conflicts(summary.conflict_records);
    state->note_pass(record_of(summary, started, options));
    Result<void> kept = state->close_cut_off(summary.activity, pairing);
    if (!kept) return failed_after_work(kept.error());
    reporter.status("Idle");
    return summary;
  }

  // Only the folders the work touched are listed again: elsewhere, and with nothing done at
  // all, the first look still shows the server. A change made meanwhile is seen by the next
  // pass, as the journal keeps only what was agreed before.
  Result<Trees> second;
  if (!plan_was_empty) {
    // The first scan is of no more use, and the second is as large.
    seen.trees.local = LocalTree();
    second =
        list_both_again(pool, std::move(seen.trees.server), changed, local_dir, config.excludes);
    if (!second) return failed_after_work(second.error());
  }
  const Trees& now = plan_was_empty ? first : *second;
  // What the scans could not see keeps the entries it had; only those are set aside.
  const std::vector<UnreadableFolder> unreadable = joined(first.unreadable, now.unreadable);
  Journal unseen;
  if (!unreadable.empty()) {
    for (const auto& [path, entry] : journal) {
      if (below_unreadable(path, unreadable)) unseen.emplace_hint(unseen.end(), path, entry);
    }
  }
  Journal expected = std::move(stored.journal);
  for (std::string& path : agreed_folders) {
    expected.insert_or_assign(std::move(path), agreed_folder);
  }
  agreed_folders = {};
  for (auto& [path, entry] : seen.compared.identical) {
    expected.insert_or_assign(path, std::move(entry));
  }
  expected = with_agreements(std::move(expected), std::move(agreements), now.server);
  state->add_conflicts(summary.conflict_records);
  state->note_pass(record_of(summary, started, options));
  Result<void> closed = state->close(
      keep_unseen(settle_journal(std::move(expected), now.server, now.local), unseen, unreadable),
      summary.activity, pairing);
  if (!closed) return failed_after_work(closed.error());
  reporter.status("Idle");
  if (const Retries* retries = pool.retries()) summary.retries = retries->resent();
  return summary;
}

Result<Preview> preview_pass(const SyncConfig& config, const Reporter& reporter,
                             const PassOptions& options) {
  Result<void> usable = check_local_folder(config.localDir);
  if (!usable) return std::unexpected(usable.error());
  ClientPool pool = make_pool(config);
  Result<bool> base = pool.first().base_exists();
  if (!base) return std::unexpected(base.error());
  if (!*base) {
    reporter.status("The remote folder " + quoted(config.remoteBase) +
                    " does not exist yet; a pass would create it");
  }
  reporter.status("Scanning…");
  StoredState stored = read_stored_state(config.localDir, pairing_of(config));
  for (const fs::path& file : stored.damaged) reporter.warning(damaged_line(file));
  // A remote folder that is not there yet holds nothing: listing it would read as a server
  // that points elsewhere.
  Result<Look> seen =
      look(pool, config, *base ? std::nullopt : std::optional(RemoteTree()), stored);
  if (!seen) return std::unexpected(seen.error());
  Preview preview;
  if (!options.allow_mass_delete) {
    preview.stop =
        mass_deletion(seen->plan, stored.journal, journalled_files(stored.journal), config);
    if (preview.stop) return preview;
  }
  for (const UnreadableFolder& folder : seen->trees.unreadable) {
    reporter.failure(nullptr, unreadable_message(config.localDir, folder));
  }
  const std::size_t changes = seen->plan.size() + seen->compared.failed.size();
  reporter.status(changes == 0
                      ? std::string("Up to date")
                      : "Dry run: " + std::to_string(changes) + " change(s) would be applied");
  // What could not be compared now is compared by the pass, which then agrees on it or
  // makes it a conflict.
  for (const FailedComparison& failed : seen->compared.failed) {
    reporter.operation(OpNotice{COMPARE_LABEL, failed.path, {}});
  }
  for (const Op& op : in_apply_order(std::move(seen->plan))) {
    reporter.operation(OpNotice{label(op.kind), op.path, op.from});
    counter_for(preview.would, op.kind) += 1;
  }
  reporter.status("Dry run: nothing was changed");
  return preview;
}

}  // namespace velto
