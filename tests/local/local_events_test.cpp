/*
 * Makes real changes in a temporary tree and checks what the inotify watcher says about them. A
 * test builds its tree first, starts the watcher with watch(), makes a change and then asks with
 * changed() or failure(). One question takes everything queued so far, so a second one right after
 * it must find nothing, and a change left unread would spoil the next check. take_changes() hands
 * over the paths gathered by those questions. Once watching has failed, through the watch limit or
 * a full queue, the same failure is given again.
 */
#include "sync/local/local_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sync/core/files.h"
#include "sync/state/journal.h"
#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::TempDir;
using test::write_text;

// The kernel queues an event before the call that caused it returns, so what the tests did
// is there to be taken at once: a zero wait looks at exactly that.
constexpr milliseconds NOW{0};

const std::string LIMIT_REACHED = "inotify watch limit fs.inotify.max_user_watches reached";

// Sets an environment variable of this process while it lives.
class ScopedEnv {
 public:
  // Overwrites a value that is already set. The object must exist before the watcher starts, for
  // the limit to count while the first folders are added.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  // Unsets the variable and does not bring back an earlier value, so objects for the same name
  // must not be nested.
  ~ScopedEnv() { ::unsetenv(name_); }
  // A copy would unset the variable when it dies, while the first object still needs it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object. The string literals used here
  // do.
  const char* name_;
};

// Holds the temporary root, the local folder's path and the watcher. The members are destroyed in
// reverse order, so the watcher goes before the root folder does. The root lies one level above
// the local folder to leave room for things outside the watched tree.
class LocalEventsTest : public ::testing::Test {
 protected:
  // Watches the local folder and takes what setting up the tree left queued.
  void watch(std::vector<std::string> excludes = {}) {
    // Works even when the local folder does not exist yet, which some tests rely on.
    Result<LocalEvents> started = LocalEvents::start(local_, std::move(excludes));
    ASSERT_TRUE(started) << started.error().message;
    // Calling watch() again replaces the earlier watcher, as the test with two rounds does.
    events_.emplace(std::move(*started));
  }
  // True when a change was reported; a failure fails the test.
  bool changed(milliseconds wait = NOW) {
    // A failed result is not a "no change": it fails the test here and comes back as false.
    Result<bool> news = events_->changed_within(wait);
    EXPECT_TRUE(news) << news.error().message;
    return news && *news;
  }
  std::string failure(milliseconds wait = NOW) {
    Result<bool> news = events_->changed_within(wait);
    EXPECT_FALSE(news);
    // Returns an empty string when there was no failure, so the comparison in the caller fails too
    // instead of reading an error that is not there.
    return news ? std::string() : news.error().message;
  }

  TempDir root_;
  // Only a path; the fixture does not make the folder. Each test creates it, directly or by
  // writing a file below it, or leaves it missing on purpose.
  fs::path local_ = root_ / "local";
  std::optional<LocalEvents> events_;
};

TEST_F(LocalEventsTest, ReportsAWrittenFileOnce) {
  fs::create_directories(local_ / "docs");
  watch();
  EXPECT_FALSE(changed());
  write_text(local_ / "docs" / "a.txt", "a");
  EXPECT_TRUE(changed());
  // Making, writing and closing one file queues several events, and the first question must have
  // taken them all.
  EXPECT_FALSE(changed());
}

TEST_F(LocalEventsTest, EveryKindOfChangeIsNews) {
  write_text(local_ / "docs" / "old.txt", "old");
  write_text(local_ / "edit.txt", "edit");
  write_text(local_ / "gone.txt", "gone");
  fs::create_directories(local_ / "empty");
  watch();
  struct Case {
    const char* what;
    void (*change)(const fs::path& local);
  };
  // The rows share one tree and one watcher, and each uses up its own file or folder. The
  // captureless lambdas convert to plain function pointers, so they get the local folder as an
  // argument.
  const Case cases[] = {
      {"append", [](const fs::path& l) { std::ofstream(l / "edit.txt", std::ios::app) << "+"; }},
      {"remove a file", [](const fs::path& l) { fs::remove(l / "gone.txt"); }},
      {"rename a file",
       [](const fs::path& l) { fs::rename(l / "docs/old.txt", l / "docs/new.txt"); }},
      {"change a time",
       [](const fs::path& l) {
         // Changes only the file's times and not its content, which must be noticed as well.
         fs::last_write_time(l / "edit.txt",
                             fs::file_time_type::clock::now() - std::chrono::hours(1));
       }},
      {"remove a folder", [](const fs::path& l) { fs::remove(l / "empty"); }},
      {"make a link", [](const fs::path& l) { fs::create_symlink("docs", l / "link"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(local_);
    EXPECT_TRUE(changed());
    EXPECT_FALSE(changed());
  }
}

TEST_F(LocalEventsTest, TheChangedPathsAreKeptUntilTakenWithTheFoldersThatAppeared) {
  write_text(local_ / "docs" / "old.txt", "old");
  write_text(local_ / "gone.txt", "gone");
  fs::create_directories(local_ / "away");
  watch();
  write_text(local_ / "docs" / "a.txt", "a");
  fs::rename(local_ / "docs" / "old.txt", local_ / "docs" / "new.txt");
  fs::remove(local_ / "gone.txt");
  fs::create_directories(local_ / "made");
  fs::rename(local_ / "away", local_ / "back");
  write_text(local_ / STATE_DIR / "journal.json", "{}");  // never news
  EXPECT_TRUE(changed());
  LocalChanges taken = events_->take_changes();
  std::sort(taken.paths.begin(), taken.paths.end());
  std::sort(taken.trees.begin(), taken.trees.end());
  // Both names of a rename are listed, since the old one is gone and the new one is there. "docs"
  // itself is missing from the list, because only things inside it changed.
  EXPECT_EQ(taken.paths, (std::vector<std::string>{"away", "back", "docs/a.txt", "docs/new.txt",
                                                   "docs/old.txt", "gone.txt", "made"}));
  // Folders that appeared, whether made or renamed, are listed again here, as what they hold may
  // raise no events of its own. "away" is only a path that went.
  EXPECT_EQ(taken.trees, (std::vector<std::string>{"back", "made"}));
  EXPECT_FALSE(taken.unknown);
  // Taken once.
  taken = events_->take_changes();
  EXPECT_TRUE(taken.paths.empty());
  EXPECT_TRUE(taken.trees.empty());
}

TEST_F(LocalEventsTest, MoreChangesThanAreKeptOrTheFolderItselfGoingAreUnknown) {
  write_text(local_ / "f0", "");
  // f0 to f(MAX_LISTED_CHANGES) are one more distinct names than the limit, so the list must
  // overflow. With a limit of 3, three renames would give the four names f0, f1, f2 and f3.
  watch();
  // One file renamed on and on: each name is a path that changed.
  for (std::size_t i = 1; i <= MAX_LISTED_CHANGES; ++i) {
    const std::string from = (local_ / ("f" + std::to_string(i - 1))).string();
    const std::string to = (local_ / ("f" + std::to_string(i))).string();
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
    // Each rename queues an event for the old name and one for the new, so 4000 renames mean at
    // least 8000 events. Reading now and then makes the list overflow and not the kernel's queue,
    // which would be a failure and a different test.
    if (i % 4000 == 0) static_cast<void>(changed());  // before the kernel's queue fills
  }
  static_cast<void>(changed());
  LocalChanges taken = events_->take_changes();
  EXPECT_TRUE(taken.unknown);
  EXPECT_TRUE(taken.paths.empty());
  // Taking the changes also resets the unknown mark, so one overflow does not spoil later rounds.
  EXPECT_FALSE(events_->take_changes().unknown);

  fs::rename(local_, root_ / "moved");
  EXPECT_TRUE(changed());
  EXPECT_TRUE(events_->take_changes().unknown);
}

TEST_F(LocalEventsTest, ARenameIsNewsUnlessBothNamesAreExcluded) {
  write_text(local_ / "a.txt", "a");
  write_text(local_ / "draft.tmp", "d");
  write_text(local_ / "scratch.tmp", "s");
  write_text(local_ / "d" / "x.txt", "x");
  watch({"*.tmp"});
  struct Case {
    const char* from;
    const char* to;
    bool news;
  };
  // The rows build on each other and cannot be reordered: "e/A.txt" exists only after "a.txt"
  // became "A.txt", moved into "d", and "d" became "e".
  const Case cases[] = {
      {"a.txt", "A.txt", true},          // another letter case
      {"A.txt", "d/A.txt", true},        // into another folder
      {"d", "e", true},                  // a folder, with what it holds
      {"e/A.txt", "e/A.tmp", true},      // out of sight: its old name left
      {"draft.tmp", "draft.txt", true},  // into sight, as an editor saves
      {"scratch.tmp", "scratch2.tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " → " + c.to);
    fs::rename(local_ / c.from, local_ / c.to);
    EXPECT_EQ(changed(), c.news);
    EXPECT_FALSE(changed());
  }
  // The renamed folder is watched under its new name.
  write_text(local_ / "e" / "y.txt", "y");
  EXPECT_TRUE(changed());
}

TEST_F(LocalEventsTest, FoldersMadeLaterAreWatchedAtEveryDepth) {
  fs::create_directories(local_);
  watch();
  // All three levels exist before the watcher reads its first event, so the inner folders raised
  // none that it could see. It has to look inside "new" and add watches for what it finds there.
  fs::create_directories(local_ / "new" / "one" / "two");
  EXPECT_TRUE(changed());
  EXPECT_FALSE(changed());
  for (const char* rel : {"new/x.txt", "new/one/x.txt", "new/one/two/x.txt"}) {
    SCOPED_TRACE(rel);
    write_text(local_ / rel, "x");
    EXPECT_TRUE(changed());
  }
}

TEST_F(LocalEventsTest, AFolderMovedWithinTheTreeIsWatchedUnderItsNewName) {
  write_text(local_ / "a" / "inner" / "x.txt", "x");
  fs::create_directories(local_ / "b");
  watch();
  fs::rename(local_ / "a", local_ / "b" / "a");
  EXPECT_TRUE(changed());
  // Writes two levels below the moved folder, so a watcher that updated only the folder named in
  // the rename would show it here.
  write_text(local_ / "b" / "a" / "inner" / "y.txt", "y");
  EXPECT_TRUE(changed());
}

TEST_F(LocalEventsTest, AFolderMovedOutOfTheTreeIsNoLongerWatched) {
  write_text(local_ / "a" / "inner" / "x.txt", "x");
  watch();
  fs::rename(local_ / "a", root_ / "outside");
  EXPECT_TRUE(changed());
  // An inotify watch stays with the folder itself wherever it is moved. The watches on "outside"
  // and on its "inner" must therefore both be dropped, or these writes would still count as news.
  write_text(root_ / "outside" / "inner" / "y.txt", "y");
  write_text(root_ / "outside" / "y.txt", "y");
  EXPECT_FALSE(changed());
}

TEST_F(LocalEventsTest, LinksAreNotFollowed) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directories(local_);
  fs::create_directory_symlink(root_ / "elsewhere", local_ / "link");
  watch();
  write_text(root_ / "elsewhere" / "x.txt", "x");
  EXPECT_FALSE(changed());
}

TEST_F(LocalEventsTest, TheStateFolderSkippedNamesAndExcludedPathsAreNotNews) {
  fs::create_directories(local_ / STATE_DIR);
  fs::create_directories(local_ / "cache" / "deep");
  fs::create_directories(local_ / "build");
  watch({"*.tmp", "cache", "build/*"});
  struct Case {
    const char* rel;
    bool folder;
  };
  // "build/out" has to come before "build/out/x.o", so that the folder is made, and passed over,
  // before something is written in it.
  const Case cases[] = {
      {".velto-sync/journal.json", false},
      {".velto-sync/new-folder/x.part", false},
      {"docs-later/.velto-sync/x", false},  // skipped at every depth, as by the scan
      {".DS_Store", false},
      {"Thumbs.db", false},
      {"a.tmp", false},
      {"cache/x.txt", false},
      {"cache/deep/x.txt", false},
      {"later/cache/x.txt", false},
      {"build/out", true},
      {"build/out/x.o", false},
  };
  fs::create_directories(local_ / "docs-later");
  fs::create_directories(local_ / "later");
  // The two new folders are news themselves. Taking that now keeps it out of the first row's
  // check.
  ASSERT_TRUE(changed());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    if (c.folder) {
      fs::create_directories(local_ / c.rel);
    } else {
      write_text(local_ / c.rel, "ignored");
    }
    EXPECT_FALSE(changed());
  }
  // Shows that the silence above came from the excludes: "later" is still watched although "cache"
  // inside it is not.
  write_text(local_ / "later" / "kept.txt", "kept");
  EXPECT_TRUE(changed());
}

TEST_F(LocalEventsTest, ALocalFolderMadeLaterIsWatchedOnceItExists) {
  watch();
  EXPECT_FALSE(changed());
  fs::create_directories(local_);
  // The folder's own appearance is the news here, and taking it is also what puts the watch on the
  // new folder for the write below.
  EXPECT_TRUE(changed());
  write_text(local_ / "x.txt", "x");
  EXPECT_TRUE(changed());
}

TEST_F(LocalEventsTest, ALocalFolderThatGoesIsNoLongerWatchedButItsSuccessorIs) {
  struct Case {
    const char* what;
    bool moved;  // else removed
  };
  for (const Case c : {Case{"removed", false}, Case{"moved away", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "moved");
    write_text(local_ / "sub" / "x.txt", "x");
    // Each round starts its own watcher on a tree that is already there, so nothing from the round
    // before counts.
    watch();
    if (c.moved) {
      fs::rename(local_, root_ / "moved");
    } else {
      fs::remove_all(local_);
    }
    EXPECT_TRUE(changed());
    // What moved along is watched no more.
    if (c.moved) {
      write_text(root_ / "moved" / "y.txt", "y");
      write_text(root_ / "moved" / "sub" / "y.txt", "y");
    }
    EXPECT_FALSE(changed());
    // The successor arrives with a subfolder, and the write into "sub" below shows that the whole
    // new tree is watched, not just its top.
    fs::create_directories(local_ / "sub");
    EXPECT_TRUE(changed());
    write_text(local_ / "sub" / "z.txt", "z");
    EXPECT_TRUE(changed());
    fs::remove_all(local_);
  }
}

TEST_F(LocalEventsTest, ReachingTheWatchLimitAtTheStartFails) {
  fs::create_directories(local_ / "a");
  fs::create_directories(local_ / "b");
  // The local folder and "a" or "b" use up the two watches, so the third folder is one too many.
  const ScopedEnv limit("VELTO_TEST_INOTIFY_LIMIT", "2");
  Result<LocalEvents> started = LocalEvents::start(local_, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, LIMIT_REACHED);
}

TEST_F(LocalEventsTest, ReachingTheWatchLimitOnANewFolderStopsWatching) {
  fs::create_directories(local_ / "a");
  const ScopedEnv limit("VELTO_TEST_INOTIFY_LIMIT", "2");
  // Starts without trouble, as the local folder and "a" need exactly the two watches allowed. "b"
  // then asks for a third.
  watch();
  write_text(local_ / "a" / "x.txt", "x");
  EXPECT_TRUE(changed());
  fs::create_directories(local_ / "b");
  EXPECT_EQ(failure(), LIMIT_REACHED);
  write_text(local_ / "a" / "y.txt", "y");
  // The write was in "a", which had a watch before the limit was hit. Even so no news may come
  // from it, since a watcher that misses part of the tree must not look as if it still worked.
  EXPECT_EQ(failure(), LIMIT_REACHED);
}

TEST_F(LocalEventsTest, AnOverflowingQueueStopsWatching) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  std::size_t queue_limit = 0;
  ASSERT_TRUE(limit_file >> queue_limit);
  // Filling a very large queue would need too many files, so the test is skipped there.
  if (queue_limit > 200000) GTEST_SKIP() << "the kernel queues " << queue_limit << " events";
  fs::create_directories(local_);
  watch();
  // Each new file queues at least two events: made, and closed after writing.
  for (std::size_t i = 0; i <= queue_limit / 2; ++i) {
    std::ofstream(local_ / ("f" + std::to_string(i)));
  }
  // Nothing was read during the loop, so the queue could only grow. With a limit of 16384 the loop
  // makes 8193 files and at least 16386 events, which is more than fits.
  EXPECT_EQ(failure(), "inotify event queue overflowed");
  EXPECT_EQ(failure(), "inotify event queue overflowed");
}

}  // namespace
}  // namespace velto
