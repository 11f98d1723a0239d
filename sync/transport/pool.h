#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/transport/webdav.h"

namespace velto {

class TaskQueue;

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
// for all connections together.
class ClientPool {
 public:
  // Owns the clients, at least one.
  explicit ClientPool(std::vector<WebDavClient> clients);
  // A pool of one connection that uses `client`, which must outlive the pool.
  explicit ClientPool(WebDavClient& client);

  std::size_t size() const;
  // The first connection's client, for work done one request after another.
  WebDavClient& first();
  // Every connection counts the bytes it moves into `meter` from now on.
  void count_into(const std::shared_ptr<TransferMeter>& meter);

  // Runs the queue's tasks, and those they add, until none waits and none runs or the queue
  // is stopped, then returns. Each task runs on a thread of its own connection, as many at
  // once as there are connections, started oldest first. With one connection every task
  // runs on the calling thread, in order.
  void run(TaskQueue& queue);

  // Runs the queue's tasks as run() does, but every connection on a thread of its own, while
  // the calling thread runs `coordinate`, which may push tasks (and wait for them) until it
  // returns; then returns once the queue is done. `coordinate` is told how many threads
  // take tasks: with none (no thread could be started), whatever it pushed runs on the
  // calling thread after it returns.
  void run_beside(TaskQueue& queue, const std::function<void(std::size_t workers)>& coordinate);

 private:
  WebDavClient& client(std::size_t index);
  void work(WebDavClient& client, TaskQueue& queue);

  std::vector<WebDavClient> owned_;
  WebDavClient* borrowed_ = nullptr;
};

}  // namespace velto
