/*
 * Checks that pending journal entries can be read back from disk while a KeepPendingOpen holds
 * their file open, and that appending still works after the file is dropped and after the holder
 * is gone.
 */
#include "sync/pending.h"

#include <gtest/gtest.h>

#include "sync/journal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

const JournalEntry FILE_ENTRY{NodeType::File, "t", 1, 2};

TEST(KeepPendingOpen, EveryLineIsInTheFileAsSoonAsItIsAppendedAndDroppingStillRemovesIt) {
  test::TempDir dir;
  const std::filesystem::path file = state_dir(dir.path()) / "journal.pending";
  {
    const KeepPendingOpen keep(dir.path());
    append_pending(dir.path(), "a", FILE_ENTRY);
    // What a killed process would leave: read from the disk while the file is still open.
    EXPECT_EQ(load_journal_with_pending(dir.path()), (Journal{{"a", FILE_ENTRY}}));
    drop_pending(dir.path());
    EXPECT_FALSE(test::present(file));
    // The file was just removed, so this append has to create it anew; writing on through the old
    // descriptor would lose b.
    append_pending(dir.path(), "b", FILE_ENTRY);
    EXPECT_EQ(load_journal_with_pending(dir.path()), (Journal{{"b", FILE_ENTRY}}));
  }
  // An append without an entry records that the path has none, so c is absent from the result.
  append_pending(dir.path(), "c", std::nullopt);
  append_pending(dir.path(), "d", FILE_ENTRY);
  EXPECT_EQ(load_journal_with_pending(dir.path()), (Journal{{"b", FILE_ENTRY}, {"d", FILE_ENTRY}}));
}

}  // namespace
}  // namespace velto
