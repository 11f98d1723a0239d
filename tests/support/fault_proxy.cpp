#include "tests/support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace velto::test {

namespace {

// Reads more bytes into `buf`; false when the peer left or the proxy stops.
bool read_more(int fd, int stop_fd, std::string& buf) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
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

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The request head with any "Connection" header replaced by "Connection: close", and the
// body length it announces.
std::string rewrite_head(std::string_view head, std::size_t& content_length) {
  std::string out;
  content_length = 0;
  std::size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (!first) {
      const std::size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      if (colon != std::string_view::npos && name.size() == 10 &&
          ::strncasecmp(name.data(), "Connection", 10) == 0) {
        continue;
      }
      if (colon != std::string_view::npos && name.size() == 14 &&
          ::strncasecmp(name.data(), "Content-Length", 14) == 0) {
        content_length = std::stoull(std::string(line.substr(colon + 1)));
      }
    }
    first = false;
    out.append(line);
    out += "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "fault proxy cannot listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
  if (stop_pipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_pipe_[1], &byte, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& w : workers) w.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void FaultProxy::set_rule(FaultRule rule) {
  std::lock_guard<std::mutex> lock(rule_mutex_);
  rule_ = std::move(rule);
}

std::string FaultProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ProxiedRequest> FaultProxy::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FaultProxy::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FaultProxy::serve(int fd) {
  const int stop_fd = stop_pipe_[0];
  std::string buf;
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, stop_fd, buf)) return;
  }
  const std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  ProxiedRequest request;
  const std::string first = head.substr(0, head.find("\r\n"));
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.rfind(' ');
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);

  Fault fault;
  {
    std::lock_guard<std::mutex> rule_lock(rule_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request.index = requests_.size() + 1;
      requests_.push_back(request);
    }
    if (rule_) fault = rule_(request);
  }
  if (fault.kind == Fault::CloseAtOnce) return;

  std::size_t content_length = 0;
  const std::string upstream_head = rewrite_head(head, content_length);
  const std::size_t body_wanted =
      fault.kind == Fault::CutRequest ? std::min(fault.bytes, content_length) : content_length;
  while (buf.size() < body_wanted) {
    if (!read_more(fd, stop_fd, buf)) return;
  }
  if (fault.kind == Fault::CutRequest) return;
  if (fault.kind == Fault::Stall) return wait_for_end(fd, stop_fd);
  if (fault.kind == Fault::Answer500) {
    send_all(fd, "HTTP/1.1 500 Injected\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }

  const int up = connect_loopback(upstream_port_);
  if (up < 0) return;
  if (send_all(up, upstream_head) && send_all(up, buf)) {
    std::size_t relayed = 0;
    std::string chunk;
    while (read_more(up, stop_fd, chunk)) {
      std::string_view piece = chunk;
      if (fault.kind == Fault::CutResponse) {
        piece = piece.substr(0, fault.bytes - std::min(fault.bytes, relayed));
      }
      if (!send_all(fd, piece)) break;
      relayed += piece.size();
      chunk.clear();
      if (fault.kind == Fault::CutResponse && relayed >= fault.bytes) break;
    }
  }
  ::close(up);
}

}  // namespace velto::test
