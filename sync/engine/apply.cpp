#include "sync/engine/apply.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "sync/core/progress.h"
#include "sync/core/text.h"
#include "sync/engine/remote_ops.h"
#include "sync/engine/schedule.h"
#include "sync/local/local_files.h"
#include "sync/local/scan.h"
#include "sync/transport/pool.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// What the transfers of a plan will move, as the listings and the scan give the sizes.
void count_transfers(const std::vector<Op>& plan, TransferMeter& meter) {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const Op& op : plan) {
    const Flow flow = traits(op.kind).bytes;
    if (flow == Flow::None) continue;
    files += 1;
    const LocalEntry* here = op.seen.local;
    const RemoteEntry* there = op.seen.server;
    if (flow != Flow::Down && here != nullptr && !here->is_dir) bytes += here->size;
    if (flow != Flow::Up && there != nullptr && !there->is_dir && there->size > 0) {
      bytes += static_cast<std::uint64_t>(there->size);
    }
  }
  meter.files_total += files;
  meter.bytes_total += bytes;
}

// What the journal says of a path once an operation on it made a folder there, or removed it.
Result<Agreement> folder_once(Result<void> made) {
  if (!made) return std::unexpected(made.error());
  return Agreement{JournalEntry{NodeType::Dir, "", 0, 0}, false};
}
Result<Agreement> gone_once(Result<void> removed) {
  if (!removed) return std::unexpected(removed.error());
  return Agreement{};
}

// What one operation came to, written by the thread that carried it out.
struct Outcome {
  Result<void> done;
  std::vector<Conflict> records;    // conflict copies made, registered as they were made
  std::vector<std::string> copies;  // of those, the ones that also reached the server
};

// The line and the event of an operation that failed.
std::string error_text(const Op& op, const Outcome& outcome) {
  return std::string(label(op.kind)) + " " + std::string(op.path) + ": " +
         outcome.done.error().message;
}

// The summary of a plan's work, in plan order, taking the outcomes' records. Each operation
// makes one event; the log keeps only the newest ACTIVITY_CAP, so the older ones are never
// made.
SyncSummary summarize(const std::vector<Op>& ordered, std::vector<Outcome>& outcomes,
                      std::int64_t now) {
  SyncSummary summary;
  const std::size_t first_event = ordered.size() > ACTIVITY_CAP ? ordered.size() - ACTIVITY_CAP : 0;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Op& op = ordered[i];
    Outcome& outcome = outcomes[i];
    for (Conflict& record : outcome.records) summary.conflict_records.push_back(std::move(record));
    for (std::string& copy : outcome.copies) summary.conflict_copies.push_back(std::move(copy));
    const bool noted = i >= first_event;
    if (outcome.done) {
      counter_for(summary, op.kind) += 1;
      if (noted) {
        summary.activity.push_back(
            ActivityEntry::make(now, std::string(label(op.kind)), std::string(op.path)));
      }
      continue;
    }
    summary.errors += 1;
    if (noted) {
      summary.activity.push_back(ActivityEntry::with_detail(now, "error", error_text(op, outcome)));
    }
  }
  return summary;
}

// Carries out one operation at a time on any connection's thread, through its kind's handler,
// which writes locally through sync/local/local_files.h and to the server through
// remote_ops.h. What the operations share (the agreements, the conflict names taken) is
// guarded.
class Handlers {
 public:
  Handlers(const fs::path& local_dir, const WorkBounds& bounds, PendingLog& pending,
           Agreements& agreements, std::int64_t now)
      : local_dir_(local_dir),
        bounds_(bounds),
        pending_(pending),
        agreements_(agreements),
        now_(now),
        trash_{local_dir, now, bounds.trash} {}

  // The one dispatch to each kind's handler.
  Result<void> carry_out(const Op& op, WebDavClient& client, Outcome& outcome) {
    Result<fs::path> local = local_path(local_dir_, op.path);
    if (!local) return std::unexpected(local.error());
    Result<Agreement> agreed;
    switch (op.kind) {
      case OpKind::MkdirLocal:
        agreed = folder_once(make_folders(local_dir_, op.path));
        break;
      case OpKind::MkdirRemote:
        agreed = folder_once(client.mkcol(op.path));
        break;
      case OpKind::Download:
        agreed = download(client, op, *local, op.seen.local);
        break;
      case OpKind::Upload:
        agreed = upload(client, op.path, *local, condition_over(op.seen.server));
        break;
      case OpKind::DeleteLocal:
        agreed = gone_once(delete_here(op, *local));
        break;
      case OpKind::DeleteRemote:
        agreed = gone_once(delete_on_server(
            client, op.path, op.seen.server != nullptr && op.seen.server->is_dir,
            condition_over(op.seen.server), conditions_, bounds_.journal, bounds_.excludes));
        break;
      case OpKind::Conflict:
        return conflict(client, op, *local, outcome);
    }
    if (!agreed) return std::unexpected(agreed.error());
    agree(op.path, std::move(*agreed));
    return {};
  }

 private:
  void agree(std::string_view path, Agreement agreement) {
    pending_.agree(path, agreement.entry);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!agreement.entry) {
      // Whatever this pass agreed on below a path it then removed is gone with it.
      const std::string prefix = std::string(path) + "/";
      for (auto at = agreements_.lower_bound(prefix);
           at != agreements_.end() && at->first.starts_with(prefix);) {
        at = agreements_.erase(at);
      }
    }
    agreements_.insert_or_assign(std::string(path), std::move(agreement));
  }

  // Fetches into a temporary file and puts it in place once complete, only while the local
  // path is as `expected` says, so a failed transfer or an edit made meanwhile leaves the
  // local file as it is.
  Result<Agreement> download(WebDavClient& client, const Op& op, const fs::path& target,
                             const LocalEntry* expected) {
    Result<void> parents = make_parent_folders(local_dir_, op.path);
    if (!parents) return std::unexpected(parents.error());
    Result<TempFile> temp = open_temp_file(local_dir_, DOWNLOAD_PREFIX);
    if (!temp) return std::unexpected(temp.error());
    Result<DownloadReceipt> got = client.download_into(op.path, temp->fd(), temp->path());
    if (!got) return std::unexpected(got.error());
    Result<LocalEntry> placed =
        put_download_in_place(std::move(*temp), target, op.path, expected, trash_);
    if (!placed) return std::unexpected(placed.error());
    // The listing's tag is what later listings are compared with; some servers answer a GET
    // with a tag of another form than their listings (or list none and derive one). A change
    // made between the listing and the GET merely costs one more download next pass.
    Tag etag = op.seen.server != nullptr ? op.seen.server->etag : Tag();
    if (etag.empty()) etag = Tag(got->etag);
    return Agreement{JournalEntry{NodeType::File, std::move(etag),
                                  static_cast<std::int64_t>(placed->size), placed->mtime_ms},
                     false};
  }

  // Writes ahead that the file is being sent, as it looks now: should the pass be cut off
  // and the server keep part of it, the next pass knows that part for its own and sends the
  // file again.
  Result<Agreement> upload(WebDavClient& client, std::string_view rel, const fs::path& source,
                           const Condition& condition) {
    if (const std::optional<LocalEntry> now = look_at(source)) {
      pending_.upload_starts(rel, UploadIntent{now->size, now->mtime_ms});
    }
    return send_file(client, rel, source, condition, conditions_);
  }

  Result<void> delete_here(const Op& op, const fs::path& local) {
    Result<std::optional<std::string>> kept =
        delete_local(local, std::string(op.path), bounds_.journal, bounds_.excludes, trash_);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) return fail("kept: " + quoted(**kept) + " is new or changed since the last sync");
    return {};
  }

  // A conflict name that names nothing yet: not locally, not in the server listing, not a
  // copy made earlier in this pass.
  Result<std::string> free_conflict_name(std::string_view rel) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string stamp = utc_stamp();
    for (unsigned counter = 1; counter < 10000; ++counter) {
      std::string name = conflict_name_with(rel, stamp, counter);
      if (taken_.contains(name) || bounds_.server.contains(name)) continue;
      Result<fs::path> where = local_path(local_dir_, name);
      if (!where) return std::unexpected(where.error());
      if (!is_free(*where)) continue;
      taken_.insert(name);
      return name;
    }
    return fail("no free conflict name for " + quoted(rel));
  }

  // The local version moves to a conflict copy; the server's version takes its place.
  Result<void> conflict(WebDavClient& client, const Op& op, const fs::path& local,
                        Outcome& outcome) {
    const std::string rel(op.path);
    if (look_at(local)) {
      const bool regular = check_sendable(local).has_value();
      Result<std::string> name = free_conflict_name(rel);
      if (!name) return std::unexpected(name.error());
      Result<fs::path> copy_path = local_path(local_dir_, *name);
      if (!copy_path) return std::unexpected(copy_path.error());
      // Once the local side is renamed away, the journal must no longer claim the path: a
      // pass cut off here would otherwise delete the server's version as a local deletion.
      pending_.agree(rel, std::nullopt);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        agreements_.insert_or_assign(rel, Agreement{});
      }
      // Written ahead of the rename: a pass killed right after it must not leave a copy that
      // nothing points the user to. A line whose copy never came is dropped on recovery.
      pending_.conflict_ahead(Conflict{rel, *name, now_});
      Result<void> moved = rename_no_replace(local, *copy_path);
      if (!moved) return moved;
      // Recorded now, not when the pass ends well: the copy exists whatever follows.
      outcome.records.push_back(Conflict{rel, *name, now_});
      if (regular) {
        // The name was free in the listing: a file found there now is someone else's.
        Result<Agreement> sent = upload(client, *name, *copy_path, Condition::absent());
        if (!sent) return std::unexpected(sent.error());
        agree(*name, std::move(*sent));
      }
      outcome.copies.push_back(*name);
    }
    // A folder is never fetched as a file: it is made here, and its contents follow as
    // downloads of their own. A file must find the path still free: the local version is out
    // of the way now, or was gone already.
    Result<Agreement> theirs = op.seen.server != nullptr && op.seen.server->is_dir
                                   ? folder_once(make_folders(local_dir_, rel))
                                   : download(client, op, local, nullptr);
    if (!theirs) return std::unexpected(theirs.error());
    agree(rel, std::move(*theirs));
    return {};
  }

  const fs::path& local_dir_;
  const WorkBounds& bounds_;
  PendingLog& pending_;
  std::mutex mutex_;  // guards agreements_ and taken_
  Agreements& agreements_;
  std::set<std::string> taken_;
  const std::int64_t now_;  // one clock reading for the whole plan
  const Trash trash_;
  ServerConditions conditions_;
};

}  // namespace

SyncSummary apply_ops(ClientPool& pool, const fs::path& local_dir, std::vector<Op> plan,
                      const Reporter& reporter, const WorkBounds& bounds, PendingLog& pending,
                      Agreements& agreements) {
  const std::vector<Op> ordered = in_apply_order(std::move(plan));
  if (reporter.meter) count_transfers(ordered, *reporter.meter);
  const std::int64_t now = now_ms();
  Handlers handlers(local_dir, bounds, pending, agreements, now);
  // Each operation's outcome has a slot of its own, so the summary comes out in plan order
  // whatever order the work finished in.
  std::vector<Outcome> outcomes(ordered.size());
  const auto announce = [&](std::size_t i) {
    reporter.op(std::string(label(ordered[i].kind)), std::string(ordered[i].path));
  };
  const auto work = [&](std::size_t i, WebDavClient& client) {
    const Op& op = ordered[i];
    outcomes[i].done = handlers.carry_out(op, client, outcomes[i]);
    if (reporter.meter && traits(op.kind).bytes != Flow::None) reporter.meter->files_done += 1;
  };
  const auto settle = [&](std::size_t i) {
    if (!outcomes[i].done) reporter.op("error", error_text(ordered[i], outcomes[i]));
  };
  run_scheduled(pool, waits_for(ordered), ScheduledWork{announce, work, settle});
  return summarize(ordered, outcomes, now);
}

SyncSummary apply_ops(WebDavClient& client, const fs::path& local_dir, std::vector<Op> plan,
                      const Reporter& reporter, const WorkBounds& bounds, PendingLog& pending,
                      Agreements& agreements) {
  ClientPool pool(client);
  return apply_ops(pool, local_dir, std::move(plan), reporter, bounds, pending, agreements);
}

}  // namespace velto
