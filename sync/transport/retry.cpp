/*
 * Decides whether a failed request is sent again, when, and how many requests a server can bear at
 * once. Retries::run calls an attempt and passes its failure to again(), which notes it in
 * counters shared by all connections, checks the limits and waits. Two thread-local pointers link
 * this to code further up or down the stack: one to the waiter that may use the waiting time, one
 * to the request now being sent. The counters are guarded by mutex_, which is released during
 * waits, since other work on the same thread may need it.
 */
#include "sync/transport/retry.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace velto {

namespace {

thread_local const Waiter* this_thread_waiter = nullptr;
thread_local Retries::Sending* this_thread_sending = nullptr;

// A shed answer: the server asks for less, and says when to come back.
bool is_shed(const Error& error) {
  return (error.status == 429 || error.status == 503) && error.retry_after.has_value();
}

// A failure that says the server is not there: no connection, a broken one, or a proxy that
// cannot reach it.
bool says_gone(const Error& error) {
  if (error.fault != NetFault::None) return true;
  return error.status == 502 || error.status == 504 || (error.status == 503 && !is_shed(error));
}

void wait_until(std::chrono::steady_clock::time_point until) {
  if (this_thread_waiter != nullptr && *this_thread_waiter) (*this_thread_waiter)(until);
  // Whatever the waiter did, the request goes no sooner than it may.
  std::this_thread::sleep_until(until);
}

}  // namespace

bool is_busy_status(long status) {
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

bool is_transient(const Error& error) {
  return error.fault != NetFault::None || is_busy_status(error.status);
}

// The comparison is case-sensitive, so "put" gets Never.
Resend resend_rule(std::string_view method) {
  if (method == "PROPFIND" || method == "GET" || method == "MKCOL") return Resend::Freely;
  if (method == "PUT" || method == "DELETE" || method == "MOVE") return Resend::Checked;
  return Resend::Never;
}

// Saves the outer waiter before replacing it. Nested objects must end in reverse order on the same
// thread for the right one to come back.
WaitWith::WaitWith(const Waiter* waiter) : previous_(this_thread_waiter) {
  this_thread_waiter = waiter;
}

WaitWith::~WaitWith() { this_thread_waiter = previous_; }

Retries::Retries(RetryPolicy policy) : policy_(policy), random_(std::random_device{}()) {}

std::chrono::milliseconds Retries::wait_before(
    int sent, std::optional<std::chrono::milliseconds> retry_after) {
  if (retry_after) {
    return std::clamp(*retry_after, std::chrono::milliseconds(0), policy_.longest_wait);
  }
  // After 3 sends there are 2 doublings: 250 ms becomes 1000 ms, and the wait falls between 500
  // and 1000 ms. The cap of 20 keeps the shift within range.
  const int doublings = std::clamp(sent - 1, 0, 20);
  const std::int64_t full =
      std::min<std::int64_t>(policy_.first_wait.count() << doublings, policy_.longest_wait.count());
  // The generator changes state with each draw, so threads must take turns.
  std::lock_guard<std::mutex> lock(mutex_);
  std::uniform_int_distribution<std::int64_t> off(0, full / 2);
  return std::chrono::milliseconds(full - off(random_));
}

void Retries::answered() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++answers_;
  faults_in_a_row_ = 0;
  requests_in_row_ = 0;
}

Retries::Sending::Sending(Retries& retries, bool resendable, int sends_left)
    : retries_(retries),
      resendable_(resendable),
      sends_left_(sends_left),
      previous_(this_thread_sending) {
  // run() ends this object before again() waits, so requests made by other tasks during the wait
  // are not charged to this one.
  this_thread_sending = this;
}

Retries::Sending::~Sending() { this_thread_sending = previous_; }

bool Retries::Sending::take() {
  if (!resendable_ || sends_left_ <= 0) return false;
  {
    std::lock_guard<std::mutex> lock(retries_.mutex_);
    if (retries_.stopped_ || !retries_.budget_left()) return false;
    ++retries_.resent_;
  }
  // These two belong to the sending thread alone and need no lock. run() adds quick_ to its count
  // of sends afterwards.
  --sends_left_;
  ++quick_;
  return true;
}

bool take_quick_resend() { return this_thread_sending == nullptr || this_thread_sending->take(); }

// With the default policy, 37 answers allow 20 + 37 / 5 = 27 resends.
bool Retries::budget_left() const {
  return resent_ <
         policy_.budget + answers_ / std::max<std::uint32_t>(policy_.answers_per_resend, 1);
}

bool Retries::again(const Error& error, int sent, bool first) {
  // A status such as 404 is still an answer: it shows the server is there and ends a run of
  // faults.
  if (!is_transient(error)) {
    answered();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (says_gone(error)) {
      // A request's first send, or the one the run of faults began with.
      if (first || faults_in_a_row_ == 0) ++requests_in_row_;
      // Six faults of a single request leave requests_in_row_ at 1 and stop nothing; a fault on
      // another request's first send then does.
      if (++faults_in_a_row_ >= policy_.faults_before_unreachable && requests_in_row_ >= 2 &&
          !stopped_) {
        stopped_ = error;
        stopped_->fault = NetFault::Unreachable;
      }
    } else {
      // A busy status that does not mean the server is gone, such as 429, counts as an answer too.
      ++answers_;
      faults_in_a_row_ = 0;
      requests_in_row_ = 0;
      if (is_shed(error)) {
        ++shed_;
        // The first two shed answers, and one in shed_share of all, are taken for chance.
        const std::uint32_t tolerated =
            2 + answers_ / std::max<std::uint32_t>(policy_.shed_share, 1);
        // With 40 answers, 5 of them shed, 4 are tolerated and lowered_ becomes 1. The maximum
        // keeps it from falling back as more answers raise the tolerance.
        if (shed_ > tolerated) lowered_ = std::max(lowered_, shed_ - tolerated);
      }
    }
    if (stopped_ || sent >= policy_.attempts || !budget_left()) return false;
    // Counted before the wait, so that other threads cannot spend the same part of the budget
    // meanwhile.
    ++resent_;
  }
  wait_until(std::chrono::steady_clock::now() + wait_before(sent, error.retry_after));
  std::lock_guard<std::mutex> lock(mutex_);
  // Another request may have found the server gone during the wait.
  if (!stopped_) return true;
  --resent_;  // never sent after all
  return false;
}

std::optional<Error> Retries::gone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

std::uint32_t Retries::resent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resent_;
}

std::optional<std::string> Retries::stopped_answering() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopped_) return std::nullopt;
  return stopped_->message;
}

std::size_t Retries::concurrency(std::size_t wanted) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The comparison keeps the unsigned subtraction from wrapping: 8 wanted with 3 taken away leaves
  // 5, with 10 taken away 1.
  return wanted > lowered_ ? std::max<std::size_t>(1, wanted - lowered_) : 1;
}

}  // namespace velto
