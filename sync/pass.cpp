#include "sync/pass.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "sync/connect.h"
#include "sync/filter.h"
#include "sync/journal.h"
#include "sync/listing.h"
#include "sync/local_files.h"
#include "sync/settle.h"
#include "sync/text.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// What the scan could not see is unknown, not deleted: no operation may act on it, or a
// locked folder would read as a deletion and take the server's copies with it.
void drop_unseen_ops(std::vector<Op>& plan, const std::vector<UnreadableFolder>& folders) {
  if (folders.empty()) return;
  std::erase_if(plan, [&](const Op& op) { return below_unreadable(op.path, folders); });
}

std::vector<UnreadableFolder> joined(std::vector<UnreadableFolder> a,
                                     const std::vector<UnreadableFolder>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

Result<SyncSummary> sync_once(const SyncConfig& config, const Reporter& reporter) {
  WebDavClient client = make_client(config);
  const fs::path local_dir = config.localDir;
  // The server answers before anything is written here: a pass that cannot reach it, or
  // cannot trust its certificate, leaves the local folder as it was.
  Result<void> base = client.ensure_base();
  if (!base) return std::unexpected(base.error());

  reporter.status("Scanning…");
  Result<RemoteTree> server = list_remote_tree(client);
  if (!server) return std::unexpected(server.error());
  std::error_code ec;
  fs::create_directories(local_dir, ec);
  if (ec) return fail(local_dir.string() + ": " + ec.message());
  recover_pending_conflicts(local_dir);
  const Trees first = with_local_tree(std::move(*server), local_dir, config.excludes);

  const Pairing pairing{config.serverUrl, config.email, config.remoteBase};
  const std::optional<Pairing> stored = load_pairing(local_dir);
  Journal journal;
  if (!stored || *stored == pairing) {
    journal = load_journal_with_pending(local_dir);
  } else {
    // Agreements with another server or folder say nothing about this one.
    drop_pending(local_dir);
  }
  drop_excluded(journal, config.excludes);
  drop_leftover_temp_files(local_dir);

  std::vector<Op> plan = reconcile(first.server, first.local, journal);
  drop_unseen_ops(plan, first.unreadable);
  std::vector<ActivityEntry> scan_errors;
  for (const UnreadableFolder& folder : first.unreadable) {
    const fs::path where = folder.path.empty() ? local_dir : local_dir / folder.path;
    const std::string message = "cannot list " + quoted(where.string()) + ": " + folder.reason +
                                "; nothing below it is synchronised";
    reporter.op("error", message);
    scan_errors.push_back(ActivityEntry::with_detail(now_ms(), "error", message));
  }
  const bool plan_was_empty = plan.empty();
  reporter.status(plan_was_empty ? std::string("Up to date")
                                 : "Applying " + std::to_string(plan.size()) + " change(s)…");

  // Two folders that agree need no operation, but they are agreed on all the same.
  Journal expected = journal;
  for (const auto& [path, remote] : first.server) {
    const auto here = first.local.find(path);
    if (remote.is_dir && here != first.local.end() && here->second.is_dir) {
      expected.insert_or_assign(path, JournalEntry{NodeType::Dir, "", 0, 0});
    }
  }

  Agreements agreements;
  SyncSummary summary = apply_ops(client, local_dir, std::move(plan), reporter,
                                  PlanBasis{first.server, journal}, agreements);

  summary.errors += static_cast<std::uint32_t>(scan_errors.size());
  summary.activity.insert(summary.activity.begin(), scan_errors.begin(), scan_errors.end());

  // With nothing done, the first look still shows what both sides hold: a second one would
  // double the cost of an idle pass. A change made meanwhile is seen by the next pass, as the
  // journal keeps only what was agreed before.
  Result<Trees> second;
  if (!plan_was_empty) {
    second = list_both(client, local_dir, config.excludes);
    if (!second) return std::unexpected(second.error());
  }
  const Trees& now = plan_was_empty ? first : *second;
  expected = with_agreements(std::move(expected), agreements, now.server);
  Result<void> saved =
      save_journal(local_dir, keep_unseen(settle_journal(expected, now.server, now.local), journal,
                                          joined(first.unreadable, now.unreadable)));
  if (!saved) return std::unexpected(saved.error());
  // Registered before the write-ahead file that also holds them goes.
  static_cast<void>(record_conflicts(local_dir, summary.conflict_records));
  drop_pending(local_dir);
  Result<void> paired = save_pairing(local_dir, pairing);
  if (!paired) return std::unexpected(paired.error());

  static_cast<void>(append_activity(local_dir, summary.activity));
  reporter.status("Idle");
  return summary;
}

}  // namespace velto
