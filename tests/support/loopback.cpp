/*
 * Provides loopback sockets for test servers: blocking helpers that a stop descriptor can
 * interrupt, and a listener that serves each connection on its own thread. One acceptor thread
 * polls the listening socket, a stop pipe and a wake pipe; refuse changes a flag, wakes it and
 * waits until it has followed. mutex_ guards the workers, the connection count and the refusal
 * state. Stopping ends the acceptor first, then the workers, and closes the descriptors last.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velto::test {

namespace {

sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// Binds `fd` to a free loopback port and returns the port; 0 when that failed.
int bind_free_port(int fd) {
  // Port 0 lets the system choose a free port, which getsockname then reads back.
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

}  // namespace

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int port = bind_free_port(fd);
  ::close(fd);
  return port;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback_address(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

bool read_more(int fd, int stop_fd, std::string& buf) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked before the data, so a stop wins even when bytes are waiting. The caller gets the
    // same false for a stop, an error and the end of the stream.
    if (fds[1].revents != 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by default end
    // the test process. A partial send is carried on by the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void wait_for_end(int fd, int stop_fd) {
  std::string sink;
  while (read_more(fd, stop_fd, sink)) sink.clear();
}

std::optional<RequestHead> read_request_head(int fd, int stop_fd, std::string& buf) {
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, stop_fd, buf)) return std::nullopt;
  }
  RequestHead head;
  head.text = buf.substr(0, end);
  // What follows the blank line stays in buf as the start of the body. After "PUT /a HTTP/1.1", a
  // blank line and "hel", buf holds "hel" and the target is "/a".
  buf.erase(0, end + 4);
  const std::string first = head.text.substr(0, head.text.find("\r\n"));
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.rfind(' ');
  head.method = first.substr(0, sp1);
  head.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  return head;
}

LoopbackListener::LoopbackListener(std::string_view owner, std::function<void(int fd)> serve)
    : serve_(std::move(serve)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // So that the port can be listened on again after a refusal, beside its closed connections.
  const int on = 1;
  if (listen_fd_ >= 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listen_fd_ >= 0) port_ = bind_free_port(listen_fd_);
  if (port_ == 0 || ::listen(listen_fd_, 64) != 0) {
    ADD_FAILURE() << owner << " cannot listen: " << std::strerror(errno);
    // Port 0 marks the failure. No acceptor is started, which refuse and stop detect by its thread
    // not being joinable.
    port_ = 0;
    return;
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::stop() {
  // The byte is never read, so the pipe stays readable and this one write reaches the acceptor and
  // every worker polling it. A second stop finds -1 here and does nothing.
  if (stop_pipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_pipe_[1], &byte, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so no worker can be added. The list is taken out in order to join
  // without the lock, which each worker needs to mark itself done.
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (Worker& w : workers) w.thread.join();
  // Closed only now: the workers polled the stop pipe until they returned.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  for (int* pipe : {stop_pipe_, wake_pipe_}) {
    for (int i = 0; i < 2; ++i) {
      if (pipe[i] >= 0) ::close(pipe[i]);
      pipe[i] = -1;
    }
  }
}

void LoopbackListener::refuse(bool refuse) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With no acceptor running, nobody would answer the wake and the wait below would not end.
  if (!acceptor_.joinable()) return;
  refusing_ = refuse;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_pipe_[1], &byte, 1);
  // Waiting releases the mutex, which the acceptor needs to follow. On return the socket has
  // already been closed or reopened.
  followed_.wait(lock, [&] { return listening_ == !refusing_; });
}

// Called by the acceptor with mutex_ held. Until stop, only that thread closes or reopens the
// socket, so it cannot vanish during its own poll.
void LoopbackListener::follow_refusal() {
  if (refusing_ && listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (!refusing_ && listen_fd_ < 0) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const sockaddr_in addr = loopback_address(port_);
    if (listen_fd_ < 0 || ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      ADD_FAILURE() << "cannot listen on port " << port_ << " again: " << std::strerror(errno);
    }
  }
  // Set even when listening failed, which is reported above, so that refuse returns instead of
  // waiting forever.
  listening_ = !refusing_;
  followed_.notify_all();
}

int LoopbackListener::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void LoopbackListener::accept_loop() {
  for (;;) {
    int listening = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listening = listen_fd_;
    }
    // Without a listening socket, poll skips the negative descriptor.
    pollfd fds[3] = {
        {listening, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[2].revents != 0) {
      char byte = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_pipe_[0], &byte, 1);
      std::lock_guard<std::mutex> lock(mutex_);
      follow_refusal();
      // The socket polled in this round may be closed now, so its result is dropped and the loop
      // fetches the current one.
      continue;
    }
    if (listening < 0 || fds[0].revents == 0) continue;
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
    // Finished workers are collected at each new connection. Joining under the lock is brief,
    // since a worker sets `done` under this same lock as its last step.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers_.erase(it);
    }
    // The thread keeps this reference; list elements stay in place when others are erased and when
    // stop swaps the list.
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread([this, fd, &worker] {
      serve_(fd);
      ::close(fd);
      std::lock_guard<std::mutex> done(mutex_);
      worker.done = true;
    });
  }
}

}  // namespace velto::test
