// The policy of sending requests again: which faults are transient, how long to wait, how
// many times, the budget of a unit of work, when the server is taken to have stopped
// answering, and how shed answers lower the concurrency.
#include "sync/transport/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "sync/transport/http.h"

namespace velto {
namespace {

using std::chrono::milliseconds;

Error fault(NetFault kind) { return Error{"Recv failure: Connection reset by peer", 0, kind}; }
Error status(long code) { return Error{"PUT \"a\": " + std::to_string(code), code}; }
Error shed(long code, milliseconds wait) {
  Error e = status(code);
  e.retry_after = wait;
  return e;
}

// A policy that waits a millisecond, so that the tests run at once.
RetryPolicy quick() {
  RetryPolicy policy;
  policy.attempts = 4;
  policy.first_wait = milliseconds(1);
  policy.longest_wait = milliseconds(5);
  return policy;
}

// Runs one request whose sends fail with `failures` in turn and then succeed; the `sent`
// of each call.
std::vector<int> sends(Retries& retries, std::string_view method,
                       const std::vector<Error>& failures) {
  std::vector<int> seen;
  const Result<int> got = retries.run(method, [&](int sent) -> Result<int> {
    seen.push_back(sent);
    if (static_cast<std::size_t>(sent) < failures.size()) return std::unexpected(failures[sent]);
    return 7;
  });
  static_cast<void>(got);
  return seen;
}

TEST(Retry, OnlyFaultsOfTheNetworkAndBusyStatusesAreTransient) {
  struct Case {
    const char* name;
    Error error;
    bool transient;
  };
  const Case cases[] = {
      {"no connection", fault(NetFault::Unreachable), true},
      {"a broken connection", fault(NetFault::Broken), true},
      {"408", status(408), true},
      {"429", status(429), true},
      {"502", status(502), true},
      {"503", status(503), true},
      {"504", status(504), true},
      {"401", status(401), false},
      {"404", status(404), false},
      {"409", status(409), false},
      {"412", status(412), false},
      {"423", status(423), false},
      {"500", status(500), false},
      {"507", status(507), false},
      {"this side's own failure", Error{"cannot write \"x\": No space left on device"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_transient(c.error), c.transient);
  }
}

TEST(Retry, EachMethodIsSentAgainByItsRule) {
  struct Case {
    const char* method;
    Resend rule;
  };
  const Case cases[] = {
      {"PROPFIND", Resend::Freely}, {"GET", Resend::Freely},     {"MKCOL", Resend::Freely},
      {"PUT", Resend::Checked},     {"DELETE", Resend::Checked}, {"MOVE", Resend::Checked},
      {"POST", Resend::Never},      {"LOCK", Resend::Never},     {"COPY", Resend::Never},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(resend_rule(c.method), c.rule);
  }
}

TEST(Retry, ARetryAfterIsReadInSecondsOrAsADate) {
  const std::int64_t now = 1'714'555'800'000;  // 2024-05-01T09:30:00Z
  struct Case {
    const char* value;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {"120", milliseconds(120'000)},
      {" 1 ", milliseconds(1000)},
      {"0", milliseconds(0)},
      {"Wed, 01 May 2024 09:30:30 GMT", milliseconds(30'000)},
      {"Wed, 01 May 2024 09:00:00 GMT", milliseconds(0)},  // already past
      {"99999999999999999999999", milliseconds(86'400'000)},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(retry_after_wait(c.value, now), c.want);
  }
}

TEST(Retry, ATransientFaultIsSentAgainUntilItGoesThrough) {
  Retries retries(quick());
  EXPECT_EQ(sends(retries, "PUT", {fault(NetFault::Broken), status(503)}),
            (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(retries.resent(), 2u);
}

TEST(Retry, WhatIsNotTransientOrMayNotBeResentIsSentOnce) {
  Retries retries(quick());
  EXPECT_EQ(sends(retries, "PUT", {status(412)}), std::vector<int>{0});
  EXPECT_EQ(sends(retries, "POST", {fault(NetFault::Broken)}), std::vector<int>{0});
  EXPECT_EQ(retries.resent(), 0u);
}

TEST(Retry, ARequestIsSentAtMostAsOftenAsThePolicySays) {
  Retries retries(quick());
  const std::vector<Error> always(10, status(503));
  EXPECT_EQ(sends(retries, "GET", always), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(retries.resent(), 3u);
}

TEST(Retry, ACopyTheConnectionSendsAtOnceIsOneOfTheRequestsSends) {
  // Each send asks to send a copy at once, as a connection does whose stream broke, and fails.
  Retries retries(quick());
  std::vector<int> seen;
  std::vector<bool> allowed;
  const Result<int> got = retries.run("GET", [&](int sent) -> Result<int> {
    seen.push_back(sent);
    allowed.push_back(take_quick_resend());
    return std::unexpected(fault(NetFault::Broken));
  });
  EXPECT_FALSE(got);
  // 4 sends at most: two attempts of the policy with a copy each.
  EXPECT_EQ(seen, (std::vector<int>{0, 2}));
  EXPECT_EQ(allowed, (std::vector<bool>{true, true}));
  EXPECT_EQ(retries.resent(), 3u);
  // A method the policy never sends again gets no copy either; without a policy, the
  // connection's own rule stands.
  EXPECT_FALSE(
      retries.run("POST", [](int) -> Result<bool> { return take_quick_resend(); }).value_or(true));
  EXPECT_TRUE(take_quick_resend());
  EXPECT_EQ(retries.resent(), 3u);
}

TEST(Retry, TheWaitDoublesLessARandomPartAndARetryAfterIsHonouredUpToItsCap) {
  RetryPolicy policy;
  policy.first_wait = milliseconds(400);
  policy.longest_wait = milliseconds(60'000);
  Retries retries(policy);
  for (int round = 0; round < 50; ++round) {
    for (int sent = 1; sent <= 3; ++sent) {
      const milliseconds full(400 << (sent - 1));
      const milliseconds wait = retries.wait_before(sent, std::nullopt);
      EXPECT_GE(wait, full / 2) << sent;
      EXPECT_LE(wait, full) << sent;
    }
  }
  EXPECT_EQ(retries.wait_before(1, milliseconds(2000)), milliseconds(2000));
  EXPECT_EQ(retries.wait_before(3, milliseconds(0)), milliseconds(0));
  EXPECT_EQ(retries.wait_before(1, milliseconds(3'600'000)), milliseconds(60'000));
}

TEST(Retry, TheBudgetOfAUnitOfWorkGrowsWithItsAnswers) {
  RetryPolicy policy = quick();
  policy.budget = 3;
  policy.answers_per_resend = 5;
  policy.faults_before_unreachable = 1000;
  Retries retries(policy);
  const std::vector<Error> always(10, fault(NetFault::Broken));
  EXPECT_EQ(sends(retries, "GET", always).size(), 4u);  // three resends: the budget
  EXPECT_EQ(sends(retries, "GET", always).size(), 1u);  // none left
  // Ten answers earn two more resends.
  for (int i = 0; i < 10; ++i) sends(retries, "GET", {});
  EXPECT_EQ(sends(retries, "GET", always).size(), 3u);
  EXPECT_EQ(retries.resent(), 5u);
}

TEST(Retry, FaultsInARowMeanTheServerStoppedAnsweringAndThenNothingIsSent) {
  Retries retries(quick());
  const Error refused{"Failed to connect to 127.0.0.1 port 9: Couldn't connect to server", 0,
                      NetFault::Unreachable};
  // Five in a row, then an answer: nothing is concluded.
  EXPECT_EQ(sends(retries, "GET", {refused, refused, refused}).size(), 4u);
  EXPECT_EQ(sends(retries, "GET", {refused, status(502)}).size(), 3u);
  EXPECT_FALSE(retries.stopped_answering());
  // Six in a row: the server stopped answering; the request is not sent again.
  EXPECT_EQ(sends(retries, "GET", std::vector<Error>(10, refused)).size(), 4u);
  EXPECT_EQ(sends(retries, "GET", {status(504), refused}).size(), 2u);
  ASSERT_TRUE(retries.stopped_answering());
  EXPECT_EQ(*retries.stopped_answering(), refused.message);
  // From then on nothing is sent: the failure is the fault that ended it.
  int calls = 0;
  const Result<int> later = retries.run("PROPFIND", [&](int) -> Result<int> {
    ++calls;
    return 1;
  });
  EXPECT_EQ(calls, 0);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, refused.message);
  EXPECT_EQ(later.error().fault, NetFault::Unreachable);
}

TEST(Retry, TheFaultsOfOneRequestAloneNeverMeanTheServerStoppedAnswering) {
  // A path a proxy cuts every time says nothing of the others.
  RetryPolicy policy = quick();
  policy.attempts = 10;
  Retries retries(policy);
  const Error cut{"Recv failure: Connection reset by peer", 0, NetFault::Broken};
  EXPECT_EQ(sends(retries, "GET", std::vector<Error>(10, cut)).size(), 10u);
  EXPECT_FALSE(retries.stopped_answering());
  // The next request's fault goes on the same run of faults, which now has two requests.
  EXPECT_EQ(sends(retries, "GET", {cut, cut}).size(), 1u);
  EXPECT_TRUE(retries.stopped_answering());
}

TEST(Retry, AnswersThatShedLoadLowerTheConcurrencyOnlyBeyondTheShareOfChance) {
  struct Case {
    const char* name;
    int answers;       // in all
    int every;         // of which every `every`-th is shed
    std::size_t want;  // of 8 at once
  };
  const Case cases[] = {
      {"none shed", 200, 0, 8},      {"the first two shed", 2, 1, 8}, {"one in fifty", 400, 50, 8},
      {"one in twenty", 400, 20, 8}, {"one in ten", 100, 10, 5},      {"every one", 30, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Retries retries(quick());
    for (int i = 1; i <= c.answers; ++i) {
      const bool shed_now = c.every > 0 && i % c.every == 0;
      // A shed answer is sent again at once and then answered, as a server that sheds does.
      sends(retries, "GET",
            shed_now ? std::vector<Error>{shed(503, milliseconds(0))} : std::vector<Error>{});
    }
    EXPECT_EQ(retries.concurrency(8), c.want);
  }
  // A 503 without Retry-After sheds nothing: it is a proxy whose server is gone.
  Retries retries(quick());
  for (int i = 0; i < 5; ++i) sends(retries, "GET", {status(503)});
  EXPECT_EQ(retries.concurrency(8), 8u);
  EXPECT_EQ(retries.concurrency(0), 1u);
}

TEST(Retry, AWaitGoesToTheThreadsWaiterAndIsNeverShorterThanAsked) {
  RetryPolicy policy = quick();
  policy.first_wait = milliseconds(30);
  Retries retries(policy);
  std::vector<std::chrono::steady_clock::time_point> asked;
  const Waiter waiter = [&](std::chrono::steady_clock::time_point until) {
    asked.push_back(until);
  };
  std::chrono::steady_clock::time_point second_send;
  {
    const WaitWith lent(&waiter);
    const Result<int> got = retries.run("GET", [&](int sent) -> Result<int> {
      if (sent == 0) return std::unexpected(shed(429, milliseconds(40)));
      second_send = std::chrono::steady_clock::now();
      return 1;
    });
    ASSERT_TRUE(got);
  }
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_GE(second_send, asked[0]);
  // Without a WaitWith the thread sleeps: the waiter hears of nothing more.
  sends(retries, "GET", {fault(NetFault::Broken)});
  EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
}  // namespace velto
