/*
 * Checks how a journal is derived from a server listing and a local tree, once from the two alone
 * and once with the journal that was expected after a pass. Both tests use in-memory trees in
 * which each path stands for one combination of the sides.
 */
#include "sync/settle.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/entries.h"

namespace velto::test {
namespace {

TEST(RebuildJournal, JournalsWhatBothSidesHold) {
  const RemoteTree server = {
      {"both", remote_file("both", "t1")},
      {"dir", remote_dir("dir")},
      {"dir-vs-file", remote_dir("dir-vs-file")},
      {"file-vs-dir", remote_file("file-vs-dir", "t2")},
      {"server-only", remote_file("server-only", "t3")},
      {"server-dir", remote_dir("server-dir")},
  };
  const LocalTree local = {
      {"both", local_file("both", 7, -5)},
      {"dir", local_dir("dir")},
      {"dir-vs-file", local_file("dir-vs-file", 1, 1)},
      {"file-vs-dir", local_dir("file-vs-dir")},
      {"local-only", local_file("local-only", 1, 1)},
  };
  // An entry takes its tag from the server and its size and time from the local file. A server
  // folder facing a local file is journaled as a folder, whereas a server file facing a local
  // folder gets no entry, nor does a path only one side holds.
  const Journal want = {
      {"both", journal_file("t1", 7, -5)},
      {"dir", journal_dir()},
      {"dir-vs-file", journal_dir()},
  };
  EXPECT_EQ(rebuild_journal(server, local), want);
}

TEST(SettleJournal, TrustsTheListingsOnlyWhereTheExpectedJournalAgrees) {
  const RemoteTree server = {
      {"synced", remote_file("synced", R"("a")")},
      {"edited-locally", remote_file("edited-locally", R"("b")")},
      {"changed-on-server", remote_file("changed-on-server", R"("new")")},
      {"appeared", remote_file("appeared", R"("c")")},
      {"turned-folder", remote_dir("turned-folder")},
      {"deleted-locally", remote_file("deleted-locally", R"("d")")},
      {"dir", remote_dir("dir")},
  };
  const LocalTree local = {
      {"synced", local_file("synced", 1, 10)},
      {"edited-locally", local_file("edited-locally", 99, 99)},
      {"changed-on-server", local_file("changed-on-server", 3, 30)},
      {"appeared", local_file("appeared", 4, 40)},
      {"turned-folder", local_file("turned-folder", 5, 50)},
      {"dir", local_dir("dir")},
  };
  const Journal expected = {
      {"synced", journal_file(R"(W/"a")", 1, 10)},  // the tag has turned strong since
      {"edited-locally", journal_file(R"("b")", 2, 20)},
      {"changed-on-server", journal_file(R"("old")", 3, 30)},
      {"turned-folder", journal_file(R"("e")", 5, 50)},
      {"deleted-locally", journal_file(R"("d")", 6, 60)},
      {"gone-from-both", journal_file(R"("f")", 7, 70)},
      {"dir", journal_dir()},
  };
  // Weak and strong forms of a tag count as equal, and the listing's form is stored. An edited or
  // changed file keeps its expected entry, so the difference stays visible: edited-locally remains
  // at 2 and 20 although the disk says 99. deleted-locally stays for the same reason. No entry
  // results for appeared, which was not expected, for turned-folder, whose type changed on the
  // server, or for gone-from-both.
  const Journal want = {
      {"synced", journal_file(R"("a")", 1, 10)},
      {"edited-locally", journal_file(R"("b")", 2, 20)},
      {"changed-on-server", journal_file(R"("old")", 3, 30)},
      {"deleted-locally", journal_file(R"("d")", 6, 60)},
      {"dir", journal_dir()},
  };
  EXPECT_EQ(settle_journal(expected, server, local), want);
}

}  // namespace
}  // namespace velto::test
