/*
 * Checks how a `ClientPool` spreads the tasks of a `TaskQueue` over its connections. `run` hands
 * each task a client and the queue, to which the task may add more work, and returns when the work
 * is done or the queue was stopped. The number of connections in use depends on the configuration,
 * the measured round trip, the kind of work and the load the server sheds. Tests of scheduling
 * alone use clients that send nothing and make tasks meet under a mutex; the others talk to a
 * scripted server. `Retries` shared by the clients link waits for a resend to the pool.
 */
#include "sync/transport/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync/engine/connect.h"
#include "sync/transport/http.h"
#include "sync/transport/retry.h"
#include "tests/support/check.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

// Clients that are never asked to send anything.
ClientPool idle_pool(std::size_t connections) {
  std::vector<WebDavClient> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    clients.emplace_back("http://127.0.0.1:9", "e@example.org", "p", "");
  }
  return ClientPool(std::move(clients));
}

// Adds two children to each task down to `depth`: 2^(depth+1) - 1 tasks in all.
Task branching(int depth, std::atomic<int>& ran) {
  // The counter is held by reference and must outlive the run. It is atomic because tasks on
  // different connections raise it at the same time.
  return [depth, &ran](WebDavClient&, TaskQueue& queue) {
    ++ran;
    // A leaf adds nothing, which ends the recursion.
    if (depth == 0) return;
    queue.push(branching(depth - 1, ran));
    queue.push(branching(depth - 1, ran));
  };
}

TEST(ClientPool, RunsEveryTaskAndEveryTaskTheyAdd) {
  for (const std::size_t connections : {1u, 2u, 4u, 16u}) {
    SCOPED_TRACE(connections);
    ClientPool pool = idle_pool(connections);
    EXPECT_EQ(pool.size(), connections);
    std::atomic<int> ran{0};
    TaskQueue queue;
    queue.push(branching(5, ran));
    queue.push(branching(0, ran));
    pool.run(queue);
    // The tree of depth 5 has 2^6 - 1 = 63 tasks and the single leaf makes 64. A `run` that
    // returned as soon as the queue was empty, while a running task could still add children,
    // would fall short of this.
    EXPECT_EQ(ran.load(), 64);
  }
}

TEST(ClientPool, WithOneConnectionTasksRunInOrderOnTheCallingThread) {
  ClientPool pool = idle_pool(1);
  std::vector<std::string> order;
  std::set<std::thread::id> threads;
  const auto step = [&](std::string name, std::vector<std::string> then) -> Task {
    // `name` and `then` are copied because the task runs after `step` has returned. `order` and
    // `threads` need no lock here, as one connection means one thread, which the last check
    // confirms.
    return [&, name, then](WebDavClient& client, TaskQueue& queue) {
      EXPECT_EQ(&client, &pool.first());
      order.push_back(name);
      threads.insert(std::this_thread::get_id());
      for (const std::string& next : then) {
        queue.push([&, next](WebDavClient&, TaskQueue&) { order.push_back(next); });
      }
    };
  };
  TaskQueue queue;
  queue.push(step("a", {"a1", "a2"}));
  queue.push(step("b", {"b1"}));
  pool.run(queue);
  // Breadth first: what a task adds waits behind what was queued before.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a1", "a2", "b1"}));
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// Eight tasks on four connections: the first four hold each other until all have started, which
// proves four at once, and the highest count shows that there were never five.
TEST(ClientPool, RunsAsManyTasksAtOnceAsItHasConnectionsEachOnItsOwnClient) {
  ClientPool pool = idle_pool(4);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  bool all_four_seen = false;
  bool timed_out = false;
  std::set<const WebDavClient*> clients_at_once;
  const Task meet = [&](WebDavClient& client, TaskQueue&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++running;
    most = std::max(most, running);
    // Recorded before the flag is set below, so that the fourth task's client is counted too; the
    // other way round the set would end with three. Later tasks find the flag set and add nothing.
    if (!all_four_seen) clients_at_once.insert(&client);
    if (running == 4) all_four_seen = true;
    changed.notify_all();
    // The first four can only get past this together; a time limit keeps a fault from hanging.
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return all_four_seen; })) {
      timed_out = true;
    }
    --running;
  };
  TaskQueue queue;
  for (int i = 0; i < 8; ++i) queue.push(meet);
  pool.run(queue);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(most, 4);
  EXPECT_EQ(clients_at_once.size(), 4u);
}

TEST(ClientPool, AStoppedQueueStartsNoFurtherTask) {
  for (const std::size_t connections : {1u, 4u}) {
    SCOPED_TRACE(connections);
    ClientPool pool = idle_pool(connections);
    std::atomic<int> ran{0};
    TaskQueue queue;
    // The task stops the queue and then pushes to it, so the added task must not run either. With
    // four connections, `run` also has to return although the other three got no task.
    queue.push([&](WebDavClient&, TaskQueue& q) {
      ++ran;
      q.stop();
      q.push([&](WebDavClient&, TaskQueue&) { ++ran; });
    });
    pool.run(queue);
    EXPECT_EQ(ran.load(), 1);
  }
}

TEST(MakePool, BringsTheNumberOfConnectionsIntoOneToSixteen) {
  struct Case {
    std::uint64_t configured;
    std::size_t want;
  };
  // 0 follows the round trip: 4 before any answer came.
  const Case cases[] = {{0, 4}, {1, 1}, {4, 4}, {16, 16}, {17, 16}, {UINT64_MAX, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    SyncConfig config;
    config.serverUrl = "http://127.0.0.1:9";
    config.connections = c.configured;
    EXPECT_EQ(make_pool(config).size(), c.want);
  }
}

TEST(ClientPool, UsesMoreConnectionsAsTheRoundTripGrowsAndMoreStillForListings) {
  struct Case {
    std::optional<std::chrono::milliseconds> round_trip;
    std::size_t transfers;
    std::size_t listings;
  };
  // The expected numbers fit one transfer connection for every 5 ms begun, between 4 and 16: 21 ms
  // gives 5 and 41 ms gives 9. Listings get twice as many up to the same ceiling, so 9 gives 16
  // and not 18.
  const Case cases[] = {
      {std::nullopt, 4, 8},
      {std::chrono::milliseconds(0), 4, 8},
      {std::chrono::milliseconds(1), 4, 8},
      {std::chrono::milliseconds(20), 4, 8},
      {std::chrono::milliseconds(21), 5, 10},
      {std::chrono::milliseconds(40), 8, 16},
      {std::chrono::milliseconds(41), 9, 16},
      {std::chrono::milliseconds(80), 16, 16},
      {std::chrono::seconds(10), 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.round_trip ? c.round_trip->count() : -1);
    std::vector<WebDavClient> clients;
    for (int i = 0; i < 16; ++i) clients.emplace_back("http://127.0.0.1:9", "e", "p", "");
    const auto times = std::make_shared<RoundTrip>();
    const ClientPool pool(std::move(clients), times);
    if (c.round_trip) {
      // The quickest time is noted in the middle, so a pool that went by the first or the last one
      // would give other numbers, as 21 ms would count as 63 or 42.
      times->note(*c.round_trip * 3);
      times->note(*c.round_trip);  // the quickest counts
      times->note(*c.round_trip * 2);
    }
    EXPECT_EQ(pool.size(), c.transfers);
    EXPECT_EQ(pool.size(Work::Transfers), c.transfers);
    EXPECT_EQ(pool.size(Work::Listings), c.listings);
  }
  // A pool with a number of its own uses that many for everything.
  EXPECT_EQ(idle_pool(3).size(Work::Listings), 3u);
}

TEST(ClientPool, AListingRunUsesTheWiderNumberOfConnections) {
  // Eight listings that are only answered once all eight have been asked.
  test::ScriptedServer server;
  test::CannedResponse held = test::dav_listing("/dav/files/e%40example.org/", {});
  // With only the four transfer connections, four requests would be held and the other four never
  // sent, so the listings would not succeed.
  held.hold_until_requests = 8;
  server.set_fallback(held);
  SyncConfig config;
  config.serverUrl = server.url();
  config.email = "e@example.org";
  config.password = "p";
  set_request_timeout_for_testing(std::chrono::seconds(60));
  ClientPool pool = make_pool(config);
  set_request_timeout_for_testing(std::nullopt);
  ASSERT_EQ(pool.size(), 4u);
  ASSERT_EQ(pool.size(Work::Listings), 8u);
  std::atomic<int> listed{0};
  TaskQueue queue;
  for (int i = 0; i < 8; ++i) {
    queue.push([&, i](WebDavClient& client, TaskQueue&) {
      if (client.list_dir("f" + std::to_string(i))) ++listed;
    });
  }
  pool.run(queue, Work::Listings);
  EXPECT_EQ(listed.load(), 8);
  // Each of the eight listings had a connection of its own.
  EXPECT_EQ(server.connections(), 8);
}

// Clients that are never asked to send anything, sharing `retries`.
ClientPool idle_pool_with(std::size_t connections, const std::shared_ptr<Retries>& retries) {
  std::vector<WebDavClient> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    clients.emplace_back("http://127.0.0.1:9", "e@example.org", "p", "");
    // All clients get the same `Retries`, so what one request meets counts for the whole pool.
    clients.back().share_retries(retries);
  }
  return ClientPool(std::move(clients));
}

RetryPolicy quick_policy(std::chrono::milliseconds first_wait) {
  RetryPolicy policy;
  policy.first_wait = first_wait;
  return policy;
}

// A request the server sheds `times` times (429 with "Retry-After: 0") before it goes through.
void shed(Retries& retries, int times) {
  // `sent` is the number of sends before this one. With `times` at 3, the sends numbered 0, 1 and
  // 2 fail with 429 and number 3 goes through. The result is dropped, as only the effect on
  // `retries` matters.
  static_cast<void>(retries.run("GET", [&](int sent) -> Result<int> {
    if (sent < times) {
      Error busy{"GET \"x\": 429", 429};
      busy.retry_after = std::chrono::milliseconds(0);
      return std::unexpected(busy);
    }
    return 1;
  }));
}

TEST(ClientPool, AWaitForARequestSentAgainLendsItsConnectionToTheTasksBehindIt) {
  // One connection: without the loan, the tasks behind would wait for the first to end.
  const auto retries = std::make_shared<Retries>(quick_policy(std::chrono::milliseconds(200)));
  ClientPool pool = idle_pool_with(1, retries);
  std::vector<std::string> order;
  std::set<const WebDavClient*> clients;
  TaskQueue queue;
  queue.push([&](WebDavClient& client, TaskQueue&) {
    clients.insert(&client);
    // The retries come from the client handed to the task. The first send fails as a broken
    // connection, which the policy answers with a wait and a second send.
    const Result<int> got = client.retries()->run("GET", [&](int sent) -> Result<int> {
      order.push_back("first, sent " + std::to_string(sent + 1));
      if (sent == 0) return std::unexpected(Error{"reset", 0, NetFault::Broken});
      return 1;
    });
    EXPECT_TRUE(got);
  });
  for (const char* name : {"second", "third"}) {
    queue.push([&, name](WebDavClient& client, TaskQueue&) {
      clients.insert(&client);
      order.push_back(name);
    });
  }
  pool.run(queue);
  EXPECT_EQ(order, (std::vector<std::string>{"first, sent 1", "second", "third", "first, sent 2"}));
  // The tasks run during the wait got the very client of the task that was waiting.
  EXPECT_EQ(clients.size(), 1u);
}

TEST(ClientPool, ATaskRunInALentWaitLendsItsOwnWaitInTurn) {
  // One connection: the second task's wait, inside the first's, goes to the third task too.
  const auto retries = std::make_shared<Retries>(quick_policy(std::chrono::milliseconds(200)));
  ClientPool pool = idle_pool_with(1, retries);
  std::vector<std::string> order;
  TaskQueue queue;
  for (const char* name : {"first", "second"}) {
    queue.push([&, name](WebDavClient& client, TaskQueue&) {
      const Result<int> got = client.retries()->run("GET", [&](int sent) -> Result<int> {
        order.push_back(std::string(name) + ", sent " + std::to_string(sent + 1));
        if (sent == 0) return std::unexpected(Error{"reset", 0, NetFault::Broken});
        return 1;
      });
      EXPECT_TRUE(got);
    });
  }
  queue.push([&](WebDavClient&, TaskQueue&) { order.push_back("third"); });
  pool.run(queue);
  // The waits nest like calls: the second task runs inside the first one's wait and must end
  // before the first can go on. So the second is sent again before the first, although the first
  // began to wait earlier.
  EXPECT_EQ(order, (std::vector<std::string>{"first, sent 1", "second, sent 1", "third",
                                             "second, sent 2", "first, sent 2"}));
}

TEST(ClientPool, ConnectionsTheServerShedsTakeNoFurtherTask) {
  constexpr int TASKS = 40;
  const auto retries = std::make_shared<Retries>(quick_policy(std::chrono::milliseconds(1)));
  ClientPool pool = idle_pool_with(4, retries);
  EXPECT_EQ(pool.size(), 4u);
  std::mutex mutex;
  std::condition_variable all_in;
  int started = 0;
  bool heard = false;
  int ended = 0;
  std::vector<std::thread::id> ran_on(TASKS);
  TaskQueue queue;
  for (int i = 0; i < TASKS; ++i) {
    queue.push([&, i](WebDavClient&, TaskQueue&) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // Noted under the mutex for each task, before the later ones leave, so that the checks at
        // the end can tell which thread ran what.
        ran_on[i] = std::this_thread::get_id();
        if (i >= 4) return;
        // The first four run at once; the first one hears the server shed load meanwhile,
        // before any of the others ends, and ends last, so that the others come back for
        // tasks while many wait.
        ++started;
        all_in.notify_all();
        // `started` reaches 4 only if four tasks run at once, which puts the first four on four
        // different threads.
        all_in.wait(lock, [&] { return started >= 4; });
        if (i != 0) {
          all_in.wait(lock, [&] { return heard; });
          ++ended;
          all_in.notify_all();
          return;
        }
      }
      // The mutex is released by now, since a wait for a resend may run a queued task on this same
      // thread, and that task locks the mutex too. Two requests shed three times each bring the
      // pool from four connections down to one.
      shed(*retries, 3);
      shed(*retries, 3);
      std::unique_lock<std::mutex> lock(mutex);
      heard = true;
      all_in.notify_all();
      // Keeps this task's connection busy until the other three have ended, so their threads come
      // back to a queue with 36 tasks left and must decline them.
      all_in.wait(lock, [&] { return ended >= 3; });
    });
  }
  pool.run(queue);
  // One connection left: every later task ran on the one thread that goes on, the first
  // connection's (the calling thread).
  EXPECT_EQ(pool.size(), 1u);
  const std::set<std::thread::id> first_four(ran_on.begin(), ran_on.begin() + 4);
  EXPECT_EQ(first_four.size(), 4u);
  EXPECT_EQ(std::set<std::thread::id>(ran_on.begin() + 4, ran_on.end()),
            std::set<std::thread::id>{std::this_thread::get_id()});
}

// One bucket has to serve all four connections. With a bucket for each, every file would take 128
// / 256 = 0.5 seconds and the lower bound of two seconds would fail.
TEST(MakePool, AnUploadCapHoldsForAllConnectionsTogether) {
  test::ScriptedServer server;
  test::CannedResponse created;
  created.status = 201;
  // No answer before all four bodies are in: the uploads run at once or not at all.
  created.hold_until_requests = 4;
  server.set_fallback(created);
  test::TempDir dir;
  constexpr std::size_t FILE_BYTES = 128 * 1024;
  constexpr std::uint64_t CAP = 256 * 1024;
  for (int i = 0; i < 4; ++i) {
    test::write_text(dir / ("f" + std::to_string(i)), std::string(FILE_BYTES, 'x'));
  }
  SyncConfig config;
  config.serverUrl = server.url();
  config.email = "e@example.org";
  config.password = "p";
  config.uploadLimitBps = CAP;
  config.connections = 4;
  set_request_timeout_for_testing(std::chrono::seconds(60));

  // The clock starts before the pool is made, so the time measured covers all the time in which
  // the bucket can fill.
  const auto start = Clock::now();
  ClientPool pool = make_pool(config);
  std::mutex mutex;
  std::vector<std::string> failures;
  TaskQueue queue;
  for (int i = 0; i < 4; ++i) {
    queue.push([&, i](WebDavClient& client, TaskQueue&) {
      const std::string name = "f" + std::to_string(i);
      Result<UploadReceipt> sent = client.upload(name, dir / name, "");
      // Locked only after the upload, so the transfers themselves still overlap.
      std::lock_guard<std::mutex> lock(mutex);
      if (!sent) failures.push_back(sent.error().message);
    });
  }
  pool.run(queue);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  set_request_timeout_for_testing(std::nullopt);

  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_EQ(server.connections(), 4);
  // 512 KiB at 256 KiB/s from an empty bucket: two seconds at least, whatever the number of
  // connections.
  EXPECT_GE(seconds, 4.0 * FILE_BYTES / CAP);
  // Far above the two seconds needed; it catches a stall without depending on the speed of the
  // machine.
  EXPECT_LT(seconds, 60.0);
}

}  // namespace
}  // namespace velto
