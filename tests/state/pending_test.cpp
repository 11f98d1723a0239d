/*
 * Exercises the log of a pass in progress: PendingLog appends one line per event to
 * journal.pending, and read_pending later turns those lines back into journal changes, started
 * uploads, conflicts written ahead and agreements still waiting for a tag. The tests mostly write
 * through a log, then read the file from disk as the next pass would after a cut-off. Order
 * matters throughout, since a later line on a path, or the erasure of a folder above it, ends what
 * earlier lines said. Waiting agreements are settled separately, by with_agreements and a remote
 * listing.
 */
#include "sync/state/pending.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sync/state/journal.h"
#include "tests/support/check.h"
#include "tests/support/entries.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// The stored journal with the pending agreements replayed onto it.
Journal replayed(const fs::path& local_dir) {
  // With no journal stored, this starts from an empty one, so many tests see just the effect of
  // the pending lines.
  Journal journal = load_journal(local_dir).value;
  static_cast<void>(read_pending(local_dir, &journal));
  return journal;
}

fs::path pending_file(const TempDir& dir) { return dir / ".velto-sync" / "journal.pending"; }

TEST(Pending, ReplaysAgreementsInTheOrderTheyWereWritten) {
  TempDir dir;
  ASSERT_OK(save_journal(
      dir.path(),
      {{"d", journal_dir()}, {"d/old", journal_file("1", 1, 1)}, {"e", journal_file("1", 1, 1)}}));
  PendingLog log(dir.path());
  // This entry must not survive: the erasure of d below comes later in the file and removes d/new
  // along with the stored d/old.
  log.agree("d/new", journal_file("2", 2, 2));
  log.agree("e", journal_file("3", 3, 3));
  // A folder that went took what was below it, whatever was agreed on there before.
  log.agree("d", std::nullopt);
  // Making the folder again brings back only d itself; d/later is present because its own line
  // follows.
  log.agree("d", journal_dir());
  log.agree("d/later", journal_file("4", 4, 4));
  EXPECT_EQ(replayed(dir.path()), (Journal{{"d", journal_dir()},
                                           {"d/later", journal_file("4", 4, 4)},
                                           {"e", journal_file("3", 3, 3)}}));
}

TEST(Pending, ALineCutShortIsPassedOverAndCutOffBeforeTheNextLine) {
  TempDir dir;
  PendingLog(dir.path()).agree("a", journal_file("1", 1, 1));
  const std::string whole = read_text(pending_file(dir));
  write_text(pending_file(dir), whole + R"({"path":"b","ent)");
  const Journal want = {{"a", journal_file("1", 1, 1)}};
  Journal journal;
  const PendingRead read = read_pending(dir.path(), &journal);
  EXPECT_EQ(journal, want);
  EXPECT_EQ(read.complete, whole.size());
  // The unfinished tail {"path":"b","ent is 16 bytes long, so size counts it while complete stops
  // after the last whole line.
  EXPECT_EQ(read.size, whole.size() + 16);
  EXPECT_EQ(read_text(pending_file(dir)), whole + R"({"path":"b","ent)");  // reading only reads

  PendingLog log(dir.path());
  // Without the cut, the next line would be joined to the tail, and the agreement on c would be
  // lost in one unreadable line.
  log.cut_to(read.complete);
  EXPECT_EQ(read_text(pending_file(dir)), whole);
  log.agree("c", journal_file("2", 2, 2));
  EXPECT_EQ(replayed(dir.path()),
            (Journal{{"a", journal_file("1", 1, 1)}, {"c", journal_file("2", 2, 2)}}));
}

TEST(Pending, AnUploadStartedIsPendingUntilAnAgreementOnItsPathOrAboveIt) {
  TempDir dir;
  PendingLog log(dir.path());
  log.upload_starts("a.txt", UploadIntent{10, 1000});
  log.upload_starts("b.txt", UploadIntent{20, 2000});
  log.upload_starts("d/c.txt", UploadIntent{30, 3000});
  log.upload_starts("e/f.txt", UploadIntent{40, 4000});
  log.agree("a.txt", journal_file("1", 10, 1000));
  log.agree("d", std::nullopt);
  // Started again later: the later start counts.
  log.upload_starts("b.txt", UploadIntent{21, 2100});
  // Uploads are collected even without a journal to replay onto. The agreement on a.txt ends its
  // own start, and the erasure of d ends that of d/c.txt; e/f.txt has neither.
  EXPECT_EQ(
      read_pending(dir.path(), nullptr).uploads,
      (StartedUploads{{"b.txt", UploadIntent{21, 2100}}, {"e/f.txt", UploadIntent{40, 4000}}}));
  // The journal replay does not take a start for an agreement.
  EXPECT_EQ(replayed(dir.path()), (Journal{{"a.txt", journal_file("1", 10, 1000)}}));
}

TEST(Pending, ConflictsWrittenAheadAreReadInOrder) {
  TempDir dir;
  PendingLog log(dir.path());
  log.conflict_ahead(Conflict{"d/a.txt", "d/a (conflict 1).txt", 5});
  log.agree("x", journal_file("1", 1, 1));
  log.conflict_ahead(Conflict{"b.txt", "b (conflict 1).txt", 6});
  Journal journal;
  // The agreement on x between the two conflicts goes to the journal and disturbs neither their
  // number nor their order.
  const PendingRead read = read_pending(dir.path(), &journal);
  EXPECT_EQ(read.conflicts, (std::vector<Conflict>{{"d/a.txt", "d/a (conflict 1).txt", 5},
                                                   {"b.txt", "b (conflict 1).txt", 6}}));
  EXPECT_EQ(journal, (Journal{{"x", journal_file("1", 1, 1)}}));
}

TEST(Pending, LinesThatDoNotHoldWhatTheirKeySaysArePassedOver) {
  TempDir dir;
  // In turn: a negative size, a missing localMtime, a number as the copy's name, an unknown entry
  // type, and an array instead of an object. The sound line comes last to show that reading goes
  // on after bad ones.
  write_text(pending_file(dir), R"({"upload":{"path":"u","size":-1,"localMtime":1}})"
                                "\n"
                                R"({"upload":{"path":"v","size":1}})"
                                "\n"
                                R"({"conflict":{"path":"p","conflictCopy":3,"detectedMs":1}})"
                                "\n"
                                R"({"path":"q","entry":{"type":"folder"}})"
                                "\n"
                                R"(["path","r"])"
                                "\n"
                                R"({"path":"s","entry":{"type":"dir"}})"
                                "\n");
  Journal journal;
  const PendingRead read = read_pending(dir.path(), &journal);
  EXPECT_TRUE(read.uploads.empty());
  EXPECT_TRUE(read.conflicts.empty());
  EXPECT_EQ(journal, (Journal{{"s", journal_dir()}}));
}

TEST(Pending, WithAgreementsTakesAFolderErasureDownToItsContents) {
  const Journal journal = {
      {"d", journal_dir()}, {"d/a", journal_file("1", 1, 1)}, {"dx", journal_file("1", 1, 1)}};
  // An agreement without an entry is an erasure. It takes d and d/a but not dx, which shares the
  // first letter yet does not lie below d/.
  const Agreements agreements = {{"d", Agreement{}}};
  EXPECT_EQ(with_agreements(journal, agreements, {}), (Journal{{"dx", journal_file("1", 1, 1)}}));
}

TEST(Pending, AnUploadAnsweredWithoutATagTakesTheListedOneOnlyForTheSizeItSent) {
  // An upload of 10 bytes answered without a tag; what the listing after it shows there.
  const JournalEntry sent{NodeType::File, "", 10, 1000};
  const Journal before = {{"a.txt", journal_file("old", 7, 500)}};
  struct Case {
    const char* what;
    RemoteTree listed;
    Journal want;
  };
  // The size sent, 10, decides. A listed file of 10 bytes lends its tag while the local time 1000
  // stays; one of 12 bytes, or a folder, removes even the old entry, so no agreement is claimed. A
  // path not listed keeps the entry with an empty tag.
  const Case cases[] = {
      {"the file sent",
       {{"a.txt", RemoteEntry{"new", 10, false}}},
       {{"a.txt", journal_file("new", 10, 1000)}}},
      {"another size: someone else's write since, and nothing is agreed",
       {{"a.txt", RemoteEntry{"theirs", 12, false}}},
       {}},
      {"a folder now", {{"a.txt", remote_dir()}}, {}},
      {"nothing: deleted there since, which the next pass carries over",
       {},
       {{"a.txt", journal_file("", 10, 1000)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(with_agreements(before, {{"a.txt", Agreement{sent, 10}}}, c.listed), c.want);
    // The same from the pending file a cut-off pass left: the agreement waits for the
    // listing of the next one, and the journal keeps what it had meanwhile.
    TempDir dir;
    ASSERT_OK(save_journal(dir.path(), before));
    PendingLog(dir.path()).agree("a.txt", Agreement{sent, 10});
    Journal journal = load_journal(dir.path()).value;
    PendingRead read = read_pending(dir.path(), &journal);
    EXPECT_EQ(journal, before);
    // Settling what was read back must give the same result as settling the agreement directly, so
    // being cut off between upload and listing changes nothing.
    EXPECT_EQ(with_agreements(std::move(journal), std::move(read.awaiting), c.listed), c.want);
  }
}

TEST(Pending, AnAgreementWaitingForItsTagEndsWithALaterAgreementOnItsPathOrAbove) {
  TempDir dir;
  PendingLog log(dir.path());
  const JournalEntry sent{NodeType::File, "", 10, 1000};
  log.agree("a.txt", Agreement{sent, 10});
  log.agree("d/b.txt", Agreement{sent, 10});
  log.agree("e/c.txt", Agreement{sent, 10});
  log.agree("a.txt", journal_file("2", 10, 1000));
  log.agree("d", std::nullopt);
  Journal journal;
  // The later line for a.txt already carries a tag, and the erasure of d covers d/b.txt, so
  // e/c.txt alone still waits.
  const PendingRead read = read_pending(dir.path(), &journal);
  EXPECT_EQ(journal, (Journal{{"a.txt", journal_file("2", 10, 1000)}}));
  ASSERT_EQ(read.awaiting.size(), 1u);
  EXPECT_EQ(read.awaiting.at("e/c.txt").entry, sent);
  EXPECT_EQ(read.awaiting.at("e/c.txt").sent_size, 10);
  // Without the journal's pairing, nothing is taken.
  EXPECT_TRUE(read_pending(dir.path(), nullptr).awaiting.empty());
}

const JournalEntry FILE_ENTRY{NodeType::File, "t", 1, 2};

TEST(PendingLog, EveryLineIsInTheFileAsSoonAsItIsAppendedAndDroppingStillRemovesIt) {
  TempDir dir;
  {
    // The inner scope ends this log before the next one opens the same file.
    PendingLog log(dir.path());
    log.agree("a", FILE_ENTRY);
    // What a killed process would leave: read from the disk while the file is still open.
    EXPECT_EQ(replayed(dir.path()), (Journal{{"a", FILE_ENTRY}}));
    log.drop();
    EXPECT_FALSE(present(pending_file(dir)));
    // Dropping removes the file but does not end the log: the next agreement makes a new file, in
    // which a no longer appears.
    log.agree("b", FILE_ENTRY);
    EXPECT_EQ(replayed(dir.path()), (Journal{{"b", FILE_ENTRY}}));
  }
  // The next owner appends to what the last one left.
  PendingLog next(dir.path());
  // Erasing a path that was never agreed on is harmless and leaves no entry behind.
  next.agree("c", std::nullopt);
  next.agree("d", FILE_ENTRY);
  EXPECT_EQ(replayed(dir.path()), (Journal{{"b", FILE_ENTRY}, {"d", FILE_ENTRY}}));
}

}  // namespace
}  // namespace velto::test
