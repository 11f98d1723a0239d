#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/support/loopback.h"

namespace velto::test {

// The longest a request is held for `Fault::after_requests`.
inline constexpr std::chrono::seconds HOLD_LIMIT{30};

// What the proxy does with one request.
struct Fault {
  enum Kind {
    Forward,       // passes it on and relays the whole answer
    Answer500,     // reads the request and answers 500 itself
    CutRequest,    // reads `bytes` of the request body, then closes the connection
    CutResponse,   // relays `bytes` of the server's answer, then closes the connection
    Stall,         // reads the request and never answers, until the client leaves
    CloseAtOnce,   // closes the connection without reading or answering
    AnswerStatus,  // reads the request and answers `status` itself, with an empty body
    // Passes it on, relays `bytes` of the server's answer, then resets the connection: the
    // server did the request and its answer is lost on the way.
    Reset,
    // Passes it on, relays `bytes` of the server's answer, then forwards nothing more (a
    // connection that stops moving), until the client leaves.
    StallAnswer,
  };
  Kind kind = Forward;
  std::size_t bytes = 0;
  // Forward: held until the proxy has got this many requests in all (or stops, or
  // HOLD_LIMIT has passed), so that a client must have sent others meanwhile.
  std::size_t after_requests = 0;
  int status = 0;             // AnswerStatus
  std::string retry_after{};  // AnswerStatus: sent as the Retry-After header when not empty
};

// One request as the proxy saw it arrive (headers read, body not yet).
struct ProxiedRequest {
  std::size_t index = 0;  // 1 for the first request the proxy got
  std::string method;
  std::string target;
  std::string depth;  // the "Depth" header, "" without one
  std::string head;   // the request line and headers as they arrived
  // On one clock for all requests: when the head arrived, and just before the last piece of
  // the answer went out (0 when none did). A request sent after its client read a whole
  // answer arrived later than that answer's `answered`.
  std::size_t arrived = 0;
  std::size_t answered = 0;
  Fault::Kind fault = Fault::Forward;  // what the rule did with it
  int status = 0;  // the status of the server's answer, when one came to the proxy
};

// Decides each request; called on the proxy's threads, one request at a time, so it may keep
// counters without a lock of its own, and may act on the world (kill a process, change a file)
// before the request goes on.
using FaultRule = std::function<Fault(const ProxiedRequest&)>;

// Faults of a network and of a busy server, drawn at random per request from `seed`: a share
// of the requests reset after the server did them, part way into the answer (within its
// first `reset_within` bytes), and a share answered 503 with "Retry-After: `retry_after`"
// without reaching the server.
struct FaultMix {
  double reset = 0;
  double busy = 0;
  std::string retry_after = "1";
  std::size_t reset_within = 400;
  unsigned seed = 1;
};
FaultRule random_faults(const FaultMix& mix);

// An HTTP proxy on 127.0.0.1 in front of a server on another loopback port, injecting faults
// request by request. Each request is forwarded on a connection of its own, asking the server
// to close it afterwards, so an answer ends where the server's stream ends. Stops in the
// destructor.
class FaultProxy {
 public:
  explicit FaultProxy(int upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  void set_rule(FaultRule rule);
  // While `refuse` holds, connecting to the proxy is refused, as to a server that stopped.
  void refuse(bool refuse) { listener_.refuse(refuse); }
  // How many requests the rule gave `kind`.
  std::size_t count(Fault::Kind kind) const;
  // "http://127.0.0.1:PORT"
  std::string url() const { return listener_.url(); }
  std::vector<ProxiedRequest> requests() const;

 private:
  void serve(int fd);
  std::size_t tick();

  int upstream_port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;  // a request arrived, or the proxy stops
  bool stopping_ = false;
  std::size_t clock_ = 0;
  std::mutex rule_mutex_;
  FaultRule rule_;
  std::vector<ProxiedRequest> requests_;
  // Last, so that it starts after the state its threads use and stops before that goes.
  LoopbackListener listener_{"fault proxy", [this](int fd) { serve(fd); }};
};

// "METHOD /path depth" of each request `proxy` got from the `from`th on (0: all), the path
// below the account folder "/dav/files/<account>" where the target holds one.
std::vector<std::string> request_lines(const FaultProxy& proxy, std::size_t from);

// Has `proxy` stand for a server that goes away at the `n`th PUT: that one is lost, and every
// later connection is refused or closed at once.
void stop_at_put(FaultProxy& proxy, int n);

}  // namespace velto::test
