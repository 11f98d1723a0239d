/*
 * Checks when a watch loop runs whole passes and when local ones will do. The clock is an argument
 * of the schedule's methods, so the tests move time by adding to t0 and never sleep. Finished
 * passes are reported with whole_pass_ran, whole_pass_skipped, local_pass_ran or
 * local_pass_failed, and changes with saw; these calls build up the state that the questions about
 * due passes and the settled fingerprint read. The free functions for the pause and its wording
 * are tested first.
 */
#include "sync/engine/watch_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velto {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = WatchSchedule::Clock;

constexpr milliseconds INTERVAL{30000};

// The pause is the larger of the interval and four times the pass, which holds passes to a fifth
// of the time. At 7500 ms four times the pass is exactly 30000; one millisecond more gives 30004.
TEST(PauseAfterWholePass, IsTheIntervalUntilAPassTakesMoreThanAFifthOfTheTime) {
  struct Case {
    milliseconds took, want;
  };
  const Case cases[] = {
      {milliseconds(0), INTERVAL},
      {milliseconds(3600), INTERVAL},  // 100,000 files with whole-tree listings
      {milliseconds(7500), INTERVAL},  // a fifth of interval + pass, exactly
      {milliseconds(7501), milliseconds(30004)},
      {seconds(37), seconds(148)},   // a million files
      {seconds(168), seconds(672)},  // a million, folder by folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.took.count());
    EXPECT_EQ(pause_after_whole_pass(INTERVAL, c.took), c.want);
  }
}

TEST(SpanText, ReadsAsPeopleSayIt) {
  struct Case {
    milliseconds span;
    std::string want;
  };
  // Below a second the text is in milliseconds; above it fractions are dropped, so 37400 ms reads
  // "37s". Parts that are zero are left out: 120 s is "2m", not "2m 0s".
  const Case cases[] = {
      {milliseconds(850), "850ms"}, {seconds(30), "30s"},     {milliseconds(37400), "37s"},
      {seconds(120), "2m"},         {seconds(148), "2m 28s"}, {hours(1), "1h"},
      {seconds(3900), "1h 5m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(span_text(c.span), c.want);
  }
}

TEST(StretchedPauseLine, SaysHowLongThePassTookAndWhenTheNextStarts) {
  EXPECT_EQ(stretched_pause_line(INTERVAL, seconds(37), seconds(148)),
            "A whole pass took 37s, more than a fifth of the time at the 30s interval; the next "
            "one starts in 2m 28s");
}

// Builds changes whose paths are known: the final false is the `unknown` flag.
LocalChanges changed(std::vector<std::string> paths, std::vector<std::string> trees = {}) {
  return LocalChanges{std::move(paths), std::move(trees), false};
}

TEST(WatchSchedule, BeginsWithAWholePassThenLeavesLocalChangesToLocalPasses) {
  WatchSchedule schedule(INTERVAL);
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(schedule.whole_pass_due(t0));
  EXPECT_EQ(schedule.whole_pass_ran(t0, t0 + seconds(1)), INTERVAL);
  // The pause counts from the end of the pass, not its start: 1 s + 30 s puts the next one at t0 +
  // 31 s.
  EXPECT_EQ(schedule.next_whole_pass(), t0 + seconds(1) + INTERVAL);
  EXPECT_FALSE(schedule.pass_wanted());

  schedule.saw(changed({"docs/a.txt", "b.txt"}));
  schedule.saw(changed({"b.txt", "new"}, {"new"}));
  EXPECT_TRUE(schedule.pass_wanted());
  EXPECT_FALSE(schedule.whole_pass_due(t0 + seconds(5)));
  // The two batches are merged, sorted and freed of the repeated b.txt.
  EXPECT_EQ(schedule.waiting().paths, (std::vector<std::string>{"b.txt", "docs/a.txt", "new"}));
  EXPECT_EQ(schedule.waiting().trees, std::vector<std::string>{"new"});
  schedule.local_pass_ran(true, false);
  EXPECT_FALSE(schedule.pass_wanted());
  // The local pass cleared the waiting changes but did not put off the whole pass.
  EXPECT_TRUE(schedule.whole_pass_due(t0 + seconds(1) + INTERVAL));
}

TEST(WatchSchedule, WantsAWholePassAtOnceForWhatOnlyOneCanTell) {
  struct Case {
    const char* what;
    void (*event)(WatchSchedule&);
  };
  const Case cases[] = {
      {"changes that cannot be told",
       [](WatchSchedule& s) {
         s.saw(LocalChanges{{}, {}, true});
       }},
      {"notices lost", [](WatchSchedule& s) { s.whole_pass_wanted(); }},
      {"a local pass that met a refusal", [](WatchSchedule& s) { s.local_pass_ran(true, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatchSchedule schedule(INTERVAL);
    const Clock::time_point t0 = Clock::now();
    // The fingerprint 7 is set first, so that its absence below is the work of the event. By the
    // clock alone the next whole pass would be due at t0 + 31 s, well after the t0 + 2 s asked
    // about.
    schedule.whole_pass_ran(t0, t0 + seconds(1), 7);
    c.event(schedule);
    EXPECT_TRUE(schedule.pass_wanted());
    EXPECT_TRUE(schedule.whole_pass_due(t0 + seconds(2)));
    EXPECT_EQ(schedule.settled_fingerprint(t0 + seconds(2)), std::nullopt);
  }
}

TEST(WatchSchedule, KnowsTheTreeAWholePassFoundNothingInWhileNothingChangesHere) {
  WatchSchedule schedule(INTERVAL);
  const Clock::time_point t0 = Clock::now();
  schedule.whole_pass_ran(t0, t0 + seconds(1), 42);
  EXPECT_EQ(schedule.settled_fingerprint(t0 + seconds(31)), 42u);
  // Skipped passes keep it, and are spaced like whole passes.
  const Clock::time_point t1 = t0 + seconds(31);
  // Four times the 10 s it took gives 40 s, counted from the end of the skipped pass.
  EXPECT_EQ(schedule.whole_pass_skipped(t1, t1 + seconds(10)), seconds(40));
  EXPECT_EQ(schedule.next_whole_pass(), t1 + seconds(50));
  EXPECT_EQ(schedule.settled_fingerprint(t1 + seconds(50)), 42u);
  // At least every hour a whole pass scans everything all the same.
  EXPECT_EQ(schedule.settled_fingerprint(t0 + LONGEST_WITHOUT_WHOLE_PASS), std::nullopt);

  // A local pass that changed something, changes waiting, a pass that found work, or one that
  // failed: the next whole pass runs.
  schedule.saw(changed({"a.txt"}));
  EXPECT_EQ(schedule.settled_fingerprint(t1 + seconds(50)), std::nullopt);
  // The first argument tells whether the local pass changed anything. With false the fingerprint
  // comes back once nothing is waiting; with true, below, it is forgotten.
  schedule.local_pass_ran(false, false);
  EXPECT_EQ(schedule.settled_fingerprint(t1 + seconds(50)), 42u);
  schedule.saw(changed({"a.txt"}));
  schedule.local_pass_ran(true, false);
  EXPECT_EQ(schedule.settled_fingerprint(t1 + seconds(50)), std::nullopt);
  schedule.whole_pass_ran(t1, t1 + seconds(1), 43);
  // A pass that hands over no fingerprint must also wipe the 43 stored just before.
  schedule.whole_pass_ran(t1, t1 + seconds(1), std::nullopt);
  EXPECT_EQ(schedule.settled_fingerprint(t1 + seconds(50)), std::nullopt);
  schedule.whole_pass_ran(t1, t1 + seconds(1), 44);
  schedule.saw(changed({"b.txt"}));
  schedule.local_pass_failed(t1 + seconds(2));
  EXPECT_EQ(schedule.settled_fingerprint(t1 + seconds(50)), std::nullopt);
}

TEST(WatchSchedule, AFailedLocalPassLeavesItsChangesToAWholePassWithinAnInterval) {
  WatchSchedule schedule(INTERVAL);
  const Clock::time_point t0 = Clock::now();
  schedule.whole_pass_ran(t0, t0 + seconds(37));  // stretched to 148 s
  schedule.saw(changed({"a.txt"}));
  schedule.local_pass_failed(t0 + seconds(40));
  EXPECT_FALSE(schedule.pass_wanted());
  // The stretched pause would have ended at t0 + 185 s. The failure pulls the whole pass forward
  // to 40 + 30 = 70 s, and the changes no longer ask for a pass of their own.
  EXPECT_EQ(schedule.next_whole_pass(), t0 + seconds(40) + INTERVAL);
}

TEST(WatchSchedule, TooManyChangesWaitingCallForAWholePass) {
  WatchSchedule schedule(INTERVAL);
  const Clock::time_point t0 = Clock::now();
  schedule.whole_pass_ran(t0, t0 + seconds(1));
  std::vector<std::string> many;
  // The `<=` makes one path more than the limit, the smallest number that must give up the list.
  for (std::size_t i = 0; i <= MAX_LISTED_CHANGES; ++i) many.push_back("f" + std::to_string(i));
  schedule.saw(changed(many));
  EXPECT_TRUE(schedule.waiting().unknown);
  EXPECT_TRUE(schedule.whole_pass_due(t0 + seconds(2)));
}

}  // namespace
}  // namespace velto
