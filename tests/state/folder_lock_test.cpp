/*
 * Checks that a lock on a synchronised folder admits one holder at a time. lock_folder creates the
 * folder and the lock file when needed, and the hold ends when the FolderLock that owns it is
 * destroyed.
 */
#include "sync/state/folder_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "sync/core/text.h"
#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

TEST(FolderLock, IsHeldByOneHolderAtATimeUntilItGoes) {
  TempDir dir;
  const fs::path folder = dir / "here";
  std::optional<Result<FolderLock>> first(lock_folder(folder));
  ASSERT_TRUE(*first) << first->error().message;
  EXPECT_TRUE(fs::exists(folder / ".velto-sync" / "lock"));

  const Result<FolderLock> second = lock_folder(folder);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another velto-drive process is synchronising " +
                                        quoted(folder.string()) +
                                        "; try again once it has finished");
  // Another folder is another lock.
  EXPECT_TRUE(lock_folder(dir / "there"));

  // Moving the hold keeps it; dropping it lets the next one in.
  FolderLock moved = std::move(**first);
  // The moved-from object inside first lives until the end of the test, so the later success also
  // shows that it no longer holds anything.
  EXPECT_FALSE(lock_folder(folder));
  { FolderLock gone = std::move(moved); }
  EXPECT_TRUE(lock_folder(folder));
}

}  // namespace
}  // namespace velto::test
