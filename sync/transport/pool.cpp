#include "sync/transport/pool.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "sync/transport/http.h"
#include "sync/transport/multiplex.h"

namespace velto {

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
  times_ = std::move(times);
}

ClientPool::ClientPool(std::vector<WebDavClient> clients, std::shared_ptr<RoundTrip> times,
                       std::shared_ptr<Multiplexer> mux, std::function<WebDavClient()> more)
    : ClientPool(std::move(clients), std::move(times)) {
  mux_ = std::move(mux);
  more_ = std::move(more);
}

ClientPool::ClientPool(WebDavClient& client) : borrowed_(&client) {}

std::size_t ClientPool::size(Work kind) const {
  if (borrowed_ != nullptr) return 1;
  if (!times_) return owned_.size();
  if (mux_ && mux_->multiplexing()) {
    return more_ ? Multiplexer::MOST_STREAMS : std::min(Multiplexer::MOST_STREAMS, owned_.size());
  }
  const std::size_t transfers = transfers_for(times_->shortest());
  return std::min(kind == Work::Listings ? 2 * transfers : transfers, owned_.size());
}

WebDavClient& ClientPool::first() { return borrowed_ != nullptr ? *borrowed_ : owned_.front(); }

std::vector<WebDavClient*> ClientPool::clients(std::size_t count) {
  std::vector<WebDavClient*> out;
  if (borrowed_ != nullptr) {
    out.assign(count, borrowed_);
    return out;
  }
  std::lock_guard<std::mutex> lock(*growing_);
  while (owned_.size() < count && more_) {
    owned_.push_back(more_());
    if (meter_) owned_.back().count_into(meter_);
  }
  for (std::size_t i = 0; i < count && i < owned_.size(); ++i) out.push_back(&owned_[i]);
  return out;
}

void ClientPool::work(WebDavClient& client, TaskQueue& queue) {
  std::unique_lock<std::mutex> lock(queue.mutex_);
  for (;;) {
    // A running task may still add work, so an empty queue ends the run only once none runs.
    queue.changed_.wait(lock, [&] {
      return queue.stopped_ || !queue.waiting_.empty() || (queue.running_ == 0 && !queue.held_);
    });
    if (queue.stopped_ || queue.waiting_.empty()) {
      queue.changed_.notify_all();
      return;
    }
    Task task = std::move(queue.waiting_.front());
    queue.waiting_.pop_front();
    ++queue.running_;
    lock.unlock();
    task(client, queue);
    lock.lock();
    --queue.running_;
    if (queue.running_ == 0) queue.changed_.notify_all();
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
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < connections.size(); ++i) {
    try {
      helpers.emplace_back([this, client = connections[i], &queue] { work(*client, queue); });
    } catch (const std::system_error&) {
      break;  // fewer threads only means fewer requests at once
    }
  }
  work(first(), queue);
}

void ClientPool::run_beside(TaskQueue& queue,
                            const std::function<void(std::size_t workers)>& coordinate) {
  {
    std::lock_guard<std::mutex> lock(queue.mutex_);
    queue.held_ = true;
  }
  const std::vector<WebDavClient*> connections = clients(size());
  std::vector<std::jthread> workers;
  for (WebDavClient* client : connections) {
    try {
      workers.emplace_back([this, client, &queue] { work(*client, queue); });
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
  if (workers.empty()) work(first(), queue);
}

}  // namespace velto
