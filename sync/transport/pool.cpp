/*
 * Runs queued tasks over a set of WebDAV connections, one thread to a connection. A run asks
 * size() how many connections suit the server now, gets them from clients() and starts work() on
 * each. The loops share one TaskQueue, whose mutex guards its list, its count of running tasks and
 * its flags. While a request waits to be sent again, the thread's Waiter leads into lend(), which
 * runs other waiting tasks on the same client. Where two locks are held at once here, the queue's
 * mutex is taken before growing_.
 */
#include "sync/transport/pool.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "sync/transport/http.h"
#include "sync/transport/multiplex.h"
#include "sync/transport/retry.h"

namespace velto {

// Rounds up to whole 5 ms steps, then clamps: 20 ms gives 24999 / 5000 = 4, 21 ms gives 25999 /
// 5000 = 5, and anything above 75 ms gives 16.
std::size_t transfers_for(std::optional<std::chrono::microseconds> round_trip) {
  constexpr std::int64_t STEP_US = 5000;
  if (!round_trip) return 4;
  const std::int64_t steps = (round_trip->count() + STEP_US - 1) / STEP_US;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(steps, 4, 16));
}

void TaskQueue::push(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.push_back(std::move(task));
  changed_.notify_one();
}

void TaskQueue::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

ClientPool::ClientPool(std::vector<WebDavClient> clients)
    : owned_(std::make_move_iterator(clients.begin()), std::make_move_iterator(clients.end())) {}

ClientPool::ClientPool(std::vector<WebDavClient> clients, std::shared_ptr<RoundTrip> times)
    : ClientPool(std::move(clients)) {
  // Set in the body because a constructor that delegates to another cannot initialize members
  // itself.
  times_ = std::move(times);
}

ClientPool::ClientPool(std::vector<WebDavClient> clients, std::shared_ptr<RoundTrip> times,
                       std::shared_ptr<Multiplexer> mux, std::function<WebDavClient()> more)
    : ClientPool(std::move(clients), std::move(times)) {
  mux_ = std::move(mux);
  more_ = std::move(more);
}

// Leaves owned_ empty, so code that reads owned_.front() must check borrowed_ first.
ClientPool::ClientPool(WebDavClient& client) : borrowed_(&client) {}

std::size_t ClientPool::size(Work kind) const {
  if (borrowed_ != nullptr) return 1;
  std::size_t wanted = 0;
  {
    // Threads of a run ask while a run of another thread may add clients.
    std::lock_guard<std::mutex> lock(*growing_);
    wanted = owned_.size();
  }
  if (times_ && mux_ && mux_->multiplexing()) {
    // With more_ the clients can still be made, so the number owned now is no bound; without it,
    // it is.
    wanted = more_ ? Multiplexer::MOST_STREAMS : std::min(Multiplexer::MOST_STREAMS, wanted);
  } else if (times_) {
    const std::size_t transfers = transfers_for(times_->shortest());
    // An answer in 30 ms means 6 transfers or 12 listings, but a pool that owns 8 clients stops at
    // 8.
    wanted = std::min(kind == Work::Listings ? 2 * transfers : transfers, wanted);
  }
  // retries() locks growing_ itself, and that mutex is not recursive, so the lock above has to be
  // released by now.
  const Retries* shared = retries();
  return shared != nullptr ? shared->concurrency(wanted) : wanted;
}

Retries* ClientPool::retries() const {
  if (borrowed_ != nullptr) return borrowed_->retries();
  std::lock_guard<std::mutex> lock(*growing_);
  return owned_.front().retries();
}

WebDavClient& ClientPool::first() { return borrowed_ != nullptr ? *borrowed_ : owned_.front(); }

std::vector<WebDavClient*> ClientPool::clients(std::size_t count) {
  std::vector<WebDavClient*> out;
  if (borrowed_ != nullptr) {
    out.assign(count, borrowed_);
    return out;
  }
  std::lock_guard<std::mutex> lock(*growing_);
  // Called under growing_, so that two runs growing the pool at once do not both add the same
  // missing clients.
  while (owned_.size() < count && more_) {
    owned_.push_back(more_());
    // A client made after count_into() must count into the same meter as the earlier ones.
    if (meter_) owned_.back().count_into(meter_);
  }
  for (std::size_t i = 0; i < count && i < owned_.size(); ++i) out.push_back(&owned_[i]);
  return out;
}

void ClientPool::work(WebDavClient& client, TaskQueue& queue, std::size_t index, Work kind) {
  const Waiter lend_time = [&](std::chrono::steady_clock::time_point until) {
    lend(client, queue, until);
  };
  // Declared after lend_time, so the thread's waiter is reset before the function it points to is
  // destroyed.
  const WaitWith waiting(&lend_time);
  std::unique_lock<std::mutex> lock(queue.mutex_);
  for (;;) {
    // A running task may still add work, so an empty queue ends the run only once none runs.
    queue.changed_.wait(lock, [&] {
      return queue.stopped_ || !queue.waiting_.empty() || (queue.running_ == 0 && !queue.held_);
    });
    // Passes the wake-up on, so that the other idle threads see the end of the run too.
    if (queue.stopped_ || queue.waiting_.empty()) {
      queue.changed_.notify_all();
      return;
    }
    // The server shed load: this connection is one too many for the rest of the work.
    if (index > 0 && index >= size(kind)) {
      queue.changed_.notify_all();  // the task it leaves is another thread's
      return;
    }
    Task task = std::move(queue.waiting_.front());
    queue.waiting_.pop_front();
    // Raised under the same lock as the pop; otherwise another thread could see nothing waiting
    // and nothing running, and leave while this task may still add work.
    ++queue.running_;
    lock.unlock();
    task(client, queue);
    lock.lock();
    --queue.running_;
    // The last task may have pushed nothing, and then only this wakes the threads waiting for the
    // run to end.
    if (queue.running_ == 0) queue.changed_.notify_all();
  }
}

void ClientPool::lend(WebDavClient& client, TaskQueue& queue,
                      std::chrono::steady_clock::time_point until) {
  // A task carried out meanwhile may wait in turn, and lend its wait too, this deep at most:
  // each level holds up the waits below it until its task is done.
  constexpr int DEEPEST = 4;
  // Counts the lends nested on this thread's stack. At the limit lend() returns at once, and the
  // caller sleeps out its wait.
  thread_local int depth = 0;
  if (depth >= DEEPEST) return;
  std::unique_lock<std::mutex> lock(queue.mutex_);
  for (;;) {
    queue.changed_.wait_until(lock, until,
                              [&] { return queue.stopped_ || !queue.waiting_.empty(); });
    // Once the time is up no further task starts, even if one waits, since it would delay the
    // resend.
    if (queue.stopped_ || queue.waiting_.empty() || std::chrono::steady_clock::now() >= until) {
      return;
    }
    Task task = std::move(queue.waiting_.front());
    queue.waiting_.pop_front();
    ++queue.running_;
    lock.unlock();
    ++depth;
    task(client, queue);
    --depth;
    lock.lock();
    // The task that lent its time still runs: the count cannot reach 0 here.
    --queue.running_;
  }
}

void ClientPool::count_into(const std::shared_ptr<TransferMeter>& meter) {
  std::lock_guard<std::mutex> lock(*growing_);
  meter_ = meter;
  if (borrowed_ != nullptr) borrowed_->count_into(meter);
  for (WebDavClient& client : owned_) client.count_into(meter);
}

void ClientPool::run(TaskQueue& queue, Work kind) {
  const std::vector<WebDavClient*> connections = clients(size(kind));
  // The jthreads join when this goes out of scope, so run() returns only after every helper has
  // left the queue it refers to.
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < connections.size(); ++i) {
    try {
      helpers.emplace_back(
          [this, client = connections[i], i, &queue, kind] { work(*client, queue, i, kind); });
    } catch (const std::system_error&) {
      break;  // fewer threads only means fewer requests at once
    }
  }
  work(first(), queue, 0, kind);
}

void ClientPool::run_beside(TaskQueue& queue,
                            const std::function<void(std::size_t workers)>& coordinate) {
  {
    std::lock_guard<std::mutex> lock(queue.mutex_);
    // Set before any thread starts: the queue may still be empty, and the threads would otherwise
    // take that for the end of the run.
    queue.held_ = true;
  }
  const std::vector<WebDavClient*> connections = clients(size());
  std::vector<std::jthread> workers;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    try {
      workers.emplace_back(
          [this, client = connections[i], i, &queue] { work(*client, queue, i, Work::Transfers); });
    } catch (const std::system_error&) {
      break;
    }
  }
  coordinate(workers.size());
  {
    std::lock_guard<std::mutex> lock(queue.mutex_);
    queue.held_ = false;
    queue.changed_.notify_all();
  }
  // With held_ cleared, this drains what was pushed and returns. When there are workers, their
  // destructors wait for them instead.
  if (workers.empty()) work(first(), queue, 0, Work::Transfers);
}

}  // namespace velto
