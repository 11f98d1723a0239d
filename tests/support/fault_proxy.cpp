/*
 * Relays HTTP requests to a loopback server and spoils chosen ones on the way. The listener runs
 * serve for each connection, which handles one request: it reads the head, records it, asks the
 * rule for a fault, then drops, answers or forwards the request. The log of requests and the
 * logical clock are shared by the serving threads under mutex_, while rule_mutex_ keeps the calls
 * of the rule in order. Ready-made rules draw faults at random or imitate a server that goes away.
 */
#include "tests/support/fault_proxy.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace velto::test {

namespace {

// The value of the header `name` (any letter case) in a request head, or "".
std::string header_of(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line. The last header has no line break
  // after it, so the inner find gives npos and substr runs to the end of the head.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return "";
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
    // The request line is copied unexamined, as its target may hold a colon and must not be taken
    // for a header.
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

// Makes the close that follows send a reset instead of an orderly end.
void reset_on_close(int fd) {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

}  // namespace

FaultRule random_faults(const FaultMix& mix) {
  // Shared, because copies of a std::function copy its captures: all copies of the rule go on
  // drawing from one sequence.
  auto random = std::make_shared<std::mt19937>(mix.seed);
  return [=](const ProxiedRequest&) {
    std::uniform_real_distribution<double> share(0, 1);
    const double draw = share(*random);
    // One draw from 0 to 1 picks the outcome. With reset 0.1 and busy 0.2, a draw of 0.05 resets,
    // 0.25 answers 503 and 0.7 forwards.
    if (draw < mix.reset) {
      std::uniform_int_distribution<std::size_t> at(1, std::max<std::size_t>(mix.reset_within, 1));
      return Fault{Fault::Reset, at(*random)};
    }
    if (draw < mix.reset + mix.busy) {
      Fault busy{Fault::AnswerStatus, 0, 0, 503};
      busy.retry_after = mix.retry_after;
      return busy;
    }
    return Fault{};
  };
}

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {}

std::size_t FaultProxy::count(Fault::Kind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [&](const ProxiedRequest& r) { return r.fault == kind; }));
}

FaultProxy::~FaultProxy() {
  {
    // Must come before the listener stops: that joins the serving threads, and one held for
    // after_requests would otherwise sleep on until its time limit.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    arrived_.notify_all();
  }
  listener_.stop();
}

std::size_t FaultProxy::tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++clock_;
}

void FaultProxy::set_rule(FaultRule rule) {
  std::lock_guard<std::mutex> lock(rule_mutex_);
  rule_ = std::move(rule);
}

std::vector<ProxiedRequest> FaultProxy::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FaultProxy::serve(int fd) {
  const int stop_fd = listener_.stop_fd();
  std::string buf;
  const std::optional<RequestHead> head = read_request_head(fd, stop_fd, buf);
  if (!head) return;
  ProxiedRequest request;
  request.method = head->method;
  request.target = head->target;
  request.depth = header_of(head->text, "Depth");
  request.head = head->text;

  Fault fault;
  {
    // Held from the arrival to the end of the rule, so the rule sees requests in the order of
    // their index. mutex_ is released while the rule runs, which lets it call requests() or
    // count(); calling set_rule from a rule would deadlock.
    std::lock_guard<std::mutex> rule_lock(rule_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request.index = requests_.size() + 1;
      request.arrived = ++clock_;
      requests_.push_back(request);
      arrived_.notify_all();
    }
    if (rule_) fault = rule_(request);
    std::lock_guard<std::mutex> lock(mutex_);
    requests_[request.index - 1].fault = fault.kind;
  }
  if (fault.kind == Fault::CloseAtOnce) return;

  std::size_t content_length = 0;
  const std::string upstream_head = rewrite_head(head->text, content_length);
  // For a body of 4096 bytes and a cut at 100, reading stops once 100 bytes are there. Bytes that
  // came along with the head are already in buf and count too.
  const std::size_t body_wanted =
      fault.kind == Fault::CutRequest ? std::min(fault.bytes, content_length) : content_length;
  while (buf.size() < body_wanted) {
    if (!read_more(fd, stop_fd, buf)) return;
  }
  if (fault.kind == Fault::CutRequest) return;
  if (fault.kind == Fault::Stall) return wait_for_end(fd, stop_fd);
  if (fault.kind == Fault::Answer500 || fault.kind == Fault::AnswerStatus) {
    const int status = fault.kind == Fault::Answer500 ? 500 : fault.status;
    const std::string wait =
        fault.retry_after.empty() ? "" : "Retry-After: " + fault.retry_after + "\r\n";
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " Injected\r\n" + wait +
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // The held request is in the list itself, so a value of 2 on the first request waits for one
  // more.
  if (fault.after_requests > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded, so that a client that never sends the others gets its answer late and the
    // test sees that it did not overlap, rather than hanging.
    arrived_.wait_for(lock, HOLD_LIMIT,
                      [&] { return stopping_ || requests_.size() >= fault.after_requests; });
  }

  const int up = connect_loopback(upstream_port_);
  if (up < 0) return;
  if (send_all(up, upstream_head) && send_all(up, buf)) {
    std::size_t relayed = 0;
    std::string chunk;
    const bool cut = fault.kind == Fault::CutResponse || fault.kind == Fault::Reset ||
                     fault.kind == Fault::StallAnswer;
    while (read_more(up, stop_fd, chunk)) {
      // In "HTTP/1.1 204 No Content" the status is the three characters from offset 9. Only the
      // first piece of an answer is looked at.
      if (relayed == 0 && chunk.starts_with("HTTP/") && chunk.size() > 12) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_[request.index - 1].status = std::atoi(chunk.substr(9, 3).c_str());
      }
      std::string_view piece = chunk;
      // With a limit of 400 and 300 bytes relayed, a piece of 200 is trimmed to 100. A limit of 0
      // still waits for the server to answer, then relays nothing.
      if (cut) piece = piece.substr(0, fault.bytes - std::min(fault.bytes, relayed));
      // Taken before sending: once the bytes are out, the client may send its next request at
      // once, and that one must get a later time.
      const std::size_t now = tick();
      if (!send_all(fd, piece)) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_[request.index - 1].answered = now;
      }
      relayed += piece.size();
      chunk.clear();
      if (cut && relayed >= fault.bytes) break;
    }
  }
  ::close(up);
  // This only marks the socket; the listener closes it after serve returns, and the reset goes out
  // then.
  if (fault.kind == Fault::Reset) reset_on_close(fd);
  if (fault.kind == Fault::StallAnswer) wait_for_end(fd, stop_fd);
}

std::vector<std::string> request_lines(const FaultProxy& proxy, std::size_t from) {
  std::vector<std::string> out;
  const std::vector<ProxiedRequest> requests = proxy.requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    std::string target = requests[i].target;
    // The prefix is 11 characters long, so the search for the next slash starts at the account
    // name: "/dav/files/ann/a.txt" becomes "/a.txt".
    if (const std::size_t at = target.find("/dav/files/"); at != std::string::npos) {
      target = target.substr(target.find('/', at + 11));
    }
    out.push_back(requests[i].method + " " + target +
                  (requests[i].depth.empty() ? "" : " " + requests[i].depth));
  }
  return out;
}

void stop_at_put(FaultProxy& proxy, int n) {
  auto puts = std::make_shared<std::atomic<int>>(0);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  proxy.set_rule([&proxy, n, puts, gone](const ProxiedRequest& r) {
    // The count moves only for a PUT. With n = 2 the first PUT is forwarded, the second sets
    // `gone`, and from then on each request that still gets in is closed at once.
    if (r.method == "PUT" && ++*puts == n) {
      *gone = true;
      proxy.refuse(true);
    }
    return *gone ? Fault{Fault::CloseAtOnce} : Fault{};
  });
}

}  // namespace velto::test
