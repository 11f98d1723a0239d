/*
 * Checks how a plan's operations are ordered and then run. waits_for turns a plan into the earlier
 * operations each one must wait for, which is compared with hand-written tables and with a slow,
 * literal reading of the rule on random plans. run_scheduled takes such waits and a pool of
 * clients, and calls back to announce, work and settle each operation. The tests record the order
 * and thread of those callbacks: announcing and settling belong to the calling thread, while work
 * moves to other threads once there is more than one connection. No network is involved, as the
 * work callbacks ignore their client.
 */
#include "sync/engine/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync/transport/pool.h"
#include "sync/transport/webdav.h"

namespace velto {
namespace {

// Clients that are never asked to send anything.
ClientPool idle_pool(std::size_t connections) {
  std::vector<WebDavClient> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    // The pool's size is what matters here; the address and the login just have to fill the
    // constructor.
    clients.emplace_back("http://127.0.0.1:9", "e@example.org", "p", "");
  }
  return ClientPool(std::move(clients));
}

// An operation of a plan in apply order, and the earlier operations it must wait for.
struct Row {
  Op op;
  // Indexes into the same table. A set, so that the order in which waits_for lists them does not
  // matter.
  std::set<std::size_t> waits;
};

template <std::size_t N>
void expect_waits(const Row (&rows)[N]) {
  std::vector<Op> plan;
  for (const Row& row : rows) plan.push_back(row.op);
  const Waits waits = waits_for(plan);
  // Stops here on a wrong size, since the loop below asks for the waits of every index of the
  // plan.
  ASSERT_EQ(waits.size(), plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(plan[i].path);
    EXPECT_EQ(std::set<std::size_t>(waits.of(i).begin(), waits.of(i).end()), rows[i].waits);
  }
}

TEST(WaitsFor, FoldersComeFirstDeletionsLastAndSeparateBranchesWaitForNothing) {
  // Waits name all the folders above, not just the nearest: a/s/t (8) waits for a (0) and a/s (5).
  // Deletions go the other way: d (15) waits for 11, 13 and 14, which lie below it. a/sibling.txt
  // shares the letters of a/s but is not inside it, so it waits for 0 alone.
  const Row rows[] = {
      {{"a", OpKind::MkdirRemote}, {}},         {{"b", OpKind::MkdirLocal}, {}},
      {{"c.txt", OpKind::Upload}, {}},          {{"k", OpKind::Conflict}, {}},
      {{"a/f.txt", OpKind::Upload}, {0}},       {{"a/s", OpKind::MkdirRemote}, {0}},
      {{"b/g.txt", OpKind::Download}, {1}},     {{"k/z.txt", OpKind::Download}, {3}},
      {{"a/s/t", OpKind::MkdirRemote}, {0, 5}}, {{"a/s/t/u.txt", OpKind::Upload}, {0, 5, 8}},
      {{"a/sibling.txt", OpKind::Upload}, {0}}, {{"d/x/1.txt", OpKind::DeleteRemote}, {}},
      {{"e/2.txt", OpKind::DeleteLocal}, {}},   {{"d/x", OpKind::DeleteRemote}, {11}},
      {{"d/y.txt", OpKind::DeleteRemote}, {}},  {{"d", OpKind::DeleteRemote}, {11, 13, 14}},
      {{"e", OpKind::DeleteLocal}, {12}},
  };
  expect_waits(rows);
}

TEST(WaitsFor, AnOperationWithTwoPathsWaitsForWhatIsDoneOnEitherAndIsWaitedForOnBoth) {
  // Whatever its kind, an operation that leaves one path for another (a move) is ordered
  // against both.
  Op moved{"m/new.txt", OpKind::Upload};
  moved.from = "n/old.txt";
  // The deletion of n/old.txt (3) waits for the move (2) and not for the upload (1), because the
  // move is the latest on that path and already waits for 1. Deleting m (6) waits for 0 on its own
  // path and for 2 and 4 below it.
  const Row rows[] = {
      {{"m", OpKind::MkdirRemote}, {}},
      {{"n/old.txt", OpKind::Upload}, {}},
      {moved, {0, 1}},
      {{"n/old.txt", OpKind::DeleteLocal}, {2}},
      {{"m/new.txt", OpKind::Download}, {0, 2}},
      {{"n", OpKind::DeleteRemote}, {1, 2, 3}},
      {{"m", OpKind::DeleteLocal}, {0, 2, 4}},
  };
  expect_waits(rows);
}

// The waits of operation `i` read straight from their meaning, one earlier operation at a
// time: the latest one on each folder above either of its paths and on the path itself, and
// those below the path since the latest one on it.
std::set<std::size_t> waits_by_definition(const std::vector<Op>& plan, std::size_t i) {
  // An empty `from` means the operation has one path.
  const auto paths_of = [](const Op& op) {
    std::vector<std::string_view> paths{op.path};
    if (!op.from.empty()) paths.push_back(op.from);
    return paths;
  };
  const auto on = [&](std::size_t j, std::string_view path) {
    const std::vector<std::string_view> paths = paths_of(plan[j]);
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  };
  const auto latest_on = [&](std::string_view path) -> std::optional<std::size_t> {
    // Counts down from i - 1 to 0; testing before the decrement keeps the unsigned index from
    // wrapping, also when i is 0.
    for (std::size_t j = i; j-- > 0;) {
      if (on(j, path)) return j;
    }
    return std::nullopt;
  };
  std::set<std::size_t> waits;
  for (const std::string_view path : paths_of(plan[i])) {
    // Cuts the path at each slash: "a/x/y" gives "a", then "a/x", and not the path itself.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (const auto above = latest_on(path.substr(0, slash))) waits.insert(*above);
    }
    const std::optional<std::size_t> same = latest_on(path);
    if (same) waits.insert(*same);
    // The added slash keeps "a-b/x" from passing for something below "a".
    const std::string prefix = std::string(path) + "/";
    // What came before the latest operation on this path is left out, as that one already waited
    // for it. In the plan a/x, a, a/y, a, the last waits for 1 and 2 but not for 0.
    for (std::size_t j = same ? *same + 1 : 0; j < i; ++j) {
      for (const std::string_view other : paths_of(plan[j])) {
        if (other.starts_with(prefix)) waits.insert(j);
      }
    }
  }
  return waits;
}

TEST(WaitsFor, RandomPlansWaitAsTheirMeaningSays) {
  // Few names, so that paths repeat, nest and share prefixes that are not folders ("a" and
  // "a-b"); some operations have two paths.
  const std::vector<std::string> names = {"a",     "a-b", "b",     "a/x",   "a/x/y",
                                          "a-b/x", "b/a", "a/x-y", "b/a/x", "a/y"};
  // The fixed seed and plain remainders give the same plans on every run, so a failing round can
  // be repeated.
  std::mt19937 random(20261217);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<Op> plan;
    const std::size_t count = 1 + random() % 40;
    for (std::size_t k = 0; k < count; ++k) {
      // The kind is random because the order must depend on paths alone; waits_by_definition never
      // looks at it.
      Op op{names[random() % names.size()], static_cast<OpKind>(random() % 7)};
      if (random() % 5 == 0) op.from = names[random() % names.size()];
      // A move onto itself would name one path twice, so it becomes an operation with a single
      // path.
      if (op.from == op.path) op.from = {};
      plan.push_back(op);
    }
    const Waits waits = waits_for(plan);
    ASSERT_EQ(waits.size(), plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::set<std::size_t>(waits.of(i).begin(), waits.of(i).end()),
                waits_by_definition(plan, i));
    }
  }
}

TEST(RunScheduled, WithOneConnectionEachOperationRunsWholeOnTheCallingThreadInTurn) {
  ClientPool pool = idle_pool(1);
  const std::vector<std::vector<std::size_t>> waits = {{}, {}, {0}};
  std::vector<std::string> events;
  std::set<std::thread::id> threads;
  // Needs no lock: with one connection all three callbacks are expected on this thread, which the
  // set of thread ids confirms at the end.
  const auto note = [&](const char* what, std::size_t i) {
    events.push_back(what + std::to_string(i));
    threads.insert(std::this_thread::get_id());
  };
  run_scheduled(pool, waits,
                {[&](std::size_t i) { note("announce ", i); },
                 [&](std::size_t i, WebDavClient&) { note("work ", i); },
                 [&](std::size_t i) { note("settle ", i); }});
  EXPECT_EQ(events,
            (std::vector<std::string>{"announce 0", "work 0", "settle 0", "announce 1", "work 1",
                                      "settle 1", "announce 2", "work 2", "settle 2"}));
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(RunScheduled, AnnouncesInOrderOnTheCallingThreadAndWorksOnlyAfterWhatEachWaitsFor) {
  // Chains and fans of every shape: each waits for a few of the ones shortly before it.
  constexpr std::size_t COUNT = 300;
  std::vector<std::vector<std::size_t>> waits(COUNT);
  for (std::size_t i = 0; i < COUNT; ++i) {
    for (const std::size_t back : {1u, 3u, 7u}) {
      // As 31 leaves 1 when divided by 5, this asks whether i + back is a multiple of 5: 7 waits
      // for 4, 8 for 1 and 9 for 8, while 10 and 11 wait for nothing. The first test keeps i -
      // back from going below zero.
      if (i >= back && (i * 31 + back) % 5 == 0) waits[i].push_back(i - back);
    }
  }
  for (const std::size_t connections : {2u, 4u, 16u}) {
    SCOPED_TRACE(connections);
    ClientPool pool = idle_pool(connections);
    const std::thread::id caller = std::this_thread::get_id();
    // Atomic because worker threads write or read these flags while others run. The order list and
    // the settled flags below are plain, since only callbacks expected on the calling thread touch
    // them.
    std::vector<std::atomic<bool>> announced(COUNT), worked(COUNT);
    std::vector<std::size_t> announce_order;
    std::vector<bool> settled(COUNT, false);
    std::atomic<int> misplaced{0};
    run_scheduled(pool, waits,
                  {[&](std::size_t i) {
                     if (std::this_thread::get_id() != caller) ++misplaced;
                     announce_order.push_back(i);
                     announced[i] = true;
                   },
                   [&](std::size_t i, WebDavClient&) {
                     // With two or more connections the calling thread must not do the work
                     // itself, unlike in the test with one.
                     if (std::this_thread::get_id() == caller || !announced[i]) ++misplaced;
                     for (const std::size_t before : waits[i]) {
                       if (!worked[before]) ++misplaced;
                     }
                     worked[i] = true;
                   },
                   [&](std::size_t i) {
                     if (std::this_thread::get_id() != caller || !worked[i]) ++misplaced;
                     settled[i] = true;
                   }});
    EXPECT_EQ(misplaced.load(), 0);
    ASSERT_EQ(announce_order.size(), COUNT);
    for (std::size_t i = 0; i < COUNT; ++i) EXPECT_EQ(announce_order[i], i);
    EXPECT_EQ(std::count(settled.begin(), settled.end(), true), static_cast<long>(COUNT));
  }
}

// Lets `parties` threads through once all of them have arrived; false if they did not
// within a generous time (the work then ran one at a time).
class Meeting {
 public:
  explicit Meeting(std::size_t parties) : parties_(parties) {}
  bool arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    all_.notify_all();
    // Gives back whether the count was reached, even after a timeout. The last to arrive finds it
    // reached and does not wait. The count never goes down, so a meeting serves one gathering.
    return all_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= parties_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  std::size_t parties_;
  std::size_t arrived_ = 0;
};

TEST(RunScheduled, IndependentWorkRunsOnEveryConnectionAtOnce) {
  ClientPool pool = idle_pool(4);
  Meeting meeting(4);
  std::atomic<int> met{0};
  // Each work blocks until four are inside at once. Run one at a time, the first three would time
  // out and only the fourth would find the count reached, so met would be 1.
  run_scheduled(
      pool, std::vector<std::vector<std::size_t>>(4),
      {[](std::size_t) {}, [&](std::size_t, WebDavClient&) { met += meeting.arrive() ? 1 : 0; },
       [](std::size_t) {}});
  EXPECT_EQ(met.load(), 4);
}

TEST(RunScheduled, WorkThatWaitsDoesNotHoldUpLaterWorkThatNeedNot) {
  // 0 can only finish once 2 has run; 1 waits for 0. One at a time in index order would
  // never get there.
  ClientPool pool = idle_pool(2);
  Meeting meeting(2);
  std::atomic<int> met{0};
  std::vector<std::size_t> settled;
  run_scheduled(pool, std::vector<std::vector<std::size_t>>{{}, {0}, {}},
                {[](std::size_t) {},
                 [&](std::size_t i, WebDavClient&) {
                   // Operation 1 stays out of the meeting, which is between 0 and 2 alone.
                   if (i != 1) met += meeting.arrive() ? 1 : 0;
                 },
                 [&](std::size_t i) { settled.push_back(i); }});
  EXPECT_EQ(met.load(), 2);
  // 0 and 2 may finish in either order, so the settling order is not fixed.
  std::sort(settled.begin(), settled.end());
  EXPECT_EQ(settled, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(RunScheduled, OnceStopSaysSoNothingMoreIsAnnouncedAndWhatWasAnnouncedIsSettled) {
  constexpr std::size_t COUNT = 60;
  constexpr std::size_t STOP_AFTER = 3;  // settled operations
  for (const std::size_t connections : {1u, 2u, 4u}) {
    SCOPED_TRACE(connections);
    ClientPool pool = idle_pool(connections);
    std::vector<std::atomic<bool>> announced(COUNT), worked(COUNT);
    std::vector<std::size_t> announce_order;
    std::size_t settled = 0;
    std::atomic<int> misplaced{0};
    ScheduledWork work{[&](std::size_t i) {
                         announce_order.push_back(i);
                         announced[i] = true;
                       },
                       [&](std::size_t i, WebDavClient&) {
                         if (!announced[i]) ++misplaced;
                         worked[i] = true;
                       },
                       [&](std::size_t i) {
                         if (!worked[i]) ++misplaced;
                         ++settled;
                       },
                       [&] { return settled >= STOP_AFTER; }};
    // A chain as well as free work: what waits for an operation never announced never runs.
    std::vector<std::vector<std::size_t>> waits(COUNT);
    // Each odd operation waits for the even one before it: 1 for 0, 3 for 2. The even ones are
    // free.
    for (std::size_t i = 1; i < COUNT; i += 2) waits[i].push_back(i - 1);
    run_scheduled(pool, waits, work);
    EXPECT_EQ(misplaced.load(), 0);
    // Announced in order, each one worked and settled; a few ahead at most per connection.
    EXPECT_EQ(settled, announce_order.size());
    EXPECT_GE(announce_order.size(), STOP_AFTER);
    // One connection settles each operation before announcing the next, so exactly 3 are
    // announced. With more, some are already under way when the third settles: up to 7 with two
    // connections and 11 with four.
    EXPECT_LE(announce_order.size(), connections == 1 ? STOP_AFTER : STOP_AFTER + 2 * connections);
    for (std::size_t i = 0; i < announce_order.size(); ++i) EXPECT_EQ(announce_order[i], i);
    // Starts at the first operation that was not announced.
    for (std::size_t i = announce_order.size(); i < COUNT; ++i) EXPECT_FALSE(worked[i]) << i;
  }
}

}  // namespace
}  // namespace velto
