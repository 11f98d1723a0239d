#include "sync/state/pending.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sync/state/conflicts.h"
#include "sync/state/journal.h"
#include "tests/support/check.h"
#include "tests/support/entries.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

TEST(Pending, ReplaysAgreementsInTheOrderTheyWereWritten) {
  TempDir dir;
  ASSERT_OK(save_journal(
      dir.path(),
      {{"d", journal_dir()}, {"d/old", journal_file("1", 1, 1)}, {"e", journal_file("1", 1, 1)}}));
  append_pending(dir.path(), "d/new", journal_file("2", 2, 2));
  append_pending(dir.path(), "e", journal_file("3", 3, 3));
  // A folder that went took what was below it, whatever was agreed on there before.
  append_pending(dir.path(), "d", std::nullopt);
  append_pending(dir.path(), "d", journal_dir());
  append_pending(dir.path(), "d/later", journal_file("4", 4, 4));
  EXPECT_EQ(load_journal_with_pending(dir.path()), (Journal{{"d", journal_dir()},
                                                            {"d/later", journal_file("4", 4, 4)},
                                                            {"e", journal_file("3", 3, 3)}}));
}

TEST(Pending, ALineCutShortIsIgnoredAndSealedBeforeTheNextAppend) {
  TempDir dir;
  append_pending(dir.path(), "a", journal_file("1", 1, 1));
  const fs::path file = dir / ".velto-sync" / "journal.pending";
  const std::string whole = read_text(file);
  write_text(file, whole + R"({"path":"b","ent)");
  const Journal want = {{"a", journal_file("1", 1, 1)}};
  EXPECT_EQ(load_journal_with_pending(dir.path()), want);
  EXPECT_EQ(read_text(file), whole + R"({"path":"b","ent)");  // loading only reads

  seal_pending(dir.path());
  EXPECT_EQ(read_text(file), whole);
  append_pending(dir.path(), "c", journal_file("2", 2, 2));
  EXPECT_EQ(load_journal_with_pending(dir.path()),
            (Journal{{"a", journal_file("1", 1, 1)}, {"c", journal_file("2", 2, 2)}}));
}

TEST(Pending, AnUploadStartedIsPendingUntilAnAgreementOnItsPathOrAboveIt) {
  TempDir dir;
  append_pending_upload(dir.path(), "a.txt", UploadIntent{10, 1000});
  append_pending_upload(dir.path(), "b.txt", UploadIntent{20, 2000});
  append_pending_upload(dir.path(), "d/c.txt", UploadIntent{30, 3000});
  append_pending_upload(dir.path(), "e/f.txt", UploadIntent{40, 4000});
  append_pending(dir.path(), "a.txt", journal_file("1", 10, 1000));
  append_pending(dir.path(), "d", std::nullopt);
  // Started again later: the later start counts.
  append_pending_upload(dir.path(), "b.txt", UploadIntent{21, 2100});
  EXPECT_EQ(load_pending_uploads(dir.path()),
            (std::map<std::string, UploadIntent>{{"b.txt", UploadIntent{21, 2100}},
                                                 {"e/f.txt", UploadIntent{40, 4000}}}));
  // The journal replay does not take a start for an agreement.
  EXPECT_EQ(load_journal_with_pending(dir.path()),
            (Journal{{"a.txt", journal_file("1", 10, 1000)}}));
}

TEST(Pending, AConflictWrittenAheadIsRegisteredOnlyWhenItsCopyWasMade) {
  TempDir dir;
  // A pass killed after one rename and before another: the first copy exists, the second
  // was never made.
  write_text(dir / "d" / "a (conflict 1).txt", "kept");
  append_pending_conflict(dir.path(), Conflict{"d/a.txt", "d/a (conflict 1).txt", 5});
  append_pending_conflict(dir.path(), Conflict{"b.txt", "b (conflict 1).txt", 6});
  recover_pending_conflicts(dir.path());
  EXPECT_EQ(load_conflicts(dir.path()),
            (std::vector<Conflict>{{"d/a.txt", "d/a (conflict 1).txt", 5}}));
}

TEST(Pending, WithAgreementsTakesAFolderErasureDownToItsContents) {
  const Journal journal = {
      {"d", journal_dir()}, {"d/a", journal_file("1", 1, 1)}, {"dx", journal_file("1", 1, 1)}};
  const Agreements agreements = {{"d", Agreement{}}};
  EXPECT_EQ(with_agreements(journal, agreements, {}), (Journal{{"dx", journal_file("1", 1, 1)}}));
}

const JournalEntry FILE_ENTRY{NodeType::File, "t", 1, 2};

TEST(KeepPendingOpen, EveryLineIsInTheFileAsSoonAsItIsAppendedAndDroppingStillRemovesIt) {
  TempDir dir;
  const std::filesystem::path file = state_dir(dir.path()) / "journal.pending";
  {
    const KeepPendingOpen keep(dir.path());
    append_pending(dir.path(), "a", FILE_ENTRY);
    // What a killed process would leave: read from the disk while the file is still open.
    EXPECT_EQ(load_journal_with_pending(dir.path()), (Journal{{"a", FILE_ENTRY}}));
    drop_pending(dir.path());
    EXPECT_FALSE(present(file));
    append_pending(dir.path(), "b", FILE_ENTRY);
    EXPECT_EQ(load_journal_with_pending(dir.path()), (Journal{{"b", FILE_ENTRY}}));
  }
  append_pending(dir.path(), "c", std::nullopt);
  append_pending(dir.path(), "d", FILE_ENTRY);
  EXPECT_EQ(load_journal_with_pending(dir.path()), (Journal{{"b", FILE_ENTRY}, {"d", FILE_ENTRY}}));
}

}  // namespace
}  // namespace velto::test
