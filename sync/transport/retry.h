#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "sync/core/error.h"

namespace velto {

// The statuses of a server too busy to answer now, or of a proxy whose server is: 408, 429,
// 502, 503, 504.
bool is_busy_status(long status);

// Whether the same request may go through when it is sent again: a fault of the network
// (Error::fault) or a busy status. Every other status says something about the request
// itself (404, 409, 412, 423, 507...), and so does every failure of this side.
bool is_transient(const Error& error);

// What sending a request again after a transient fault may do.
enum class Resend : std::uint8_t {
  Never,
  // Nothing more than the first copy did: a listing and a GET change nothing, and a MKCOL
  // that made the folder the first time is answered 405, which reads as done.
  Freely,
  // PUT, DELETE and MOVE: the conditions they carry make a second copy harmless (a PUT
  // without one writes the same bytes again), but when the first copy did go through, the
  // second is refused (412, or 404 where the path has gone): the sender must check what a
  // refusal of a resent request means (remote_ops.h).
  Checked,
};
// The rule for `method`; Never for any method not named above.
Resend resend_rule(std::string_view method);

// How requests are sent again.
struct RetryPolicy {
  // Sends of one request, the first included: enough that a link losing one request in
  // fifteen fails about one in ten million, and few enough that a server that is gone costs
  // a request seconds, not minutes.
  int attempts = 6;
  // The wait before the second send, doubled before each later one; a random part of up to
  // half of it is taken off, so that requests cut off together do not come back together.
  std::chrono::milliseconds first_wait{250};
  // The longest a server's Retry-After is waited for.
  std::chrono::milliseconds longest_wait{60'000};
  // Resends one unit of work may make: this many, and one more for every `answers_per_resend`
  // answers it got, so that a server that fails most requests costs a pass little time.
  std::uint32_t budget = 20;
  std::uint32_t answers_per_resend = 5;
  // Sends in a row that met a fault of the network (or a proxy saying its server is gone:
  // 502, 504, 503 without Retry-After), across all connections, after which the server is
  // taken to have stopped answering, once they were of two requests at least: the sends of
  // one request alone say nothing of the server (a proxy may cut that one path each time).
  std::uint32_t faults_before_unreachable = 6;
  // One answer in this many may be shed (429 or 503 with Retry-After) without lowering the
  // concurrency: a proxy sheds a few requests at random however many come at once.
  std::uint32_t shed_share = 20;
};

// What a thread does while one of its requests waits to be sent again, until the time
// given: sleep, unless whoever runs the thread's work lends the time to other work (the
// connection pool does). Set per thread for the life of a WaitWith.
using Waiter = std::function<void(std::chrono::steady_clock::time_point until)>;
class WaitWith {
 public:
  // Null: the thread sleeps.
  explicit WaitWith(const Waiter* waiter);
  ~WaitWith();
  WaitWith(const WaitWith&) = delete;
  WaitWith& operator=(const WaitWith&) = delete;

 private:
  const Waiter* previous_;
};

// What one unit of work (a pass, a resolution) learns of the transient faults of its
// requests, shared by all its connections. Every method may be called from any thread.
class Retries {
 public:
  explicit Retries(RetryPolicy policy = {});

  // Sends one request of `method`: calls `attempt(sent)`, `sent` being how many times it was
  // sent before, until it returns a success or a failure that is final: not transient, the
  // method's rule Never, the attempts spent, the unit's budget of resends spent, or the server
  // taken to have stopped answering, after which nothing is sent at all (the failure then is
  // the last fault that was met). Before each resend it waits (wait_before), on this thread's
  // Waiter. Returns the last result, its message as the attempt made it.
  template <typename Attempt>
  auto run(std::string_view method, const Attempt& attempt) -> decltype(attempt(0));

  // The wait before sending a request again, after `sent` sends: the server's Retry-After
  // when it gave one (at most longest_wait), else first_wait doubled for each send after the
  // first, less a random part of up to half of it.
  std::chrono::milliseconds wait_before(int sent,
                                        std::optional<std::chrono::milliseconds> retry_after);

  // One request of the unit while an attempt sends it on this thread (run sets it up): the
  // copies take_quick_resend lets the connection send of it at once count here.
  class Sending {
   public:
    // `sends_left`: the sends the request may still make beyond this attempt's first.
    Sending(Retries& retries, bool resendable, int sends_left);
    ~Sending();
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;
    // The copies sent at once during the attempt.
    int quick() const { return quick_; }
    // One such copy, counted as a resend of the unit; false when the request may not go again.
    bool take();

   private:
    Retries& retries_;
    const bool resendable_;
    int sends_left_;
    int quick_ = 0;
    Sending* previous_;
  };

  // Requests sent again so far.
  std::uint32_t resent() const;
  // Why the server is taken to have stopped answering (the last fault's message), once it is.
  std::optional<std::string> stopped_answering() const;
  // Of `wanted` requests at once, as many as the server's shed answers leave: each shed answer
  // beyond one in shed_share (and beyond the first two) takes one away, for good; at least 1.
  std::size_t concurrency(std::size_t wanted) const;

 private:
  // Notes a failed send, `sent` sends in (`first`: its first attempt); true when the request
  // may go again, after the wait it then took.
  bool again(const Error& error, int sent, bool first);
  // With mutex_ held: whether the unit may send one more copy of a request.
  bool budget_left() const;
  // Notes an answer that was no fault (a success, or a status that says something).
  void answered();
  // The failure of a request not sent because the server stopped answering, if it has.
  std::optional<Error> gone() const;

  const RetryPolicy policy_;
  mutable std::mutex mutex_;
  std::mt19937 random_;
  std::uint32_t resent_ = 0;
  std::uint32_t answers_ = 0;
  std::uint32_t shed_ = 0;
  std::uint32_t lowered_ = 0;  // requests at once taken away by shed answers
  std::uint32_t faults_in_a_row_ = 0;
  std::uint32_t requests_in_row_ = 0;  // the requests those faults were of
  std::optional<Error> stopped_;
};

template <typename Attempt>
auto Retries::run(std::string_view method, const Attempt& attempt) -> decltype(attempt(0)) {
  const bool resendable = resend_rule(method) != Resend::Never;
  int sent = 0;
  for (bool first = true;; first = false) {
    if (std::optional<Error> failure = gone()) return std::unexpected(std::move(*failure));
    auto result = [&] {
      const Sending sending(*this, resendable, policy_.attempts - sent - 1);
      auto made = attempt(sent);
      sent += 1 + sending.quick();
      return made;
    }();
    if (result) {
      answered();
      return result;
    }
    if (!resendable || !again(result.error(), sent, first)) return result;
  }
}

// Whether the connection may send the request under way on this thread once more at once,
// below the retry policy, where it knows that copy to be safe and worth no wait (a stream of a
// shared HTTP/2 connection that broke before any answer: the copy goes on a connection of its
// own). Under Retries::run it counts as a resend of that request and of its unit, and is
// refused where the policy would refuse to send it again: a method it never resends, the
// request's attempts or the unit's budget spent, the server taken to have stopped answering.
// Without a policy on this thread: true.
bool take_quick_resend();

// Runs `attempt` through `retries`, or once when there are none.
template <typename Attempt>
auto with_retries(Retries* retries, std::string_view method, const Attempt& attempt)
    -> decltype(attempt(0)) {
  if (retries == nullptr) return attempt(0);
  return retries->run(method, attempt);
}

}  // namespace velto
