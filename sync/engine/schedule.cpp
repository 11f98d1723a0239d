#include "sync/engine/schedule.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sync/core/memory.h"
#include "sync/transport/pool.h"

namespace velto {

namespace {

// How many operations may be announced and not yet settled, per connection: enough that one
// waiting for another does not leave a connection idle, few enough that each line still
// comes just before its work.
constexpr std::size_t AHEAD_PER_CONNECTION = 2;

bool stopped(const ScheduledWork& work) { return work.stop && work.stop(); }

void run_one_by_one(WebDavClient& client, std::size_t count, const ScheduledWork& work) {
  for (std::size_t i = 0; i < count && !stopped(work); ++i) {
    work.announce(i);
    work.work(i, client);
    work.settle(i);
  }
}

// The state shared by the calling thread, which announces and settles, and the connections,
// which work.
class Scheduler {
 public:
  Scheduler(const Waits& waits, const ScheduledWork& work)
      : work_(work), left_(waits.size()), announced_(waits.size()) {
    // `waits` turned around, in one array as well: counted, then filled.
    next_starts_.assign(waits.size() + 1, 0);
    for (std::size_t i = 0; i < waits.size(); ++i) {
      left_[i] = static_cast<std::uint32_t>(waits.of(i).size());
      for (const std::uint32_t before : waits.of(i)) ++next_starts_[before + 1];
    }
    for (std::size_t i = 0; i < waits.size(); ++i) next_starts_[i + 1] += next_starts_[i];
    next_.resize(next_starts_.back());
    std::vector<std::uint32_t> filled(next_starts_.begin(), next_starts_.end() - 1);
    for (std::size_t i = 0; i < waits.size(); ++i) {
      for (const std::uint32_t before : waits.of(i)) {
        next_[filled[before]++] = static_cast<std::uint32_t>(i);
      }
    }
  }

  void coordinate(TaskQueue& queue, std::size_t workers) {
    const std::size_t ahead = AHEAD_PER_CONNECTION * workers;
    const std::size_t count = left_.size();
    std::size_t next = 0;
    std::size_t open = 0;  // announced and not yet settled
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Asked on this thread only, where settling (which decides it) runs too.
      const bool announce_more = next < count && !stopped(work_);
      if (!announce_more && open == 0) break;
      changed_.wait(lock, [&] { return !done_.empty() || (announce_more && open < ahead); });
      if (!done_.empty()) {
        const std::deque<std::size_t> finished = std::move(done_);
        done_.clear();
        open -= finished.size();
        lock.unlock();
        for (const std::size_t i : finished) work_.settle(i);
        lock.lock();
        continue;
      }
      lock.unlock();
      work_.announce(next);
      lock.lock();
      announced_[next] = true;
      ++open;
      if (left_[next] == 0) start(next, queue);
      ++next;
    }
  }

 private:
  // With mutex_ held.
  void start(std::size_t i, TaskQueue& queue) {
    queue.push([this, i](WebDavClient& client, TaskQueue& more) {
      work_.work(i, client);
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::uint32_t at = next_starts_[i]; at < next_starts_[i + 1]; ++at) {
        const std::uint32_t later = next_[at];
        if (--left_[later] == 0 && announced_[later]) start(later, more);
      }
      done_.push_back(i);
      changed_.notify_all();
    });
  }

  const ScheduledWork& work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint32_t> left_;  // unfinished operations each waits for
  // The operations that wait for operation i: next_[next_starts_[i]] up to next_starts_[i + 1].
  std::vector<std::uint32_t> next_starts_;
  std::vector<std::uint32_t> next_;
  std::vector<bool> announced_;
  std::deque<std::size_t> done_;  // worked, not yet settled
};

}  // namespace

Waits::Waits(const std::vector<std::vector<std::size_t>>& lists) {
  for (const std::vector<std::size_t>& list : lists) add(list);
}

void Waits::add(std::span<const std::size_t> before) {
  if (starts_.empty()) starts_.push_back(0);
  for (const std::size_t i : before) on_.push_back(static_cast<std::uint32_t>(i));
  starts_.push_back(static_cast<std::uint32_t>(on_.size()));
}

namespace {

// What waits_for keeps of one path that a later operation will ask about.
struct PathTrack {
  std::uint32_t latest = NONE;  // the latest operation on the path so far
  std::uint32_t left = 0;       // operations on it still to come
  // Those below it since the latest on it, kept only while one on it is still to come.
  std::vector<std::uint32_t> below;
  static constexpr std::uint32_t NONE = UINT32_MAX;
};

// The paths of `ordered` that a later operation may ask about: those with an operation
// below them or with more than one operation; each with its count of operations. Of a plan
// of a million transfers into a few folders, only the folders.
std::unordered_map<std::string_view, PathTrack> tracked_paths(const std::vector<Op>& ordered) {
  // Each operation's path, and a move's old path, as one number: twice the operation, plus
  // one for the old path.
  const auto text = [&](std::uint32_t ref) {
    const Op& op = ordered[ref / 2];
    return ref % 2 == 0 ? op.path : op.from;
  };
  std::vector<std::uint32_t> refs;
  refs.reserve(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const auto ref = static_cast<std::uint32_t>(2 * i);
    if (!ordered[i].path.empty()) refs.push_back(ref);
    if (!ordered[i].from.empty()) refs.push_back(ref + 1);
  }
  const auto by_text = [&](std::uint32_t a, std::uint32_t b) { return text(a) < text(b); };
  std::sort(refs.begin(), refs.end(), by_text);
  std::unordered_map<std::string_view, PathTrack> tracked;
  std::string below;  // the path and a slash: what every path below it begins with
  for (std::size_t at = 0; at < refs.size();) {
    const std::string_view path = text(refs[at]);
    std::size_t same = at + 1;
    while (same < refs.size() && text(refs[same]) == path) ++same;
    below.assign(path).push_back('/');
    const auto first_below = std::lower_bound(
        refs.begin() + static_cast<std::ptrdiff_t>(same), refs.end(), below,
        [&](std::uint32_t ref, const std::string& key) { return text(ref) < key; });
    const bool has_below = first_below != refs.end() && text(*first_below).starts_with(below);
    if (same - at > 1 || has_below) {
      tracked[path].left = static_cast<std::uint32_t>(same - at);
    }
    at = same;
  }
  return tracked;
}

}  // namespace

Waits waits_for(const std::vector<Op>& ordered) {
  Waits waits;
  std::vector<std::size_t> mine;
  // Per path a later operation asks about: the latest operation on it, and the operations
  // below it since then (which wait for the earlier ones already). An operation on a path no
  // other asks about is noted nowhere, so a plan of a million transfers costs its folders.
  std::unordered_map<std::string_view, PathTrack> tracked = tracked_paths(ordered);
  const auto track_of = [&](std::string_view path) -> PathTrack* {
    const auto at = tracked.find(path);
    return at == tracked.end() ? nullptr : &at->second;
  };
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    // The path an operation works on, and the one it leaves, if any.
    const std::string_view paths[] = {ordered[i].path, ordered[i].from};
    mine.clear();
    for (const std::string_view path : paths) {
      if (path.empty()) continue;
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
           slash = path.find('/', slash + 1)) {
        const PathTrack* above = track_of(path.substr(0, slash));
        if (above != nullptr && above->latest != PathTrack::NONE) mine.push_back(above->latest);
      }
      if (PathTrack* same = track_of(path)) {
        if (same->latest != PathTrack::NONE) mine.push_back(same->latest);
        mine.insert(mine.end(), same->below.begin(), same->below.end());
        std::vector<std::uint32_t>().swap(same->below);
      }
    }
    for (const std::string_view path : paths) {
      if (path.empty()) continue;
      if (PathTrack* same = track_of(path)) {
        same->latest = static_cast<std::uint32_t>(i);
        --same->left;
      }
    }
    for (const std::string_view path : paths) {
      if (path.empty()) continue;
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
           slash = path.find('/', slash + 1)) {
        PathTrack* above = track_of(path.substr(0, slash));
        if (above != nullptr && above->left > 0)
          above->below.push_back(static_cast<std::uint32_t>(i));
      }
    }
    waits.add(mine);
  }
  return waits;
}

void run_scheduled(ClientPool& pool, Waits waits, const ScheduledWork& work) {
  const std::size_t count = waits.size();
  if (pool.size() <= 1 || count <= 1) {
    run_one_by_one(pool.first(), count, work);
    return;
  }
  Scheduler scheduler(waits, work);
  // For a plan of a million operations the scheduler's copy is all the work needs; the
  // memory is better spent on what the work agrees on.
  waits = Waits();
  release_free_memory();
  TaskQueue queue;
  pool.run_beside(queue, [&](std::size_t workers) {
    if (workers == 0) {
      run_one_by_one(pool.first(), count, work);
      return;
    }
    scheduler.coordinate(queue, workers);
  });
}

}  // namespace velto
