#include "tests/support/scripted_server.h"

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

namespace velto::test {

namespace {

// Reads more bytes into `buf`; false when the peer left or the server stops.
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

// Waits until the peer closes or the server stops, reading and dropping whatever comes.
void wait_for_end(int fd, int stop_fd) {
  std::string sink;
  while (read_more(fd, stop_fd, sink)) sink.clear();
}

bool has_body(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

ScriptedServer::ScriptedServer() {
  fallback_.status = 500;
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "scripted server cannot listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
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

void ScriptedServer::reply(CannedResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(response));
}

void ScriptedServer::set_fallback(CannedResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(response);
}

std::string ScriptedServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int ScriptedServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

CannedResponse ScriptedServer::next_response() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return fallback_;
  CannedResponse r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void ScriptedServer::accept_loop() {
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
    ++connections_;
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void ScriptedServer::serve(int fd) {
  const int stop_fd = stop_pipe_[0];
  std::string buf;
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, stop_fd, buf)) return;
    }
    RecordedRequest request;
    const std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.rfind(' ');
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    if (auto length = request.header("Content-Length")) {
      const std::size_t want = std::stoull(*length);
      while (buf.size() < want) {
        if (!read_more(fd, stop_fd, buf)) return;
      }
      request.body = buf.substr(0, want);
      buf.erase(0, want);
    } else if (auto coding = request.header("Transfer-Encoding");
               coding && ::strcasecmp(coding->c_str(), "chunked") == 0) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) {
          if (!read_more(fd, stop_fd, buf)) return;
        }
        const std::size_t size = std::stoull(buf.substr(0, eol), nullptr, 16);
        while (buf.size() < eol + 2 + size + 2) {
          if (!read_more(fd, stop_fd, buf)) return;
        }
        request.body.append(buf, eol + 2, size);
        buf.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }

    const CannedResponse response = next_response();
    if (response.stall_before_headers) return wait_for_end(fd, stop_fd);
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : response.headers) {
      if (::strcasecmp(name.c_str(), "Content-Length") == 0) has_length = true;
      out += name + ": " + value + "\r\n";
    }
    if (!has_length && has_body(response.status)) {
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    if (response.close_connection) out += "Connection: close\r\n";
    out += "\r\n";
    const bool bodyless = !has_body(response.status) || request.method == "HEAD";
    const std::size_t send_body =
        bodyless ? 0 : std::min(response.body.size(), response.close_after.value_or(SIZE_MAX));
    out.append(response.body, 0, send_body);
    if (!send_all(fd, out)) return;
    if (response.stall) return wait_for_end(fd, stop_fd);
    if (response.close_after || response.close_connection) return;
  }
}

}  // namespace velto::test
