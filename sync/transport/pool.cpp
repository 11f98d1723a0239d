#include "sync/transport/pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace velto {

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

ClientPool::ClientPool(std::vector<WebDavClient> clients) : owned_(std::move(clients)) {}

ClientPool::ClientPool(WebDavClient& client) : borrowed_(&client) {}

std::size_t ClientPool::size() const { return borrowed_ != nullptr ? 1 : owned_.size(); }

WebDavClient& ClientPool::first() { return borrowed_ != nullptr ? *borrowed_ : owned_.front(); }

WebDavClient& ClientPool::client(std::size_t index) {
  return borrowed_ != nullptr ? *borrowed_ : owned_[index];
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
  if (borrowed_ != nullptr) borrowed_->count_into(meter);
  for (WebDavClient& client : owned_) client.count_into(meter);
}

void ClientPool::run(TaskQueue& queue) {
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < size(); ++i) {
    try {
      helpers.emplace_back([this, i, &queue] { work(owned_[i], queue); });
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
  std::vector<std::jthread> workers;
  for (std::size_t i = 0; i < size(); ++i) {
    try {
      workers.emplace_back([this, i, &queue] { work(client(i), queue); });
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
