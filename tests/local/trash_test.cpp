/*
 * Moves real files and folders into the trash and checks where they land, how they are listed and
 * when they are purged. A version lies in the state folder under "trash", then a time stamp, then
 * its old relative path, which is the path in_trash builds. Times are passed in rather than read
 * from a clock, so the tests can name the exact stamps they expect. When a path cannot be placed
 * under its stamp because something is in the way, a stamp one or more milliseconds later is used.
 */
#include "sync/local/trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/files.h"
#include "tests/support/check.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// One day in milliseconds, 86400000. It is 64 bits wide, so that 30 * DAY, which is 2592000000,
// does not overflow as it would in a 32-bit int.
constexpr std::int64_t DAY = 24LL * 60 * 60 * 1000;
constexpr std::int64_t NOON = 1714564800000;  // 2024-05-01T12:00:00Z

// Equal inode numbers before and after show that a file was moved or linked rather than copied.
// For a link this is the link's own inode.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class TrashTest : public ::testing::Test {
 protected:
  fs::path local(std::string_view rel) const { return dir_ / rel; }
  fs::path in_trash(std::string_view stamp, std::string_view rel) const {
    return dir_ / ".velto-sync" / "trash" / stamp / rel;
  }
  // The last field switches the trash on; with false there, to_trash deletes for good.
  Trash trash(std::int64_t when = NOON) const { return Trash{dir_.path(), when, true}; }

  TempDir dir_;
};

TEST(TrashStamp, IsUtcToTheMillisecondAndReadsBack) {
  struct Case {
    std::int64_t ms;
    std::string_view text;
  };
  // Covers the epoch, a time before it, where -1 has to borrow from the second and land in 1969,
  // and 29 February in 2000, a century year that is a leap year.
  const Case cases[] = {
      {0, "1970-01-01T00-00-00.000Z"},
      {NOON + 123, "2024-05-01T12-00-00.123Z"},
      {-1, "1969-12-31T23-59-59.999Z"},
      {951782400000 + 999, "2000-02-29T00-00-00.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trash_stamp(c.ms), c.text);
    EXPECT_EQ(parse_trash_stamp(c.text), c.ms);
  }
  // Only the exact form trash_stamp writes is read back. Missing milliseconds, colons, a
  // thirteenth month, 29 February in a common year and a trailing suffix are all refused.
  for (const std::string_view other :
       {"2024-05-01T12-00-00Z", "2024-05-01T12:00:00.000Z", "2024-13-01T12-00-00.000Z",
        "2023-02-29T12-00-00.000Z", "2024-05-01T12-00-00.000Z-2", "notes", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(parse_trash_stamp(other), std::nullopt);
  }
}

TEST_F(TrashTest, AFileGoesByOneRenameUnderItsTimeAndItsRelativePath) {
  write_text(local("docs/a.txt"), "version 1");
  const ino_t inode = inode_of(local("docs/a.txt"));
  ASSERT_OK(to_trash(trash(), local("docs/a.txt"), "docs/a.txt"));
  EXPECT_FALSE(present(local("docs/a.txt")));
  const fs::path kept = in_trash("2024-05-01T12-00-00.000Z", "docs/a.txt");
  EXPECT_EQ(read_text(kept), "version 1");
  EXPECT_EQ(inode_of(kept), inode);  // moved, not copied
  // Only the user may look in: the file may come from a folder nobody else could open.
  for (const fs::path& folder : {kept.parent_path(), kept.parent_path().parent_path(),
                                 kept.parent_path().parent_path().parent_path()}) {
    SCOPED_TRACE(folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask leaves out the file type and the special bits. The three folders checked are docs,
    // the stamp folder and the trash itself.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// All three moves ask for NOON. The first a.txt takes .000, so the second moves on to .001. The
// path a.txt/b needs a folder named a.txt, but that name is a file under both stamps, so it ends
// up under .002.
TEST_F(TrashTest, TwoVersionsOfOnePathBothStay) {
  write_text(local("a.txt"), "version 1");
  ASSERT_OK(to_trash(trash(), local("a.txt"), "a.txt"));
  write_text(local("a.txt"), "version 2");
  ASSERT_OK(to_trash(trash(), local("a.txt"), "a.txt"));
  // A file where a folder of the path would go takes a later time too.
  write_text(local("a.txt/b"), "below");
  ASSERT_OK(to_trash(trash(), local("a.txt/b"), "a.txt/b"));
  EXPECT_EQ(read_text(in_trash("2024-05-01T12-00-00.000Z", "a.txt")), "version 1");
  EXPECT_EQ(read_text(in_trash("2024-05-01T12-00-00.001Z", "a.txt")), "version 2");
  EXPECT_EQ(read_text(in_trash("2024-05-01T12-00-00.002Z", "a.txt/b")), "below");

  std::vector<std::string> versions;
  for (const TrashedVersion& v : trashed_versions(dir_.path(), "a.txt")) {
    versions.push_back(v.stamp + (v.is_dir ? " folder " : " file ") + std::to_string(v.size));
  }
  // Under .002 the name a.txt is a folder, and its size is the sum of the files in it, here the 5
  // bytes of "below".
  EXPECT_EQ(versions, (std::vector<std::string>{"2024-05-01T12-00-00.002Z folder 5",
                                                "2024-05-01T12-00-00.001Z file 9",
                                                "2024-05-01T12-00-00.000Z file 9"}));
}

TEST_F(TrashTest, AFileAboutToBeReplacedKeepsItsBytesThroughASecondName) {
  write_text(local("a.txt"), "the old bytes");
  ASSERT_OK(keep_in_trash(trash(), local("a.txt"), "a.txt"));
  const fs::path kept = in_trash("2024-05-01T12-00-00.000Z", "a.txt");
  EXPECT_EQ(inode_of(kept), inode_of(local("a.txt")));
  write_text(dir_ / "new", "the new bytes");
  // The rename points a.txt at a new inode, and the old one lives on under its name in the trash.
  // Writing into a.txt in place would change the kept version too, since both names share one
  // inode.
  ASSERT_EQ(::rename((dir_ / "new").c_str(), local("a.txt").c_str()), 0);
  EXPECT_EQ(read_text(kept), "the old bytes");
  // A link is kept as the link, never what it points to.
  fs::create_symlink("a.txt", local("link"));
  ASSERT_OK(keep_in_trash(trash(), local("link"), "link"));
  EXPECT_TRUE(fs::is_symlink(in_trash("2024-05-01T12-00-00.000Z", "link")));
}

// With the trash off, to_trash removes a folder along with its contents, while keep_in_trash
// reports success and adds no version to the list.
TEST_F(TrashTest, WithoutATrashWhatIsRemovedIsGone) {
  write_text(local("a.txt"), "a");
  write_text(local("d/b.txt"), "b");
  const Trash off{dir_.path(), NOON, false};
  ASSERT_OK(keep_in_trash(off, local("a.txt"), "a.txt"));
  ASSERT_OK(to_trash(off, local("a.txt"), "a.txt"));
  ASSERT_OK(to_trash(off, local("d"), "d"));
  EXPECT_FALSE(present(local("a.txt")));
  EXPECT_FALSE(present(local("d")));
  EXPECT_TRUE(list_trash(dir_.path()).empty());
  // Nothing at all is success, with a trash or without.
  ASSERT_OK(to_trash(trash(), local("never"), "never"));
  ASSERT_OK(keep_in_trash(trash(), local("never"), "never"));
}

TEST_F(TrashTest, WhatCannotGoToTheTrashStaysWhereItIs) {
  write_text(local("a.txt"), "keep me");
  // A plain file in this place means no stamp folder can be made below it, so the system answers
  // "Not a directory".
  write_text(dir_ / ".velto-sync" / "trash", "a file where the trash should be");
  // Both ways must fail with the same message and leave a.txt untouched, which is why the second
  // round can use the same file.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "kept by a second name" : "moved");
    const Result<void> r = link ? keep_in_trash(trash(), local("a.txt"), "a.txt")
                                : to_trash(trash(), local("a.txt"), "a.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "cannot move \"a.txt\" to the trash: " + (dir_ / ".velto-sync" / "trash").string() +
                  ": Not a directory; it stays where it is");
    EXPECT_EQ(read_text(local("a.txt")), "keep me");
  }
}

TEST_F(TrashTest, ListsEveryFileNewestFirst) {
  write_text(local("a.txt"), "1");
  ASSERT_OK(to_trash(trash(NOON - DAY), local("a.txt"), "a.txt"));
  write_text(local("d/x.txt"), "22");
  write_text(local("d/y/z.txt"), "333");
  ASSERT_OK(to_trash(trash(), local("d"), "d"));
  write_text(local("a.txt"), "4444");
  ASSERT_OK(to_trash(trash(), local("a.txt"), "a.txt"));
  std::vector<std::string> shown;
  for (const TrashedVersion& v : list_trash(dir_.path())) {
    shown.push_back(v.stamp + " " + v.path + " " + std::to_string(v.size));
  }
  // Newer stamps come first, and paths ascend within one stamp. Only files are listed, so the
  // trashed folder d appears as its two files.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "2024-05-01T12-00-00.000Z a.txt 4",
                       "2024-05-01T12-00-00.000Z d/x.txt 2",
                       "2024-05-01T12-00-00.000Z d/y/z.txt 3",
                       "2024-04-30T12-00-00.000Z a.txt 1",
                   }));
  // Asked for by name, the folder counts as one version, with 2 + 3 = 5 bytes.
  const std::vector<TrashedVersion> folder = trashed_versions(dir_.path(), "d");
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_TRUE(folder[0].is_dir);
  EXPECT_EQ(folder[0].size, 5u);
  // On disk this path would lead to the trashed a.txt, but a path with ".." in it matches nothing.
  EXPECT_TRUE(trashed_versions(dir_.path(), "d/../a.txt").empty());
}

TEST_F(TrashTest, PurgingRemovesWhatIsOldEnoughAndNothingElse) {
  struct Case {
    std::uint64_t days;
    std::vector<std::string> left;  // the stamps left, oldest first
  };
  // An age equal to the limit is old enough to go. With 30 days, the versions aged 31 and exactly
  // 30 days are removed, and the one a millisecond younger stays, stamped 12-00-00.001 on 1 April.
  // With 0 days even a version made at NOON goes.
  const Case cases[] = {
      {30, {"2024-04-01T12-00-00.001Z", "2024-05-01T12-00-00.000Z"}},
      {1, {"2024-05-01T12-00-00.000Z"}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    fs::remove_all(dir_ / ".velto-sync");
    for (const std::int64_t age : {31 * DAY, 30 * DAY, 30 * DAY - 1, std::int64_t{0}}) {
      write_text(local("a.txt"), "a");
      ASSERT_OK(to_trash(trash(NOON - age), local("a.txt"), "a.txt"));
    }
    // This folder's name is not a stamp, so purging must leave it alone and the listing must not
    // show it.
    write_text(dir_ / ".velto-sync" / "trash" / "not ours" / "x", "x");
    purge_trash(dir_.path(), c.days, NOON);
    std::vector<std::string> left;
    // The list runs newest first; inserting at the front turns it into the oldest-first order of
    // the expected values.
    for (const TrashedVersion& v : list_trash(dir_.path())) left.insert(left.begin(), v.stamp);
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(present(dir_ / ".velto-sync" / "trash" / "not ours" / "x"));
  }
}

}  // namespace
}  // namespace velto::test
