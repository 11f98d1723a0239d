/*
 * Drives HTTPS transfers as HTTP/2 streams through one curl multi handle on a thread of its own,
 * and decides which requests may travel that way. Asking threads queue relays under mutex_ and
 * write to an eventfd; the loop in drive() takes the queues over, applies them to curl, polls
 * curl's sockets and reports each end through the relay's condition variable. Curl tells the loop
 * what to wait for through watch_socket and set_timer, whose records wait_and_act() reads. A
 * failure with HTTP/2 is noted both in the object and in a process-wide set of origins.
 */
#include "sync/transport/multiplex.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "sync/core/text.h"

namespace velto {

namespace {

// Servers whose HTTP/2 failed, as "scheme://host:port": the rest of the process speaks
// HTTP/1.1 to them.
std::mutex given_up_mutex;
std::set<std::string> given_up_origins;

std::string origin_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t end = url.find('/', scheme + 3);
  return std::string(url.substr(0, end));
}

}  // namespace

bool http2_given_up(std::string_view url) {
  std::lock_guard<std::mutex> lock(given_up_mutex);
  return given_up_origins.contains(origin_of(url));
}

Multiplexer::Multiplexer(HttpVersion wanted) : wanted_(wanted) {}

// The thread is joined before the multi handle and the eventfd go, as it uses both. The wake
// spares the join a poll that may last a second.
Multiplexer::~Multiplexer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Multiplexer::carries(std::string_view url) const {
  if (wanted_ == HttpVersion::One || !url.starts_with("https://")) return false;
  // Relaxed order is enough, as each flag is read for its own value and announces no other data.
  if (answered_major_.load(std::memory_order_relaxed) == 1) return false;
  if (given_up_.load(std::memory_order_relaxed)) return false;
  return wanted_ == HttpVersion::Two || !http2_given_up(url);
}

bool Multiplexer::multiplexing() const {
  return answered_major_.load(std::memory_order_relaxed) == 2 &&
         !given_up_.load(std::memory_order_relaxed);
}

void Multiplexer::learn(int http_major) {
  // A request without an answer (0) leaves the version learnt earlier in place.
  if (http_major == 1 || http_major == 2) {
    answered_major_.store(http_major, std::memory_order_relaxed);
  }
}

bool Multiplexer::give_up(std::string_view url, const std::string& reason) {
  if (wanted_ == HttpVersion::Two) return false;
  given_up_.store(true, std::memory_order_relaxed);
  const std::string origin = origin_of(url);
  {
    std::lock_guard<std::mutex> lock(given_up_mutex);
    given_up_origins.insert(origin);
  }
  warn_once("• " + origin + " offers HTTP/2 but failed with it (" + reason +
            "); its requests go over HTTP/1.1 from now on");
  return true;
}

void Multiplexer::enter_own() {
  std::unique_lock<std::mutex> lock(mutex_);
  // With 16 holders the seventeenth caller sleeps here; each leave_own frees one place and so
  // wakes one waiter.
  own_left_.wait(lock, [&] { return own_ < MOST_OWN_CONNECTIONS; });
  ++own_;
}

void Multiplexer::leave_own() {
  std::lock_guard<std::mutex> lock(mutex_);
  --own_;
  own_left_.notify_one();
}

int watch_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto* mux = static_cast<Multiplexer*>(user);
  if (what == CURL_POLL_REMOVE) {
    mux->watched_.erase(socket);
  } else {
    mux->watched_[socket] = what;
  }
  return 0;
}

// Curl gives a delay; it is kept as a point in time, so that a poll ended early by a socket does
// not start the delay afresh. A negative delay means that curl wants no timer.
int set_timer(CURLM*, long timeout_ms, void* user) {
  auto* mux = static_cast<Multiplexer*>(user);
  if (timeout_ms < 0) {
    mux->due_.reset();
  } else {
    mux->due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

// The eventfd adds up what is written, so several wakes before the next read end one poll
// together. Before start_thread has made it, there is nobody to wake.
void Multiplexer::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool Multiplexer::start_thread() {
  // Set up once: if the thread cannot be started, a later call finds the handle ready and tries
  // the thread alone.
  if (multi_ == nullptr) {
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return false;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // 32 streams over 4 connections make 8 on each.
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS,
                      static_cast<long>(MOST_STREAMS / CONNECTIONS));
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(CONNECTIONS));
    // Kept open between the waves of a pass rather than made anew.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(CONNECTIONS));
    // Told which sockets to watch, so that an event runs the transfers of its socket alone,
    // without curl asking the system about every other one.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, watch_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, set_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { drive(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Multiplexer::cancel(Relay& relay, CURLcode result) {
  // The first cancellation decides the result, and the flag keeps a relay from being queued twice.
  if (relay.cancel_asked || relay.done) return;
  relay.cancel_asked = true;
  relay.cancel_result = result;
  cancelling_.push_back(&relay);
  wake();
}

void Multiplexer::resume(Relay& relay) {
  if (relay.resume_asked || relay.done) return;
  relay.resume_asked = true;
  resuming_.push_back(&relay);
  wake();
}

void Multiplexer::drive() {
  std::vector<Relay*> adding;
  std::vector<Relay*> resuming;
  std::vector<Relay*> cancelling;
  std::vector<std::pair<Relay*, CURLcode>> finished;
  int running = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stopping waits for the transfers that are running or queued, so that their askers still
      // get a result.
      if (stopping_ && running == 0 && adding_.empty()) return;
      adding.swap(adding_);
      resuming.swap(resuming_);
      cancelling.swap(cancelling_);
      // Cleared under the mutex and before curl is unpaused, since curl_easy_pause may call the
      // write callback at once, and that may pause the transfer again.
      for (Relay* r : resuming) {
        r->resume_asked = false;
        r->write_paused = false;
        r->read_paused = false;
      }
    }
    for (Relay* r : adding) {
      if (curl_multi_add_handle(multi_, r->handle) == CURLM_OK) {
        r->in_multi = true;
        ++running;
      } else {
        // A handle curl refuses still goes through the finished list, or its asking thread would
        // wait forever.
        finished.emplace_back(r, CURLE_OUT_OF_MEMORY);
      }
    }
    for (Relay* r : resuming) {
      if (r->in_multi) curl_easy_pause(r->handle, CURLPAUSE_CONT);
    }
    // A resumed transfer goes on at the next action on curl's timers.
    if (!resuming.empty()) due_ = std::chrono::steady_clock::now();
    for (Relay* r : cancelling) {
      // Not in curl: its end was already recorded, and a second entry would report it twice.
      if (!r->in_multi) continue;
      curl_multi_remove_handle(multi_, r->handle);
      r->in_multi = false;
      --running;
      finished.emplace_back(r, r->cancel_result);
    }
    adding.clear();
    resuming.clear();
    cancelling.clear();

    wait_and_act();
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Relay* r = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &r);
      // Copied out first, as removing the handle invalidates the message.
      const CURLcode result = message->data.result;
      curl_multi_remove_handle(multi_, message->easy_handle);
      if (r == nullptr) continue;
      r->in_multi = false;
      --running;
      finished.emplace_back(r, result);
    }
    // Only now may an asking thread return: nothing above points to its relay any more.
    if (!finished.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [r, result] : finished) {
        r->done = true;
        // A transfer that ended by itself after a cancellation was asked for still reports the
        // result the canceller chose.
        r->result = r->cancel_asked ? r->cancel_result : result;
        r->changed.notify_one();
      }
      finished.clear();
    }
  }
}

void Multiplexer::wait_and_act() {
  using Clock = std::chrono::steady_clock;
  // A copy of the watched sockets, because curl may call watch_socket during the actions below and
  // change the map.
  std::vector<pollfd> fds;
  fds.push_back({wake_fd_, POLLIN, 0});
  for (const auto& [socket, what] : watched_) {
    short events = 0;
    if ((what & CURL_POLL_IN) != 0) events |= POLLIN;
    if ((what & CURL_POLL_OUT) != 0) events |= POLLOUT;
    fds.push_back({socket, events, 0});
  }
  int wait_ms = 1000;
  if (due_) {
    // Rounded up, so that a timer 0.4 ms away waits 1 ms instead of spinning on polls of 0 ms. An
    // overdue timer gives 0, one 2500 ms away gives 1000.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - Clock::now());
    wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000));
  }
  // After a failed poll, such as one interrupted by a signal, the sockets are dropped for this
  // round; the timer below still gets its turn.
  if (::poll(fds.data(), fds.size(), wait_ms) < 0) fds.resize(1);
  if (fds[0].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
  }
  int running = 0;
  for (std::size_t i = 1; i < fds.size(); ++i) {
    const short got = fds[i].revents;
    if (got == 0) continue;
    int mask = 0;
    if ((got & POLLIN) != 0) mask |= CURL_CSELECT_IN;
    if ((got & POLLOUT) != 0) mask |= CURL_CSELECT_OUT;
    if ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0) mask |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi_, fds[i].fd, mask, &running);
  }
  if (due_ && Clock::now() >= *due_) {
    // Reset before the action, as curl may set its next timer within it, which a later reset would
    // lose.
    due_.reset();
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

}  // namespace velto
