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

// Body bytes that wait for the asking thread before the stream is paused, and request body
// bytes read ahead of curl: enough for the pieces curl and a reader hand over at once.
constexpr std::size_t RELAYED_LIMIT = 256 * 1024;
constexpr std::size_t READ_AHEAD = 128 * 1024;
constexpr std::size_t FILL_PIECE = 64 * 1024;
constexpr long STREAM_BUFFER = 16 * 1024;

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

// One transfer on the shared connection. Guarded by the multiplexer's mutex, except where
// said otherwise.
struct Relay {
  Multiplexer* owner = nullptr;
  CURL* handle = nullptr;
  const RelayHooks* hooks = nullptr;
  std::condition_variable changed;  // the asking thread waits on it
  std::string incoming;             // body bytes the asking thread has not taken yet
  long status = 0;                  // of the answer those bytes belong to
  std::optional<long> answer;       // a final status that waits for hooks.answer
  bool write_paused = false;
  // The request body: read ahead by the asking thread, handed to curl from `sent` on.
  bool uploading = false;
  std::string outgoing;
  std::size_t sent = 0;
  bool read_end = false;
  bool read_failed = false;
  bool read_paused = false;
  bool resume_asked = false;
  bool cancel_asked = false;
  CURLcode cancel_result = CURLE_OK;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool in_multi = false;  // the multiplexer's thread alone
};

std::size_t relay_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Relay*>(user);
  const std::size_t total = size * count;
  const std::size_t took = r->hooks->header(data, total);
  if (took != total || !r->hooks->answer) return took;
  const std::string_view line(data, total);
  if (line != "\r\n" && line != "\n") return took;
  long status = 0;
  curl_easy_getinfo(r->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return took;
  std::lock_guard<std::mutex> lock(r->owner->mutex_);
  r->answer = status;
  r->changed.notify_one();
  return took;
}

std::size_t relay_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Relay*>(user);
  const std::size_t total = size * count;
  long status = 0;
  curl_easy_getinfo(r->handle, CURLINFO_RESPONSE_CODE, &status);
  std::lock_guard<std::mutex> lock(r->owner->mutex_);
  if (r->cancel_asked) return CURL_WRITEFUNC_ERROR;
  // The asking thread decides on the answer before it sees any of the body.
  if (r->answer || r->incoming.size() >= RELAYED_LIMIT) {
    r->write_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  r->status = status;
  // The asking thread takes all there is each time it wakes: only the first piece wakes it.
  if (r->incoming.empty()) r->changed.notify_one();
  r->incoming.append(data, total);
  return total;
}

std::size_t relay_read(char* buf, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Relay*>(user);
  std::lock_guard<std::mutex> lock(r->owner->mutex_);
  if (r->cancel_asked || r->read_failed) return CURL_READFUNC_ABORT;
  if (r->sent < r->outgoing.size()) {
    const std::size_t unsent = r->outgoing.size() - r->sent;
    const std::size_t n = std::min(size * count, unsent);
    std::memcpy(buf, r->outgoing.data() + r->sent, n);
    r->sent += n;
    if (r->sent == r->outgoing.size()) {
      r->outgoing.clear();
      r->sent = 0;
    }
    // The asking thread reads ahead while less than READ_AHEAD waits: wake it as that begins.
    if (unsent >= READ_AHEAD && unsent - n < READ_AHEAD) r->changed.notify_one();
    return n;
  }
  if (r->read_end) return 0;
  r->read_paused = true;
  r->changed.notify_one();
  return CURL_READFUNC_PAUSE;
}

Multiplexer::Multiplexer(HttpVersion wanted) : wanted_(wanted) {}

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
  if (answered_major_.load(std::memory_order_relaxed) == 1) return false;
  if (given_up_.load(std::memory_order_relaxed)) return false;
  return wanted_ == HttpVersion::Two || !http2_given_up(url);
}

bool Multiplexer::multiplexing() const {
  return answered_major_.load(std::memory_order_relaxed) == 2 &&
         !given_up_.load(std::memory_order_relaxed);
}

void Multiplexer::learn(int http_major) {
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

int set_timer(CURLM*, long timeout_ms, void* user) {
  auto* mux = static_cast<Multiplexer*>(user);
  if (timeout_ms < 0) {
    mux->due_.reset();
  } else {
    mux->due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void Multiplexer::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool Multiplexer::start_thread() {
  if (multi_ == nullptr) {
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return false;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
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
      if (stopping_ && running == 0 && adding_.empty()) return;
      adding.swap(adding_);
      resuming.swap(resuming_);
      cancelling.swap(cancelling_);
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
        finished.emplace_back(r, CURLE_OUT_OF_MEMORY);
      }
    }
    for (Relay* r : resuming) {
      if (r->in_multi) curl_easy_pause(r->handle, CURLPAUSE_CONT);
    }
    // A resumed transfer goes on at the next action on curl's timers.
    if (!resuming.empty()) due_ = std::chrono::steady_clock::now();
    for (Relay* r : cancelling) {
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
        r->result = r->cancel_asked ? r->cancel_result : result;
        r->changed.notify_one();
      }
      finished.clear();
    }
  }
}

void Multiplexer::wait_and_act() {
  using Clock = std::chrono::steady_clock;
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
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - Clock::now());
    wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000));
  }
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
    due_.reset();
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

std::optional<CURLcode> Multiplexer::perform(CURL* handle, const RelayHooks& hooks) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!start_thread()) return std::nullopt;
  }
  Relay r;
  r.owner = this;
  r.handle = handle;
  r.hooks = &hooks;
  r.uploading = static_cast<bool>(hooks.fill);
  curl_easy_setopt(handle, CURLOPT_PRIVATE, &r);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, relay_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, relay_write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &r);
  if (r.uploading) {
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, relay_read);
    curl_easy_setopt(handle, CURLOPT_READDATA, &r);
  }
  // New requests wait for the connection that is being made rather than making their own.
  curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
  // Pieces of the size of HTTP/2's frames: a hundred streams need no larger buffers each.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, STREAM_BUFFER);
  curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, STREAM_BUFFER);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  std::string taken;
  std::string piece;
  std::unique_lock<std::mutex> lock(mutex_);
  adding_.push_back(&r);
  wake();
  for (;;) {
    r.changed.wait(lock, [&] {
      return r.done || r.answer || !r.incoming.empty() ||
             (r.uploading && !r.read_end && !r.read_failed && !r.cancel_asked &&
              r.outgoing.size() - r.sent < READ_AHEAD);
    });
    if (r.answer) {
      const long status = *r.answer;
      lock.unlock();
      const bool go = hooks.answer(status);
      lock.lock();
      r.answer.reset();
      if (!go) {
        // A body that is already complete cannot be stopped; the answer still fails it.
        if (r.done) r.result = CURLE_WRITE_ERROR;
        cancel(r, CURLE_WRITE_ERROR);
      } else if (r.write_paused) {
        resume(r);
      }
      continue;
    }
    if (!r.incoming.empty()) {
      taken.swap(r.incoming);
      const long status = r.status;
      const bool cancelled = r.cancel_asked;
      lock.unlock();
      // After a stop, the rest of the body is dropped, as curl drops it.
      const std::size_t took =
          cancelled ? taken.size() : hooks.body(status, taken.data(), taken.size());
      const bool refused = took != taken.size();
      taken.clear();
      lock.lock();
      if (refused) {
        if (r.done) r.result = CURLE_WRITE_ERROR;
        cancel(r, CURLE_WRITE_ERROR);
      } else if (r.write_paused) {
        resume(r);
      }
      continue;
    }
    if (r.uploading && !r.done && !r.read_end && !r.read_failed && !r.cancel_asked &&
        r.outgoing.size() - r.sent < READ_AHEAD) {
      lock.unlock();
      piece.resize(
          static_cast<std::size_t>(std::clamp<std::uint64_t>(hooks.body_bytes, 1, FILL_PIECE)));
      const std::size_t got = hooks.fill(piece.data(), piece.size());
      lock.lock();
      if (got == CURL_READFUNC_ABORT || got > piece.size()) {
        r.read_failed = true;
      } else if (got == 0) {
        r.read_end = true;
      } else {
        // What curl took already goes first, so that the buffer holds what is still to send.
        r.outgoing.erase(0, r.sent);
        r.sent = 0;
        r.outgoing.append(piece.data(), got);
      }
      if (r.read_paused) resume(r);
      continue;
    }
    if (r.done) break;
  }
  const CURLcode result = r.result;
  lock.unlock();
  curl_easy_setopt(handle, CURLOPT_PRIVATE, nullptr);
  return result;
}

}  // namespace velto
