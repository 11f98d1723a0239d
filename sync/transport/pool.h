#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sync/transport/webdav.h"

namespace velto {

class Multiplexer;
class Retries;
class RoundTrip;
class TaskQueue;

// What a run of tasks carries: transfers (and comparisons), or listings, which are small and
// worth more requests at once.
enum class Work { Transfers, Listings };

// The transfers to keep in flight for a server whose quickest answer took `round_trip`: 4
// up to 20 ms, one more for each 5 ms beyond that, at most 16; 4 before any answer.
// Listings take twice as many. Over a connection that carries many requests at once (HTTP/2)
// a pool keeps up to Multiplexer::MOST_STREAMS in flight instead.
std::size_t transfers_for(std::optional<std::chrono::microseconds> round_trip);

// One piece of work for one connection: `client` is that connection's, used by this task
// alone until it returns; `queue` takes whatever further work the task finds.
using Task = std::function<void(WebDavClient& client, TaskQueue& queue)>;

// Work waiting for a connection, oldest first. Every method may be called from any task.
class TaskQueue {
 public:
  void push(Task task);
  // No waiting task starts any more; the running ones finish.
  void stop();

 private:
  friend class ClientPool;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> waiting_;
  std::size_t running_ = 0;
  bool stopped_ = false;
  bool held_ = false;  // more work may still come from outside the tasks
};

// The connections of one unit of work: a WebDavClient each, for one account, and (as
// make_pool builds them) sharing one upload and one download limiter, so that the caps hold
// for all connections together, and the retries of the unit (retry.h): the first client's.
// While a task's request waits to be sent again, the task's thread carries out other waiting
// tasks of the same run on the same connection, which that request does not use meanwhile
// (and those may lend their own waits, a few levels deep), so that a wait holds up no
// connection; the request goes again once the task it lent its time to is done.
class ClientPool {
 public:
  // Owns the clients, at least one; every run uses all of them.
  explicit ClientPool(std::vector<WebDavClient> clients);
  // Owns the clients, at least one; a run uses as many of them as transfers_for says for the
  // quickest answer noted in `times` so far (which the clients should note into).
  ClientPool(std::vector<WebDavClient> clients, std::shared_ptr<RoundTrip> times);
  // As the one above, for clients that share `mux`: once the server answers over HTTP/2, a
  // run keeps Multiplexer::MOST_STREAMS requests in flight, with clients `more` makes as they
  // are needed.
  ClientPool(std::vector<WebDavClient> clients, std::shared_ptr<RoundTrip> times,
             std::shared_ptr<Multiplexer> mux, std::function<WebDavClient()> more);
  // A pool of one connection that uses `client`, which must outlive the pool.
  explicit ClientPool(WebDavClient& client);

  // The connections a run of `kind` uses now: fewer once the server has shed load
  // (Retries::concurrency), also for a run under way, whose threads above the new number
  // take no further task.
  std::size_t size(Work kind = Work::Transfers) const;
  // The unit's retries, or null.
  Retries* retries() const;
  // The first connection's client, for work done one request after another.
  WebDavClient& first();
  // Every connection counts the bytes it moves into `meter` from now on.
  void count_into(const std::shared_ptr<TransferMeter>& meter);

  // Runs the queue's tasks, and those they add, until none waits and none runs or the queue
  // is stopped, then returns. Each task runs on a thread of its own connection, as many at
  // once as size(kind), started oldest first. With one connection every task runs on the
  // calling thread, in order.
  void run(TaskQueue& queue, Work kind = Work::Transfers);

  // Runs the queue's tasks as run() does for transfers, but each on a thread of its own, while
  // the calling thread runs `coordinate`, which may push tasks (and wait for them) until it
  // returns; then returns once the queue is done. `coordinate` is told how many threads
  // take tasks: with none (no thread could be started), whatever it pushed runs on the
  // calling thread after it returns.
  void run_beside(TaskQueue& queue, const std::function<void(std::size_t workers)>& coordinate);

 private:
  // The first `count` clients, made as needed.
  std::vector<WebDavClient*> clients(std::size_t count);
  // The loop of the thread `index` of a run of `kind`.
  void work(WebDavClient& client, TaskQueue& queue, std::size_t index, Work kind);
  // Carries out waiting tasks of `queue` on `client` until `until`.
  void lend(WebDavClient& client, TaskQueue& queue, std::chrono::steady_clock::time_point until);

  std::deque<WebDavClient> owned_;  // a deque: a client stays where it is as more come
  WebDavClient* borrowed_ = nullptr;
  std::shared_ptr<RoundTrip> times_;  // null: every run uses every connection
  std::shared_ptr<Multiplexer> mux_;
  std::function<WebDavClient()> more_;
  std::shared_ptr<TransferMeter> meter_;
  // Guards the growth of `owned_`; on the heap, so that a pool can still be moved.
  std::unique_ptr<std::mutex> growing_ = std::make_unique<std::mutex>();
};

}  // namespace velto
