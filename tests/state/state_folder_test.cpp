/*
 * Exercises the whole life of the .velto-sync folder: read_stored_state looks without changing
 * anything, while StateFolder::open takes ownership and moves damaged files aside. After opening,
 * recover settles what a cut-off pass left, add_conflicts, remove_conflict and note_pass collect
 * changes, and close writes them out. The fixture plants the files of an interrupted pass, and the
 * tests compare what is in memory with what is on disk. Ownership lasts as long as the StateFolder
 * object, so tests that open the same folder again first let the earlier one go out of scope.
 */
#include "sync/state/state_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/text.h"
#include "tests/support/check.h"
#include "tests/support/entries.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// The two pairings differ in the server URL alone, which is enough for the state of one not to
// count for the other.
const Pairing HERE{"https://dav.example", "u@example.org", ""};
const Pairing ELSEWHERE{"https://other.example", "u@example.org", ""};

// Gives each test a temporary local folder of its own and the means to plant a cut-off pass in it.
class StateFolderTest : public ::testing::Test {
 protected:
  // Only builds the path; the file or folder need not exist.
  fs::path state(std::string_view name) const { return dir_ / ".velto-sync" / name; }

  // A cut-off pass's pending file: an agreement, an upload it started, two conflicts written
  // ahead of which only the first got its copy, and a last line cut short.
  void leave_a_cut_off_pass() {
    PendingLog log(dir_.path());
    log.agree("agreed.txt", journal_file("p", 3, 3));
    log.upload_starts("sent.txt", UploadIntent{7, 70});
    log.conflict_ahead(Conflict{"a.txt", "a (conflict 1).txt", 5});
    log.conflict_ahead(Conflict{"b.txt", "b (conflict 1).txt", 6});
    // A conflict is written ahead of its copy, so the copy's presence tells whether the step was
    // carried out. Here a.txt got that far and b.txt did not.
    write_text(dir_ / "a (conflict 1).txt", "the local version");
    // The tail goes on after the log's own lines and has no newline, which marks it as unfinished.
    write_text(state("journal.pending"), read_text(state("journal.pending")) + R"({"path":"x)");
    write_text(state("download-abc123.part"), "half a download");
  }

  TempDir dir_;
};

TEST_F(StateFolderTest, ReadingTakesEveryFileOnceNamesTheDamagedOnesAndChangesNothing) {
  ASSERT_OK(save_journal(dir_.path(), {{"old.txt", journal_file("o", 1, 1)}}));
  ASSERT_OK(save_pairing(dir_.path(), HERE));
  leave_a_cut_off_pass();
  // This is valid JSON with a number where the path belongs, while the activity file is no JSON at
  // all; both must count as damaged.
  write_text(state("conflicts.json"), "[{\"path\": 1}]");
  write_text(state("activity.json"), "not json");

  const StoredState stored = read_stored_state(dir_.path(), HERE);
  EXPECT_TRUE(stored.paired);
  // The pending agreement is already merged into the stored journal here, though neither file is
  // rewritten.
  EXPECT_EQ(stored.journal, (Journal{{"agreed.txt", journal_file("p", 3, 3)},
                                     {"old.txt", journal_file("o", 1, 1)}}));
  EXPECT_EQ(stored.started_uploads, (StartedUploads{{"sent.txt", UploadIntent{7, 70}}}));
  // Reading reports both conflicts written ahead, including b.txt, which has no copy; sorting them
  // out is left to recover.
  EXPECT_EQ(stored.conflicts_ahead.size(), 2u);
  EXPECT_TRUE(stored.conflicts.empty());
  EXPECT_TRUE(stored.activity.empty());
  EXPECT_EQ(stored.damaged,
            (std::vector<fs::path>{state("conflicts.json"), state("activity.json")}));
  EXPECT_TRUE(stored.kept_aside.empty());
  EXPECT_EQ(read_text(state("conflicts.json")), "[{\"path\": 1}]");
  EXPECT_TRUE(read_text(state("journal.pending")).ends_with(R"({"path":"x)"));
  EXPECT_TRUE(present(state("download-abc123.part")));
}

TEST_F(StateFolderTest, OpeningKeepsEachDamagedFileAsideAndLaterWritesGoBesideIt) {
  struct Case {
    const char* file;
    const char* damage;
  };
  const Case cases[] = {
      {"journal.json", "{\"a.txt\": {\"type\": \"File\""},
      {"conflicts.json", "[{\"path\": 1}]"},
      {"activity.json", "not json"},
      {"pairing.json", "{\"serverUrl\": 5}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(dir_ / ".velto-sync");
    // One damaged file at a time, in a folder emptied for each case, so exactly one entry is
    // expected in damaged and in kept_aside.
    write_text(state(c.file), c.damage);
    // One kept aside already this second: the next takes a name of its own.
    const fs::path older = state(std::string(c.file) + ".damaged-" + utc_stamp());
    // Occupies the name that open would probably choose. Should the second change in between, the
    // names differ anyway, and the checks below still hold.
    write_text(older, "an older one");
    Result<StateFolder> opened = StateFolder::open(dir_.path(), HERE);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_EQ(opened->stored().damaged, std::vector<fs::path>{state(c.file)});
    ASSERT_EQ(opened->stored().kept_aside.size(), 1u);
    const fs::path aside = opened->stored().kept_aside[0];
    EXPECT_EQ(aside.parent_path(), dir_ / ".velto-sync");
    EXPECT_EQ(read_text(older), "an older one");
    EXPECT_TRUE(aside.filename().string().starts_with(std::string(c.file) + ".damaged-")) << aside;
    EXPECT_EQ(read_text(aside), c.damage);
    // The damaged file was moved, not copied, which frees its name for the file that close writes.
    EXPECT_FALSE(present(state(c.file)));
    EXPECT_EQ(kept_aside_line(state(c.file), aside),
              state(c.file).string() + " cannot be read; kept aside as " +
                  aside.filename().string() + ", and read as empty");

    opened->add_conflicts({{"n.txt", "n (conflict 2).txt", 9}});
    ASSERT_OK(opened->close({{"n.txt", journal_file("n", 1, 1)}},
                            {ActivityEntry::make(9, "conflict", "n.txt")}, HERE));
    // Closing must write to the usual names and leave the damaged text aside exactly as it was.
    EXPECT_EQ(read_text(aside), c.damage);
    EXPECT_EQ(load_conflicts(dir_.path()).value,
              (std::vector<Conflict>{{"n.txt", "n (conflict 2).txt", 9}}));
  }
}

TEST_F(StateFolderTest, AnotherPairingsJournalAndUploadsAreNotRead) {
  // The damage serves as a probe: it can be reported only if the journal is really opened.
  write_text(state("journal.json"), "damaged, and never looked at");
  ASSERT_OK(save_pairing(dir_.path(), ELSEWHERE));
  leave_a_cut_off_pass();
  struct Case {
    const char* name;
    std::optional<Pairing> pairing;
    bool paired;
  };
  // Asking for no particular pairing accepts whichever is stored, so the same folder is read once
  // as foreign and once as matching.
  const Case cases[] = {{"another pairing", HERE, false}, {"any pairing", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StoredState stored = read_stored_state(dir_.path(), c.pairing);
    EXPECT_EQ(stored.paired, c.paired);
    // In the matching case the journal itself is damaged and counts as empty, so agreed.txt can
    // come only from the pending file.
    EXPECT_EQ(stored.journal.contains("agreed.txt"), c.paired);
    EXPECT_EQ(stored.started_uploads.size(), c.paired ? 1u : 0u);
    // Conflicts written ahead are the local folder's, whatever the pairing.
    EXPECT_EQ(stored.conflicts_ahead.size(), 2u);
    // The one damaged file is journal.json; for the foreign pairing it is not even reported.
    EXPECT_EQ(stored.damaged.size(), c.paired ? 1u : 0u);
  }
}

TEST_F(StateFolderTest, RecoveringRegistersMadeCopiesCutsTheUnfinishedLineAndDropsTempFiles) {
  // The older record of a.txt names another copy, which shows whether recovery replaces a record
  // by path or merely adds one.
  ASSERT_OK(save_conflicts(dir_.path(), {{"a.txt", "a (conflict 0).txt", 1}, {"c.txt", "c", 2}}));
  leave_a_cut_off_pass();
  const std::string pending = read_text(state("journal.pending"));
  Result<StateFolder> opened = StateFolder::open(dir_.path(), HERE);
  ASSERT_TRUE(opened) << opened.error().message;
  // Opening alone settles nothing in the pending file; this call registers the copies, cuts the
  // tail and removes the partial download.
  opened->recover();
  // The newer record of a.txt replaces the older one and goes last; b.txt never got its copy.
  const std::vector<Conflict> want = {{"c.txt", "c", 2}, {"a.txt", "a (conflict 1).txt", 5}};
  EXPECT_EQ(opened->conflicts(), want);
  EXPECT_EQ(load_conflicts(dir_.path()).value, want);
  // Everything up to and including the last newline stays, so only the tail {"path":"x is gone. No
  // pairing is stored here, and the agreements are kept.
  EXPECT_EQ(read_text(state("journal.pending")), pending.substr(0, pending.rfind('\n') + 1));
  EXPECT_FALSE(present(state("download-abc123.part")));
}

TEST_F(StateFolderTest, RecoveringForAnotherPairingDropsThePendingAgreements) {
  ASSERT_OK(save_pairing(dir_.path(), ELSEWHERE));
  leave_a_cut_off_pass();
  Result<StateFolder> opened = StateFolder::open(dir_.path(), HERE);
  ASSERT_TRUE(opened) << opened.error().message;
  // Unlike in the test before, a different pairing is stored, so the whole pending file goes
  // instead of just its tail. The made copy has to be registered all the same.
  opened->recover();
  EXPECT_FALSE(present(state("journal.pending")));
  // The copy a cut-off pass made is the local folder's, whatever the pairing.
  EXPECT_EQ(opened->conflicts(), (std::vector<Conflict>{{"a.txt", "a (conflict 1).txt", 5}}));
}

TEST_F(StateFolderTest, ClosingWritesTheJournalTheRegisterThePairingAndTheActivity) {
  leave_a_cut_off_pass();
  Result<StateFolder> opened = StateFolder::open(dir_.path(), HERE);
  ASSERT_TRUE(opened) << opened.error().message;
  opened->recover();
  opened->add_conflicts({{"n.txt", "n (conflict 2).txt", 9}});
  const Journal journal = {{"n.txt", journal_file("n", 1, 1)}};
  const std::vector<ActivityEntry> activity = {ActivityEntry::make(9, "conflict", "n.txt")};
  ASSERT_OK(opened->close(journal, activity, HERE));
  // The journal passed to close is stored as given: agreed.txt from the pending file is not merged
  // in again, as the caller's journal is the full result.
  EXPECT_EQ(load_journal(dir_.path()).value, journal);
  // The conflict found by recover comes first and the one added afterwards follows it.
  EXPECT_EQ(load_conflicts(dir_.path()).value,
            (std::vector<Conflict>{{"a.txt", "a (conflict 1).txt", 5},
                                   {"n.txt", "n (conflict 2).txt", 9}}));
  // Once the journal and the register are stored, the pending lines have served their purpose and
  // must not be replayed onto them.
  EXPECT_FALSE(present(state("journal.pending")));
  EXPECT_EQ(load_pairing(dir_.path()).value, HERE);
  EXPECT_EQ(load_activity(dir_.path()).value, activity);
}

TEST_F(StateFolderTest, ClosingWritesTheRecordOfThePassOnlyWhenOneWasNoted) {
  {
    Result<StateFolder> resolution = StateFolder::open(dir_.path(), HERE);
    ASSERT_TRUE(resolution) << resolution.error().message;
    // No note_pass came before this close, so no record of a pass may appear.
    ASSERT_OK(resolution->close({}, {}, HERE));
    EXPECT_FALSE(present(state("lastpass.json")));
  }
  Result<StateFolder> pass = StateFolder::open(dir_.path(), HERE);
  ASSERT_TRUE(pass) << pass.error().message;
  const LastPass last{100, 20, 3, 1, ""};
  // Noting only hands the record over; it is close that writes it to disk.
  pass->note_pass(last);
  ASSERT_OK(pass->close({}, {}, HERE));
  EXPECT_EQ(load_last_pass(dir_.path()).value, last);
}

TEST_F(StateFolderTest, ClosingWithNothingNewLeavesTheRegisterAndTheLogAsTheyAre) {
  write_text(state("conflicts.json"), "damaged");
  write_text(state("activity.json"), "damaged too");
  Result<StateFolder> opened = StateFolder::open(dir_.path(), std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message;
  opened->recover();
  opened->add_conflicts({});
  ASSERT_OK(opened->close({}, {}, std::nullopt));
  // Opening moved the damaged file aside, and with no conflict to register, close does not put an
  // empty one in its place. The same goes for the activity log.
  EXPECT_FALSE(present(state("conflicts.json")));
  EXPECT_FALSE(present(state("activity.json")));
  // The register comes before the activity log, and the two checks below rely on that order.
  ASSERT_EQ(opened->stored().kept_aside.size(), 2u);
  EXPECT_EQ(read_text(opened->stored().kept_aside[0]), "damaged");
  EXPECT_EQ(read_text(opened->stored().kept_aside[1]), "damaged too");
  // The journal is the exception: it is written even when empty. The pairing is not, as close was
  // given none.
  EXPECT_EQ(read_text(state("journal.json")), "{}");
  EXPECT_FALSE(present(state("pairing.json")));
}

TEST_F(StateFolderTest, ARegisterThatCannotBeWrittenKeepsNewRecordsForTheNextPass) {
  struct Case {
    const char* name;
    bool removes;  // else adds
  };
  for (const Case& c : {Case{"a record removed", true}, Case{"a record added", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / ".velto-sync");
    ASSERT_OK(save_conflicts(dir_.path(), {{"old.txt", "old (conflict 1).txt", 1}}));
    // Leaves an agreement in the pending file, so the checks after close can tell whether such
    // lines were cleared out.
    PendingLog(dir_.path()).agree("a.txt", journal_file("p", 1, 1));
    {
      // The inner scope gives the folder up before the next owner opens it further down.
      Result<StateFolder> opened = StateFolder::open(dir_.path(), HERE);
      ASSERT_TRUE(opened) << opened.error().message;
      // Nothing can replace a folder that holds something at the register's place.
      fs::remove(state("conflicts.json"));
      // The obstacle is put there after open, which has by then read the register with old.txt in
      // it, so only the writing fails.
      write_text(state("conflicts.json") / "in the way", "x");
      // Without this copy on disk, the next owner's recover would pass over the kept record, as it
      // does for b.txt in the fixture.
      write_text(dir_ / "a (conflict 1).txt", "the local version");
      if (c.removes) {
        opened->remove_conflict("old.txt");
      } else {
        opened->add_conflicts({{"a.txt", "a (conflict 1).txt", 1}});
      }
      const Result<void> closed =
          opened->close({}, {ActivityEntry::make(1, "resolveKeepBoth", "a.txt")}, HERE);
      // The failure must reach the caller even though the new record is kept and other files were
      // written.
      ASSERT_FALSE(closed);
      EXPECT_NE(closed.error().message.find(state("conflicts.json").string()), std::string::npos)
          << closed.error().message;
      if (!c.removes) {
        EXPECT_TRUE(closed.error().message.starts_with("cannot write the conflict register: "))
            << closed.error().message;
        EXPECT_TRUE(closed.error().message.ends_with(
            "; 1 new conflict record(s) are kept for the next pass"))
            << closed.error().message;
      }
      // The journal is written either way, and what follows the register only when it added.
      EXPECT_EQ(read_text(state("journal.json")), "{}");
      // After a failed addition both the pairing and the activity are there; after a failed
      // removal neither is.
      EXPECT_EQ(present(state("pairing.json")), !c.removes);
      EXPECT_EQ(present(state("activity.json")), !c.removes);
      // The pending file keeps only the records, not the agreements the journal now holds.
      const std::string pending =
          present(state("journal.pending")) ? read_text(state("journal.pending")) : std::string();
      // Agreement lines carry the key "entry", so its absence shows that none is left to be
      // replayed onto the new journal.
      EXPECT_EQ(pending.find("\"entry\""), std::string::npos) << pending;
      EXPECT_EQ(pending.find("a (conflict 1).txt") != std::string::npos, !c.removes) << pending;
    }
    // Once the register can be written, the next owner registers what was kept.
    fs::remove_all(state("conflicts.json"));
    Result<StateFolder> next = StateFolder::open(dir_.path(), HERE);
    ASSERT_TRUE(next) << next.error().message;
    next->recover();
    // old.txt is in neither list because the test itself deleted the register that held it; a.txt
    // returns solely from the record kept in the pending file.
    const std::vector<Conflict> want =
        c.removes ? std::vector<Conflict>{}
                  : std::vector<Conflict>{{"a.txt", "a (conflict 1).txt", 1}};
    EXPECT_EQ(load_conflicts(dir_.path()).value, want);
  }
}

TEST_F(StateFolderTest, ASecondOwnerIsRefusedWhileTheFirstHoldsTheFolder) {
  Result<StateFolder> first = StateFolder::open(dir_.path(), std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  // The temporary folder began without a state folder, so this open had to make it.
  EXPECT_TRUE(first->made());
  // The refusal holds even within one process and for the same arguments, since first is still
  // alive. It comes as an error at once rather than as a wait.
  const Result<StateFolder> second = StateFolder::open(dir_.path(), std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another velto-drive process is synchronising " +
                                        quoted(dir_.path().string()) +
                                        "; try again once it has finished");
}

}  // namespace
}  // namespace velto::test
