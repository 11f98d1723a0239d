#include "sync/engine/schedule.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

Waits waits_for(const std::vector<Op>& ordered) {
  Waits waits;
  std::vector<std::size_t> mine;
  // The latest operation on each path, and the operations below each path since the latest
  // one on it (which waits for the earlier ones already).
  std::unordered_map<std::string_view, std::size_t> latest_on;
  std::unordered_map<std::string_view, std::vector<std::size_t>> below;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    // The path an operation works on, and the one it leaves, if any.
    const std::string_view paths[] = {ordered[i].path, ordered[i].from};
    mine.clear();
    for (const std::string_view path : paths) {
      if (path.empty()) continue;
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
           slash = path.find('/', slash + 1)) {
        const auto above = latest_on.find(path.substr(0, slash));
        if (above != latest_on.end()) mine.push_back(above->second);
      }
      if (const auto same = latest_on.find(path); same != latest_on.end()) {
        mine.push_back(same->second);
      }
      if (const auto under = below.find(path); under != below.end()) {
        mine.insert(mine.end(), under->second.begin(), under->second.end());
        under->second.clear();
      }
    }
    for (const std::string_view path : paths) {
      if (path.empty()) continue;
      latest_on.insert_or_assign(path, i);
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
           slash = path.find('/', slash + 1)) {
        below[path.substr(0, slash)].push_back(i);
      }
    }
    waits.add(mine);
  }
  return waits;
}

void run_scheduled(ClientPool& pool, const Waits& waits, const ScheduledWork& work) {
  if (pool.size() <= 1 || waits.size() <= 1) {
    run_one_by_one(pool.first(), waits.size(), work);
    return;
  }
  Scheduler scheduler(waits, work);
  TaskQueue queue;
  pool.run_beside(queue, [&](std::size_t workers) {
    if (workers == 0) {
      run_one_by_one(pool.first(), waits.size(), work);
      return;
    }
    scheduler.coordinate(queue, workers);
  });
}

}  // namespace velto
