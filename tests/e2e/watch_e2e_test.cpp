// Watching the local folder as a user meets it: the built binary against Apache, with an
// interval far longer than the tests, so that only a noticed change can start a pass.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sync/state/config.h"
#include "sync/state/journal.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using test::count_of;
using test::present;
using test::read_text;
using test::RunningBinary;
using test::RunOptions;
using test::RunResult;
using test::write_text;

const std::string SCANNING = "• Scanning…\n";
// How a local pass over the paths the watch saw change begins.
const std::string LOCAL_PASS = "• Local pass over ";
const std::string DONE = "✓ Done";
const std::string UP_TO_DATE =
    "• Scanning…\n• Up to date\n• Idle\n✓ Done — ↑0 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n";
const std::string LIMIT_LINE =
    "• Local changes are not watched (inotify watch limit fs.inotify.max_user_watches "
    "reached); passes run every 1s\n";
// Far beyond any wait below: a pass that comes sooner was started by a noticed change.
constexpr std::uint64_t LONG_INTERVAL_MS = 600000;
// Generous next to the 5 s a change may take, and far below the interval.
constexpr seconds SOON(20);
// How long a pass that is not wanted is looked out for.
constexpr seconds A_WHILE(3);

class WatchE2eTest : public test::DavSuite {
 protected:
  void SetUp() override {
    DavSuite::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(local_dir());
    configure({});
  }

  void configure(std::vector<std::string> excludes, std::uint64_t interval_ms = LONG_INTERVAL_MS) {
    SyncConfig config = server_->config_for(local_dir());
    config.intervalMs = interval_ms;
    config.excludes = std::move(excludes);
    ASSERT_OK(save_config(test::default_config(home_.path()), config));
  }
  RunOptions options() const { return test::isolated_options(home_.path()); }
  std::string banner(const std::string& every) const {
    return "• Watching " + local_dir().string() + " ⇄ " + server_->server_url() + " every " +
           every + " (Ctrl-C to stop)\n";
  }
  fs::path local_dir() const { return home_ / "sync" / "here"; }
  fs::path local(std::string_view rel) const { return local_dir() / rel; }
  bool on_server(std::string_view rel, std::string_view content) const {
    const fs::path path = server_->data_path(rel);
    return present(path) && read_text(path) == content;
  }
  // Every pass that started, whole or local, has printed its summary.
  static bool settled(const RunningBinary& watch) {
    return count_of(watch.output(), SCANNING) + count_of(watch.output(), LOCAL_PASS) ==
           count_of(watch.output(), DONE);
  }

  test::TempDir home_;
};

TEST_F(WatchE2eTest, AFileWrittenLocallyIsSentWithoutWaitingForTheInterval) {
  RunningBinary watch({"watch"}, options());
  ASSERT_TRUE(watch.wait_for_output(DONE, 1, seconds(60)));
  write_text(local("notes.txt"), "notes");
  EXPECT_TRUE(watch.wait_until([&] { return on_server("notes.txt", "notes"); }, SOON));
  EXPECT_TRUE(watch.wait_for_output(DONE, 2, SOON));
  const RunResult r = watch.stop();
  // The banner, the first whole pass, and a local pass over the one path that changed.
  EXPECT_EQ(r.out, banner("600s") + UP_TO_DATE +
                       "• Local pass over 1 changed path(s)\n"
                       "• Applying 1 change(s)…\n"
                       "  upload       notes.txt\n"
                       "• Idle\n"
                       "✓ Done — ↑1 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(WatchE2eTest, ARenameIsCarriedAsAMoveWithoutWaitingForTheInterval) {
  write_text(local("notes.txt"), "notes");
  RunningBinary watch({"watch"}, options());
  ASSERT_TRUE(watch.wait_until([&] { return on_server("notes.txt", "notes"); }, seconds(60)));
  ASSERT_TRUE(watch.wait_for_output(DONE, 1, SOON));
  fs::rename(local("notes.txt"), local("renamed.txt"));
  EXPECT_TRUE(watch.wait_until(
      [&] {
        return on_server("renamed.txt", "notes") && !present(server_->data_path("notes.txt"));
      },
      SOON));
  EXPECT_TRUE(watch.wait_for_output(DONE, 2, SOON));
  const RunResult r = watch.stop();
  EXPECT_NE(r.out.find("  moveRemote   notes.txt → renamed.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(WatchE2eTest, ABurstOfFilesIsSentInOneOrTwoPassesAndWakesNoMore) {
  RunningBinary watch({"watch"}, options());
  ASSERT_TRUE(watch.wait_for_output(DONE, 1, seconds(60)));
  constexpr int FILES = 200;
  // Written over about two seconds, as a program saving a batch would.
  for (int i = 0; i < FILES; ++i) {
    write_text(local("burst/f" + std::to_string(i) + ".txt"), std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(watch.wait_until(
      [&] {
        for (int i = 0; i < FILES; ++i) {
          if (!on_server("burst/f" + std::to_string(i) + ".txt", std::to_string(i))) return false;
        }
        return settled(watch);
      },
      seconds(60)));
  const std::size_t passes = count_of(watch.output(), DONE);
  EXPECT_GE(passes, 2u) << watch.output();
  EXPECT_LE(passes, 3u) << watch.output();
  EXPECT_EQ(count_of(watch.output(), SCANNING), 1u) << watch.output();
  // Uploads write nothing locally, so the pass that sent them wakes no other.
  EXPECT_FALSE(watch.wait_for_output(DONE, static_cast<int>(passes) + 1, A_WHILE))
      << watch.output();
  EXPECT_EQ(watch.stop().err, "");
}

TEST_F(WatchE2eTest, ChangesThatKeepComingAreSentBeforeTheyStop) {
  RunningBinary watch({"watch"}, options());
  ASSERT_TRUE(watch.wait_for_output(DONE, 1, seconds(60)));
  // A file every 200 ms never leaves the folder quiet; the first must go all the same.
  int written = 0;
  const bool sent = watch.wait_until(
      [&] {
        write_text(local("log/" + std::to_string(written++) + ".txt"), "line");
        return on_server("log/0.txt", "line");
      },
      SOON);
  EXPECT_TRUE(sent) << written << " files written\n" << watch.output();
  EXPECT_EQ(watch.stop().err, "");
}

TEST_F(WatchE2eTest, FoldersMadeAfterTheStartAreWatched) {
  RunningBinary watch({"watch"}, options());
  ASSERT_TRUE(watch.wait_for_output(DONE, 1, seconds(60)));
  // Written at once, before the new folders can be watched: the new folder itself is news.
  fs::create_directories(local("new/one/two"));
  write_text(local("new/a.txt"), "a");
  write_text(local("new/one/two/b.txt"), "b");
  EXPECT_TRUE(watch.wait_until(
      [&] { return on_server("new/a.txt", "a") && on_server("new/one/two/b.txt", "b"); }, SOON));
  ASSERT_TRUE(watch.wait_until([&] { return settled(watch); }, SOON));
  // Now only a watch on the deepest folder can tell of this file before the interval.
  write_text(local("new/one/two/c.txt"), "c");
  EXPECT_TRUE(watch.wait_until([&] { return on_server("new/one/two/c.txt", "c"); }, SOON));
  EXPECT_EQ(watch.stop().err, "");
}

TEST_F(WatchE2eTest, TheStateFolderAndExcludedPathsWakeNoPass) {
  configure({"*.tmp", "cache"});
  fs::create_directories(local("cache"));
  fs::create_directories(local("docs"));
  RunningBinary watch({"watch"}, options());
  ASSERT_TRUE(watch.wait_for_output(DONE, 1, seconds(60)));
  write_text(local("a.tmp"), "tmp");
  write_text(local("docs/b.tmp"), "tmp");
  write_text(local("cache/x.txt"), "cached");
  write_text(local("docs/cache/y.txt"), "cached");
  write_text(local(std::string(STATE_DIR) + "/extra.json"), "{}");
  EXPECT_FALSE(watch.wait_for_output(DONE, 2, A_WHILE)) << watch.output();
  // The same watch still sends what is not excluded.
  write_text(local("docs/kept.txt"), "kept");
  EXPECT_TRUE(watch.wait_until([&] { return on_server("docs/kept.txt", "kept"); }, SOON));
  EXPECT_FALSE(present(server_->data_path("a.tmp")));
  EXPECT_FALSE(present(server_->data_path("cache")));
  EXPECT_FALSE(present(server_->data_path("docs/cache")));
  EXPECT_EQ(watch.stop().err, "");
}

TEST_F(WatchE2eTest, OwnDownloadsWakeNoFollowUpPass) {
  server_->put_file("in/a.txt", "a");
  server_->put_file("b.txt", "b");
  RunningBinary watch({"watch"}, options());
  ASSERT_TRUE(watch.wait_for_output(DONE, 1, seconds(60)));
  EXPECT_FALSE(watch.wait_for_output(DONE, 2, A_WHILE + seconds(2))) << watch.output();
  const RunResult r = watch.stop();
  EXPECT_EQ(r.out, banner("600s") +
                       "• Scanning…\n"
                       "• Applying 3 change(s)…\n"
                       "  mkdirLocal   in\n"
                       "  download     b.txt\n"
                       "  download     in/a.txt\n"
                       "• Idle\n"
                       "✓ Done — ↑0 ↓2 +dir(1/0) −local 0 −remote 0 conflicts 0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_text(local("in/a.txt")), "a");
}

// The watch ends as soon as only the interval would start another pass, so the passes it ran
// for what it saw are counted exactly.
TEST_F(WatchE2eTest, APassWritingLocallyStartsNoOtherPassAndAUserChangeMeanwhileDoes) {
  test::FaultProxy proxy(server_->port());
  SyncConfig config = server_->config_for(local_dir());
  config.intervalMs = LONG_INTERVAL_MS;
  config.serverUrl = proxy.url();
  ASSERT_OK(save_config(test::default_config(home_.path()), config));
  RunOptions until_idle = options();
  until_idle.env["VELTO_TEST_WATCH_UNTIL_IDLE"] = "1";
  struct Case {
    const char* name;
    std::function<void()> before;  // what the watch then finds to do
    bool user_edits;               // a file is saved here while the pass runs
    std::size_t passes;
  };
  const std::vector<Case> cases = {
      {"five downloads",
       [&] {
         for (int i = 1; i <= 5; ++i) server_->put_file("in/" + std::to_string(i) + ".txt", "x");
       },
       false, 1},
      {"a deletion from the server, into the trash",
       [&] {
         ASSERT_EQ(test::run_binary({"run"}, options()).status, 0);
         server_->remove_path("in/1.txt");
       },
       false, 1},
      {"a conflict: a rename, an upload and a download",
       [&] {
         ASSERT_EQ(test::run_binary({"run"}, options()).status, 0);
         write_text(local("in/1.txt"), "mine");
         server_->put_file("in/1.txt", "theirs, changed there");
       },
       false, 1},
      {"five downloads, and a file saved here meanwhile",
       [&] {
         for (int i = 1; i <= 5; ++i) server_->put_file("in/" + std::to_string(i) + ".txt", "x");
       },
       true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear();
    fs::remove_all(local_dir());
    fs::create_directories(local_dir());
    c.before();
    if (HasFatalFailure()) return;
    proxy.set_rule([&](const test::ProxiedRequest& request) {
      if (c.user_edits && request.method == "GET" && request.target.ends_with("/3.txt")) {
        write_text(local("saved meanwhile.txt"), "mine");
      }
      return test::Fault{};
    });
    const RunResult r = test::run_binary({"watch"}, until_idle);
    proxy.set_rule(nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The first pass is whole; what was saved here meanwhile goes in a local pass.
    EXPECT_EQ(count_of(r.out, SCANNING), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, DONE), c.passes) << r.out;
    if (c.user_edits) {
      EXPECT_TRUE(
          r.out.ends_with("  upload       saved meanwhile.txt\n• Idle\n"
                          "✓ Done — ↑1 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n"))
          << r.out;
    }
  }
}

TEST_F(WatchE2eTest, AnExhaustedWatchLimitFallsBackToTheIntervalWithOneLine) {
  struct Case {
    const char* what;
    const char* limit;  // watches allowed
  };
  const Case cases[] = {
      {"at the start", "1"},            // the local folder has one folder below it
      {"on a folder made later", "2"},  // the local folder and its one folder
  };
  configure({}, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->clear();
    fs::remove_all(local_dir());
    fs::create_directories(local("old"));
    RunOptions options = this->options();
    options.env["VELTO_TEST_INOTIFY_LIMIT"] = c.limit;
    RunningBinary watch({"watch"}, options);
    ASSERT_TRUE(watch.wait_for_output(DONE, 1, seconds(60)));
    write_text(local(std::string("new-") + c.limit + "/x.txt"), c.limit);
    EXPECT_TRUE(watch.wait_until(
        [&] { return on_server(std::string("new-") + c.limit + "/x.txt", c.limit); }, SOON));
    // Passes go on at the interval, and the line is not repeated.
    const int passes = static_cast<int>(count_of(watch.output(), DONE));
    EXPECT_TRUE(watch.wait_for_output(DONE, passes + 2, SOON));
    const RunResult r = watch.stop();
    EXPECT_EQ(r.err, LIMIT_LINE);
    EXPECT_TRUE(r.out.starts_with(banner("1s") + "• Scanning…\n")) << r.out;
  }
}

}  // namespace
}  // namespace velto
