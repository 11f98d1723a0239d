#include "sync/engine/apply.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "sync/core/memory.h"
#include "sync/core/progress.h"
#include "sync/engine/handlers.h"
#include "sync/engine/schedule.h"
#include "sync/state/partials.h"
#include "sync/transport/pool.h"
#include "sync/transport/retry.h"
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
    if (outcome.done && outcome.records.empty()) return;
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
    // The copies listed are the copies made, each counted as a conflict met, whatever went
    // wrong after: the summary and its list never disagree.
    const bool copied = kept && !kept->records.empty();
    if (kept) {
      for (Conflict& record : kept->records) {
        summary_.conflict_copies.push_back(record.conflictCopy);
        summary_.conflict_records.push_back(std::move(record));
      }
    }
    const bool noted = i >= first_event_;
    if (!kept || kept->done || copied) {
      counter_for(summary_, op.kind) += 1;
      if (noted) summary_.activity.push_back(event_of(op, now_));
      if (!kept || kept->done) return;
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

}  // namespace

SyncSummary apply_ops(ClientPool& pool, const fs::path& local_dir, std::vector<Op> plan,
                      const Reporter& reporter, const WorkBounds& bounds, PendingLog& pending,
                      Agreements& agreements) {
  const std::vector<Op> ordered = in_apply_order(std::move(plan));
  if (reporter.meter) count_transfers(ordered, *reporter.meter);
  if (bounds.whole_tree) keep_partials_of(ordered, local_dir);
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
  // A server that stopped answering gets no more work: each operation would only fail.
  const Retries* retries = pool.retries();
  const auto gone = [&] {
    return retries != nullptr ? retries->stopped_answering() : std::optional<std::string>();
  };
  const auto stop = [&] { return refusals.stop() || gone().has_value(); };
  Waits waits = waits_for(ordered);
  release_free_memory();
  run_scheduled(pool, std::move(waits), ScheduledWork{announce, work, settle, stop});
  SyncSummary done = summary.take();
  if (const std::optional<std::string> why = gone()) {
    done.stopped =
        "the server stopped answering: " + *why + "; nothing more was sent, the next pass goes on";
    done.unreachable = true;
  } else if (announced < ordered.size()) {
    done.stopped = refusals.reason(ordered.size() - announced);
  }
  return done;
}

SyncSummary apply_ops(WebDavClient& client, const fs::path& local_dir, std::vector<Op> plan,
                      const Reporter& reporter, const WorkBounds& bounds, PendingLog& pending,
                      Agreements& agreements) {
  ClientPool pool(client);
  return apply_ops(pool, local_dir, std::move(plan), reporter, bounds, pending, agreements);
}

}  // namespace velto
