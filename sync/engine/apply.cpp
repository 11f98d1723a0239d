#include "sync/engine/apply.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "sync/core/progress.h"
#include "sync/core/text.h"
#include "sync/engine/remote_ops.h"
#include "sync/engine/schedule.h"
#include "sync/local/local_files.h"
#include "sync/local/scan.h"
#include "sync/state/partials.h"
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

// Whether a download of what `listed` shows goes through the partial store: a file large
// enough to be worth resuming, with a tag that If-Range can name.
bool resumable(const RemoteEntry* listed) {
  return listed != nullptr && !listed->is_dir &&
         static_cast<std::uint64_t>(listed->size) >= RESUME_MIN && is_strong_tag(listed->etag);
}

// Drops the partial downloads that no operation of `plan` goes on with: the path is no longer
// planned for a download, or the server now lists another version of it.
void keep_partials_of(const std::vector<Op>& plan, const fs::path& local_dir) {
  std::map<std::string, std::string, std::less<>> wanted;
  for (const Op& op : plan) {
    const Flow flow = traits(op.kind).bytes;
    if ((flow == Flow::Down || flow == Flow::Both) && resumable(op.seen.server)) {
      wanted.emplace(std::string(op.path), op.seen.server->etag);
    }
  }
  keep_only_partials(local_dir, wanted);
}

// What one operation came to, written by the thread that carried it out.
struct Outcome {
  Result<void> done;
  std::vector<Conflict> records;    // conflict copies made, registered as they were made
  std::vector<std::string> copies;  // of those, the ones that also reached the server
};

// The outcomes of a plan's operations. A plan of a million uploads must not cost a full
// Outcome each: every operation has a byte, and only one that failed or made conflict copies
// keeps its Outcome. Each operation's byte is written by the thread that carried it out and
// read once it is settled; the kept Outcomes are guarded.
class Outcomes {
 public:
  enum State : std::uint8_t { Untried, Done, Failed };

  explicit Outcomes(std::size_t count) : states_(count, Untried) {}

  void put(std::size_t i, Outcome outcome) {
    states_[i] = outcome.done ? Done : Failed;
    if (outcome.done && outcome.records.empty() && outcome.copies.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.emplace(i, std::move(outcome));
  }
  State state(std::size_t i) const { return static_cast<State>(states_[i]); }
  // The result of an operation that was tried.
  Result<void> done(std::size_t i) const {
    if (state(i) == Done) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.at(i).done;
  }
  // The kept Outcome of operation `i`, taken out; null when none was kept.
  std::optional<Outcome> take(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = kept_.find(i);
    if (at == kept_.end()) return std::nullopt;
    Outcome outcome = std::move(at->second);
    kept_.erase(at);
    return outcome;
  }

 private:
  std::vector<std::uint8_t> states_;
  mutable std::mutex mutex_;
  std::unordered_map<std::size_t, Outcome> kept_;
};

OpNotice notice_of(const Op& op) { return OpNotice{label(op.kind), op.path, op.from}; }

// The line and the event of an operation that failed.
std::string error_text(const Op& op, const Error& error) {
  const OpNotice notice = notice_of(op);
  return failure_text(&notice, error.message);
}

// The event of an operation that succeeded: a move by its new path, the old one its detail,
// so that a reader of the log that knows nothing of moves still finds the path that is there.
ActivityEntry event_of(const Op& op, std::int64_t now) {
  ActivityEntry entry = ActivityEntry::make(now, std::string(label(op.kind)), std::string(op.path));
  entry.detail = std::string(op.from);
  return entry;
}

// Failures in a row, refused with one server status while nothing succeeded, after which a
// pass stops: a wrong server URL would otherwise refuse every operation of a large plan, each
// with its error line, and push every earlier entry out of the activity log.
constexpr std::uint32_t REFUSALS_BEFORE_STOP = 5;

// What the first failures of a pass say about the rest: when its first operations were all
// refused with one status, the server is likely to refuse every other one too. Once it says
// stop, it keeps saying so.
class RefusalWatch {
 public:
  void saw(const Result<void>& done) {
    if (!open_) return;
    const long status = done ? 0 : done.error().status;
    if (status == 0 || (refusals_ > 0 && status != status_)) {
      open_ = false;  // a success, or failures of other kinds: the pass goes to its end
      return;
    }
    status_ = status;
    if (++refusals_ >= REFUSALS_BEFORE_STOP) stopped_ = true;
    if (stopped_) open_ = false;
  }
  bool stop() const { return stopped_; }
  // Why the pass stopped, with `left` operations not begun, and what to look at.
  std::string reason(std::size_t left) const {
    const std::string text = "the pass stopped after its first " +
                             std::to_string(REFUSALS_BEFORE_STOP) +
                             " operations were all refused with " + std::to_string(status_) +
                             "; the other " + std::to_string(left) + " are left for the next pass";
    if (status_ == 401) return text + " (check the e-mail address and the password)";
    if (status_ == 403) return text + " (the server denies this account access there)";
    if (status_ == 404 || status_ == 405 || status_ == 409) {
      return text +
             " (check the server URL: the account's files are expected at "
             "<server>/dav/files/<email>/)";
    }
    if (status_ == 507) return text + " (the server has no space left for this account)";
    if (status_ >= 500) return text + " (the server fails; it may work again later)";
    return text;
  }

 private:
  bool open_ = true;  // every operation settled so far was refused with status_
  bool stopped_ = false;
  long status_ = 0;
  std::uint32_t refusals_ = 0;
};

// The summary of a plan's work, in plan order, taking the outcomes' records; each operation
// is summed up as soon as it and all before it are settled, after which its record is not
// read again. Each operation makes one event; the log keeps only the newest ACTIVITY_CAP, so
// the older ones are never made.
class Summary {
 public:
  Summary(const std::vector<Op>& ordered, Outcomes& outcomes, std::int64_t now)
      : ordered_(ordered),
        outcomes_(outcomes),
        now_(now),
        settled_(ordered.size(), false),
        first_event_(ordered.size() > ACTIVITY_CAP ? ordered.size() - ACTIVITY_CAP : 0) {}

  // Operation `i` is settled; returns how many operations, from the first, are summed up.
  std::size_t settled(std::size_t i) {
    settled_[i] = true;
    while (summed_ < ordered_.size() && settled_[summed_]) add(summed_++);
    return summed_;
  }

  // The whole summary; the operations never announced have no outcome and count nowhere.
  SyncSummary take() {
    for (; summed_ < ordered_.size(); ++summed_) add(summed_);
    return std::move(summary_);
  }

 private:
  void add(std::size_t i) {
    const Op& op = ordered_[i];
    if (outcomes_.state(i) == Outcomes::Untried) return;
    std::optional<Outcome> kept = outcomes_.take(i);
    if (kept) {
      for (Conflict& record : kept->records) summary_.conflict_records.push_back(std::move(record));
      for (std::string& copy : kept->copies) summary_.conflict_copies.push_back(std::move(copy));
    }
    const bool noted = i >= first_event_;
    if (!kept || kept->done) {
      counter_for(summary_, op.kind) += 1;
      if (noted) summary_.activity.push_back(event_of(op, now_));
      return;
    }
    summary_.errors += 1;
    if (noted) {
      summary_.activity.push_back(
          ActivityEntry::with_detail(now_, "error", error_text(op, kept->done.error())));
    }
  }

  const std::vector<Op>& ordered_;
  Outcomes& outcomes_;
  const std::int64_t now_;
  std::vector<bool> settled_;
  const std::size_t first_event_;
  std::size_t summed_ = 0;  // operations 0..summed_-1 are in summary_
  SyncSummary summary_;
};

// Carries out one operation at a time on any connection's thread, through its kind's handler,
// which writes locally through sync/local/local_files.h and to the server through
// remote_ops.h. What the operations share (the agreements, the conflict names taken) is
// guarded.
class Handlers {
 public:
  Handlers(const fs::path& local_dir, const WorkBounds& bounds, PendingLog& pending,
           Agreements& agreements, std::int64_t now, const std::vector<Op>& plan)
      : local_dir_(local_dir),
        bounds_(bounds),
        pending_(pending),
        agreements_(agreements),
        now_(now),
        trash_{local_dir, now, bounds.trash} {
    for (const Op& op : plan) {
      if (!op.from.empty()) move_sources_.emplace(op.from);
    }
  }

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
      case OpKind::MoveLocal:
        return moved(op, move_local(local_dir_, op.from, op.path), &JournalEntry::etag);
      case OpKind::MoveRemote:
        return moved(
            op,
            // The source as the listing showed it (a move's facts are never without it): a
            // file changed there since the listing is not moved.
            move_on_server(client, op.from, op.path,
                           op.seen.journal != nullptr && op.seen.journal->type == NodeType::Dir,
                           condition_over(op.seen.server)),
            &JournalEntry::localId);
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

  // Settles the journal after a move: the plan's journal holds the moved entries at the new
  // path already, as if the move had been agreed, and so they are once it is made. A move
  // that failed puts them back at the old path without `evidence`, which it was found by, so
  // that the next pass carries that path the way it would without detecting moves.
  template <typename Evidence>
  Result<void> moved(const Op& op, Result<void> made, Evidence JournalEntry::*evidence) {
    const Journal& journal = bounds_.journal;
    const std::string to(op.path);
    const std::string prefix = to + "/";
    const auto put = [&](std::string_view path, const JournalEntry& entry) {
      if (made) {
        agree(path, Agreement{entry, false});
        return;
      }
      JournalEntry back = entry;
      back.*evidence = Evidence{};
      agree(std::string(op.from) + std::string(path.substr(to.size())),
            Agreement{std::move(back), false});
    };
    agree(made ? op.from : op.path, Agreement{});
    if (const auto at = journal.find(to); at != journal.end()) put(at->first, at->second);
    for (auto at = journal.lower_bound(prefix);
         at != journal.end() && at->first.starts_with(prefix); ++at) {
      put(at->first, at->second);
    }
    return made;
  }

  // Fetches into a temporary file and puts it in place once complete, only while the local
  // path is as `expected` says, so a failed transfer or an edit made meanwhile leaves the
  // local file as it is. A large file with a strong tag is fetched into the partial store
  // instead, so that an attempt cut off is gone on with by the next one.
  Result<Agreement> download(WebDavClient& client, const Op& op, const fs::path& target,
                             const LocalEntry* expected) {
    Result<void> parents = make_parent_folders(local_dir_, op.path);
    if (!parents) return std::unexpected(parents.error());
    const RemoteEntry* listed = op.seen.server;
    Result<std::optional<HeldPartial>> held =
        resumable(listed)
            ? partials_.open(op.path, listed->etag, static_cast<std::uint64_t>(listed->size))
            : std::optional<HeldPartial>();
    if (!held) return std::unexpected(held.error());
    if (!*held) {
      Result<TempFile> temp = open_temp_file(local_dir_, DOWNLOAD_PREFIX);
      if (!temp) return std::unexpected(temp.error());
      Result<DownloadReceipt> got = client.download_into(op.path, temp->fd(), temp->path());
      if (!got) return std::unexpected(got.error());
      return put_fetched(op, std::move(*temp), target, expected, *got);
    }
    const std::string rel(op.path);
    const auto started = [&](const std::string& etag) {
      // A record that cannot be written costs only the resume: the bytes are then not kept.
      static_cast<void>(partials_.note(rel, is_strong_tag(etag) ? etag : std::string()));
    };
    TempFile& file = (*held)->file;
    Result<DownloadReceipt> got = client.resume_into(
        op.path, file.fd(), file.path(), ResumeFrom{(*held)->held, listed->etag.str()}, started);
    if (!got) {
      partials_.after_failure(rel);
      return std::unexpected(got.error());
    }
    Result<Agreement> placed = put_fetched(op, std::move(file), target, expected, *got);
    partials_.release(rel);
    return placed;
  }

  // Puts a complete download in place and says what the journal should hold of it.
  Result<Agreement> put_fetched(const Op& op, TempFile temp, const fs::path& target,
                                const LocalEntry* expected, const DownloadReceipt& got) {
    Result<LocalEntry> placed =
        put_download_in_place(std::move(temp), target, op.path, expected, trash_);
    if (!placed) return std::unexpected(placed.error());
    // The listing's tag is what later listings are compared with; some servers answer a GET
    // with a tag of another form than their listings (or list none and derive one). A change
    // made between the listing and the GET merely costs one more download next pass.
    Tag etag = op.seen.server != nullptr ? op.seen.server->etag : Tag();
    if (etag.empty()) etag = Tag(got.etag);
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

  // Whether `name` is, or lies below, the old path of a move of this plan: it holds the moved
  // content until the move is made, whatever the views of the plan show there.
  bool moves_away(const std::string& name) const {
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      if (move_sources_.contains(name.substr(0, slash))) return true;
    }
    return move_sources_.contains(name);
  }

  // A conflict name that names nothing yet: not locally, not in the server listing, not a
  // copy made earlier in this pass, not where a move of this pass starts.
  Result<std::string> free_conflict_name(std::string_view rel) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string stamp = utc_stamp();
    for (unsigned counter = 1; counter < 10000; ++counter) {
      std::string name = conflict_name_with(rel, stamp, counter);
      if (taken_.contains(name) || bounds_.server.contains(name) || moves_away(name)) continue;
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
  std::set<std::string> move_sources_;  // the old paths of the plan's moves
  Partials partials_{local_dir_};
};

}  // namespace

SyncSummary apply_ops(ClientPool& pool, const fs::path& local_dir, std::vector<Op> plan,
                      const Reporter& reporter, const WorkBounds& bounds, PendingLog& pending,
                      Agreements& agreements) {
  const std::vector<Op> ordered = in_apply_order(std::move(plan));
  if (reporter.meter) count_transfers(ordered, *reporter.meter);
  keep_partials_of(ordered, local_dir);
  const std::int64_t now = now_ms();
  Handlers handlers(local_dir, bounds, pending, agreements, now, ordered);
  // Each operation's outcome has a slot of its own, so the summary comes out in plan order
  // whatever order the work finished in.
  Outcomes outcomes(ordered.size());
  RefusalWatch refusals;
  std::size_t announced = 0;
  const auto announce = [&](std::size_t i) {
    ++announced;
    reporter.operation(notice_of(ordered[i]));
  };
  const auto work = [&](std::size_t i, WebDavClient& client) {
    const Op& op = ordered[i];
    Outcome outcome;
    outcome.done = handlers.carry_out(op, client, outcome);
    outcomes.put(i, std::move(outcome));
    if (reporter.meter && traits(op.kind).bytes != Flow::None) reporter.meter->files_done += 1;
  };
  Summary summary(ordered, outcomes, now);
  ReleasedPrefix settled_records(ordered.data());
  const auto settle = [&](std::size_t i) {
    const Result<void> done = outcomes.done(i);
    refusals.saw(done);
    if (!done) {
      const OpNotice notice = notice_of(ordered[i]);
      reporter.failure(&notice, done.error().message);
    }
    // The records of the operations summed up are read no more: a plan of a million makes
    // room for the agreements its work adds.
    settled_records.passed(ordered.data() + summary.settled(i));
  };
  const auto stop = [&] { return refusals.stop(); };
  Waits waits = waits_for(ordered);
  release_free_memory();
  run_scheduled(pool, std::move(waits), ScheduledWork{announce, work, settle, stop});
  SyncSummary done = summary.take();
  if (announced < ordered.size()) done.stopped = refusals.reason(ordered.size() - announced);
  return done;
}

SyncSummary apply_ops(WebDavClient& client, const fs::path& local_dir, std::vector<Op> plan,
                      const Reporter& reporter, const WorkBounds& bounds, PendingLog& pending,
                      Agreements& agreements) {
  ClientPool pool(client);
  return apply_ops(pool, local_dir, std::move(plan), reporter, bounds, pending, agreements);
}

}  // namespace velto
