/*
 * Settles recorded conflicts through resolve_conflict and checks what is left on both sides. Most
 * tests first run a real pass that leaves a conflict: the server's version at the path, the local
 * one in a copy, and a record joining the two. A resolution finds the record by its path, changes
 * files according to the choice, and drops the record once it succeeds. When it fails the record
 * must survive, so that the user can choose again. The activity log, the journal and the trash are
 * checked as well, since later passes and recovery depend on them.
 */
#include "sync/engine/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/text.h"
#include "sync/local/trash.h"
#include "sync/state/activity.h"
#include "sync/state/conflicts.h"
#include "sync/state/folder_lock.h"
#include "sync/state/journal.h"
#include "tests/support/check.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// The nine are "local", "keeplocal" and "keep-local" with their remote and both counterparts. Case
// and surrounding blanks do not matter, so " Keep-Local\t" is read as "keep-local", but an
// underscore or a blank inside the word is not accepted in place of the hyphen.
TEST(ResolutionParse, AcceptsTheNineWordsOnly) {
  struct Case {
    std::string_view text;
    std::optional<Resolution::Value> want;
  };
  const Case cases[] = {
      {"local", Resolution::KeepLocal},
      {"keeplocal", Resolution::KeepLocal},
      {" Keep-Local\t", Resolution::KeepLocal},
      {"REMOTE", Resolution::KeepRemote},
      {"keepRemote", Resolution::KeepRemote},
      {"keep-remote", Resolution::KeepRemote},
      {"BOTH", Resolution::KeepBoth},
      {"keepboth", Resolution::KeepBoth},
      {"\u00a0keep-both\u2003", Resolution::KeepBoth},  // Unicode blanks around it
      {"keep", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"keep_local", std::nullopt},
      {"mine", std::nullopt},
      {"theirs", std::nullopt},
      {"keep local", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Resolution> got = Resolution::parse(c.text);
    // Stops the test on a mismatch, so that want surely holds a value when it is read below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->value, *c.want);
    }
  }
  EXPECT_EQ(Resolution{Resolution::KeepLocal}.activity_kind(), "resolveKeepLocal");
  EXPECT_EQ(Resolution{Resolution::KeepRemote}.activity_kind(), "resolveKeepRemote");
  EXPECT_EQ(Resolution{Resolution::KeepBoth}.activity_kind(), "resolveKeepBoth");
}

class ResolveTest : public EngineSuite {
 protected:
  // Leaves doc.txt in conflict: "theirs" at the path, "mine" in the copy on both sides.
  std::string make_conflict(std::string_view rel = "doc.txt") {
    // Both sides get a different file at the same path with no pass between, so there is no agreed
    // version to tell which one is newer.
    write_text(local(rel), "mine");
    server_->put_file(rel, "theirs");
    const SyncSummary s = pass();
    EXPECT_EQ(s.conflict_copies.size(), 1u);
    // EXPECT does not stop the helper, and ASSERT cannot be used in a function that returns a
    // value, so a missing copy yields an empty name instead of a read past the end.
    return s.conflict_copies.empty() ? std::string() : s.conflict_copies[0];
  }
  Result<void> resolve(std::string_view rel, Resolution::Value value) {
    return resolve_conflict(config(), rel, Resolution{value});
  }
};

// The copy's text has to replace "theirs" locally and on the server before the copy is dropped, as
// it is where "mine" survives.
TEST_F(ResolveTest, KeepLocalPutsTheLocalVersionOnBothSides) {
  const std::string copy = make_conflict();
  ASSERT_OK(resolve("doc.txt", Resolution::KeepLocal));
  EXPECT_EQ(read_text(local("doc.txt")), "mine");
  EXPECT_EQ(on_server("doc.txt"), "mine");
  EXPECT_FALSE(present(local(copy)));
  EXPECT_FALSE(server_has(copy));
  EXPECT_TRUE(load_conflicts(local_dir()).value.empty());
  const std::vector<ActivityEntry> log = load_activity(local_dir()).value;
  // Needed before back(), which is undefined on an empty vector.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().kind, "resolveKeepLocal");
  EXPECT_EQ(log.back().path, "doc.txt");
  // Without a journal entry the next pass would have no agreed version of doc.txt to compare with.
  EXPECT_TRUE(load_journal(local_dir()).value.contains("doc.txt"));
  expect_up_to_date();
}

TEST_F(ResolveTest, KeepRemoteDropsTheCopyOnBothSides) {
  const std::string copy = make_conflict();
  ASSERT_OK(resolve("doc.txt", Resolution::KeepRemote));
  EXPECT_EQ(read_text(local("doc.txt")), "theirs");
  EXPECT_FALSE(present(local(copy)));
  EXPECT_FALSE(server_has(copy));
  EXPECT_TRUE(load_conflicts(local_dir()).value.empty());
  EXPECT_EQ(load_activity(local_dir()).value.back().kind, "resolveKeepRemote");
  expect_up_to_date();
  // Repeating it finds no record any more.
  const Result<void> again = resolve("doc.txt", Resolution::KeepRemote);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, R"(no unresolved conflict for "doc.txt")");
}

// Nothing but the record and the log changes: both versions stay where the pass put them, as two
// ordinary files.
TEST_F(ResolveTest, KeepBothTouchesNoFile) {
  const std::string copy = make_conflict();
  ASSERT_OK(resolve("doc.txt", Resolution::KeepBoth));
  EXPECT_EQ(read_text(local("doc.txt")), "theirs");
  EXPECT_EQ(read_text(local(copy)), "mine");
  EXPECT_EQ(on_server(copy), "mine");
  EXPECT_TRUE(load_conflicts(local_dir()).value.empty());
  EXPECT_EQ(load_activity(local_dir()).value.back().kind, "resolveKeepBoth");
  expect_up_to_date();
}

TEST_F(ResolveTest, FailuresLeaveTheRecordInPlace) {
  const std::string copy = make_conflict();
  const std::vector<Conflict> before = load_conflicts(local_dir()).value;

  // "Doc.txt" shows that the lookup minds case, and the empty path that it is not taken as "any
  // record".
  for (const char* path : {"nope.txt", "Doc.txt", ""}) {
    SCOPED_TRACE(path);
    const Result<void> missing = resolve(path, Resolution::KeepBoth);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no unresolved conflict for " + quoted(path));
  }

  // KeepLocal now has no source to restore from, and must fail before it touches doc.txt or the
  // record.
  fs::remove(local(copy));
  const Result<void> no_copy = resolve("doc.txt", Resolution::KeepLocal);
  ASSERT_FALSE(no_copy);
  EXPECT_EQ(no_copy.error().message, local(copy).string() + ": No such file or directory");
  EXPECT_EQ(load_conflicts(local_dir()).value, before);
  EXPECT_EQ(read_text(local("doc.txt")), "theirs");

  // Dropping a copy that is gone locally (and then on the server) still succeeds.
  ASSERT_OK(resolve("doc.txt", Resolution::KeepRemote));
  // The local copy was already missing, so this proves that the server's copy is removed on its
  // own account.
  EXPECT_FALSE(server_has(copy));
  EXPECT_TRUE(load_conflicts(local_dir()).value.empty());
}

TEST_F(ResolveTest, IsRefusedWhileAPassHoldsTheFolder) {
  make_conflict();
  {
    // The lock is held until the end of this block; leaving the scope releases it, which is why
    // the same resolution succeeds afterwards.
    Result<FolderLock> pass_running = lock_folder(local_dir());
    ASSERT_TRUE(pass_running) << pass_running.error().message;
    const Result<void> refused = resolve("doc.txt", Resolution::KeepLocal);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "another velto-drive process is synchronising " +
                                           quoted(local_dir().string()) +
                                           "; try again once it has finished");
    EXPECT_EQ(load_conflicts(local_dir()).value.size(), 1u);
    EXPECT_EQ(on_server("doc.txt"), "theirs");
  }
  ASSERT_OK(resolve("doc.txt", Resolution::KeepLocal));
  EXPECT_EQ(on_server("doc.txt"), "mine");
}

TEST_F(ResolveTest, AFolderCopyCannotBeKeptButCanBeDropped) {
  // A local folder meets a server file of the same name, so the copy that the pass sets aside is a
  // whole folder.
  write_text(local("p/inner.txt"), "inner");
  server_->put_file("p", "server file");
  const SyncSummary s = pass();
  ASSERT_EQ(s.conflict_copies.size(), 1u);
  const std::string copy = s.conflict_copies[0];
  // Keeping the local version means putting the copy's content in place as a file, which a folder
  // cannot provide. The record stays, so KeepRemote can still drop the folder with what is in it.
  const Result<void> keep = resolve("p", Resolution::KeepLocal);
  ASSERT_FALSE(keep);
  EXPECT_EQ(keep.error().message, local(copy).string() + ": Is a directory");
  EXPECT_EQ(load_conflicts(local_dir()).value.size(), 1u);
  ASSERT_OK(resolve("p", Resolution::KeepRemote));
  EXPECT_FALSE(present(local(copy)));
  EXPECT_EQ(read_text(local("p")), "server file");
  EXPECT_TRUE(load_conflicts(local_dir()).value.empty());
  expect_up_to_date();
}

TEST_F(ResolveTest, RecordsNamingPathsOutsideTheFolderAreRefused) {
  make_conflict();
  // Stands for any file outside the synchronised folder; its text is read again after each case to
  // show that it was neither replaced nor deleted.
  write_text(root_ / "victim.txt", "precious");
  struct Case {
    Conflict record;
    Resolution::Value choice;
    std::string message;
  };
  // The first record would make KeepLocal write outside, the others would make KeepRemote delete
  // there. Joining an absolute path to the folder yields that absolute path, and joining an empty
  // one yields the folder itself, so both need refusing as well as "..".
  const Case cases[] = {
      {{"../victim.txt", "doc (copy).txt", 1},
       Resolution::KeepLocal,
       R"(local path "../victim.txt": the segment ".." would leave the local folder)"},
      {{"doc.txt", "../victim.txt", 1},
       Resolution::KeepRemote,
       R"(local path "../victim.txt": the segment ".." would leave the local folder)"},
      {{"doc.txt", (root_ / "victim.txt").string(), 1},
       Resolution::KeepRemote,
       R"(conflict record for "doc.txt": )" + quoted((root_ / "victim.txt").string()) +
           " is not a relative path inside the local folder"},
      {{"doc.txt", "", 1},
       Resolution::KeepRemote,
       R"(conflict record for "doc.txt": "" is not a relative path inside the local folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.path + " / " + c.record.conflictCopy);
    // Replaces the whole list, including the record make_conflict left, so each case sees just its
    // own.
    ASSERT_OK(save_conflicts(local_dir(), {c.record}));
    const Result<void> got = resolve(c.record.path, c.choice);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(read_text(root_ / "victim.txt"), "precious");
    EXPECT_EQ(load_conflicts(local_dir()).value, std::vector<Conflict>{c.record});
  }
  EXPECT_EQ(read_text(local("doc.txt")), "theirs");
}

TEST_F(ResolveTest, ResolvingDoesNotAbsorbAnUnrelatedEdit) {
  write_text(local("other.txt"), "other");
  make_conflict();
  // Made after the pass, so the journal still holds the old version. If resolving recorded the
  // current state of every file as agreed, the next pass would count 0 uploads instead of 1 and
  // the edit would stay local.
  write_text(local("other.txt"), "other, edited since");
  ASSERT_OK(resolve("doc.txt", Resolution::KeepBoth));
  const SyncSummary next = pass();
  EXPECT_EQ(next.uploads, 1u);
  EXPECT_EQ(next.conflicts, 0u);
  EXPECT_EQ(on_server("other.txt"), "other, edited since");
}

TEST_F(ResolveTest, KeepLocalRecreatesAMissingFolder) {
  make_conflict();
  // A hand-made record whose file lies in a folder that is gone locally.
  server_->make_folder("gone");
  // An ordinary file serves as the copy, showing that the record alone decides which file is
  // taken.
  write_text(local("mine.txt"), "kept version");
  ASSERT_OK(save_conflicts(local_dir(), {{"gone/doc.txt", "mine.txt", 1}}));
  ASSERT_OK(resolve("gone/doc.txt", Resolution::KeepLocal));
  // The parent folder has to be created first, or the file could not be put there.
  EXPECT_EQ(read_text(local("gone/doc.txt")), "kept version");
  EXPECT_EQ(on_server("gone/doc.txt"), "kept version");
  EXPECT_FALSE(present(local("mine.txt")));
}

TEST_F(ResolveTest, WhatAResolutionRemovesOrReplacesGoesToTheTrash) {
  struct Case {
    Resolution::Value choice;
    std::vector<std::string> kept;  // "path: content", newest first, then by path
  };
  // KeepLocal displaces two versions, the copy it removes and the "theirs" it overwrites;
  // KeepRemote removes just the copy, and KeepBoth displaces nothing.
  const Case cases[] = {
      {Resolution::KeepLocal, {"COPY: mine", "doc.txt: theirs"}},
      {Resolution::KeepRemote, {"COPY: mine"}},
      {Resolution::KeepBoth, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Resolution{c.choice}.activity_kind());
    // Both sides are emptied so that each choice starts from a new conflict on doc.txt.
    server_->clear();
    fs::remove_all(local_dir());
    const std::string copy = make_conflict();
    ASSERT_OK(resolve("doc.txt", c.choice));
    std::vector<std::string> kept;
    for (const TrashedVersion& v : list_trash(local_dir())) {
      // The copy's name is known only at run time, so a fixed word takes its place in the
      // comparison.
      kept.push_back((v.path == copy ? std::string("COPY") : v.path) + ": " + read_text(v.where));
    }
    // Sorted as plain text, where capitals come before small letters, so "COPY: mine" precedes
    // "doc.txt: theirs".
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(ResolveTest, AServerVersionChangedSinceTheLastPassIsNeverReplaced) {
  write_text(local("doc.txt"), "mine");
  server_->put_settled_file("doc.txt", "theirs");
  const SyncSummary s = pass();
  ASSERT_EQ(s.conflict_copies.size(), 1u);
  const std::string copy = s.conflict_copies[0];
  // No pass has seen this version, so the upload is still conditional on the older one and the
  // server refuses it.
  server_->put_settled_file("doc.txt", "theirs, changed again");
  const Result<void> refused = resolve("doc.txt", Resolution::KeepLocal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "PUT \"doc.txt\": the server's copy changed meanwhile; nothing was sent, and the next "
            "pass keeps both versions");
  EXPECT_EQ(on_server("doc.txt"), "theirs, changed again");
  // The refusal has to leave the local side as it was: doc.txt not yet replaced, the copy still
  // there, and nothing moved to the trash.
  EXPECT_EQ(read_text(local("doc.txt")), "theirs");
  EXPECT_EQ(read_text(local(copy)), "mine");
  EXPECT_EQ(load_conflicts(local_dir()).value.size(), 1u);
  EXPECT_TRUE(list_trash(local_dir()).empty());
}

}  // namespace
}  // namespace velto::test
