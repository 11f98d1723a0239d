/*
 * Checks the helpers that turn relative paths into places below the local folder and that remove
 * or put files there. Path checks come first: each segment is judged before it is joined, and what
 * could lead outside is refused with a message naming the segment. The later tests work on real
 * files, comparing what lies on disk afterwards with what the call returned and with files outside
 * that had to stay as they were.
 */
#include "sync/local/local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/check.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

TEST(Depth, CountsOnlyNonEmptySegments) {
  struct Case {
    std::string_view rel;
    std::size_t want;
  };
  // Empty pieces come from leading, trailing and doubled slashes, so "/a/" counts 1 and "//"
  // counts 0.
  const Case cases[] = {{"", 0}, {"a", 1}, {"a/b/c", 3}, {"a//b", 2}, {"/a/", 1}, {"//", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(depth(c.rel), c.want);
  }
}

TEST(LocalPath, AppendsEachNonEmptySegment) {
  TempDir dir;
  struct Case {
    std::string_view rel;
    fs::path want;
  };
  const Case cases[] = {
      {"", dir.path()},
      {"a.txt", dir / "a.txt"},
      {"a//b/", dir / "a" / "b"},
      {"/etc/passwd", dir / "etc" / "passwd"},  // a leading slash is no root
      {"C:/x", dir / "C:" / "x"},
      {"a\\..\\b", dir / "a\\..\\b"},  // a backslash is an ordinary character here
      {"...", dir / "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // The result has no leading-slash special case to fall into: plain fs::path joining would
    // replace the folder by "/etc/passwd", so the segments have to be appended one at a time.
    const Result<fs::path> got = local_path(dir.path(), c.rel);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(LocalPath, RefusesWhatCouldLeadOutsideTheFolder) {
  TempDir root;
  const fs::path dir = root / "local";
  const fs::path outside = root / "outside";
  fs::create_directories(dir);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir / "link");
  write_text(dir / "file", "x");
  struct Case {
    std::string rel, message;
  };
  // The message names the first segment at fault, which is "link" for "link/deeper/x" too. The NUL
  // row gives its length of 3, as the string would otherwise end after "a". Its message shows the
  // NUL as a backslash and a zero, because a raw string keeps both characters.
  const Case cases[] = {
      {"../x", R"(local path "../x": the segment ".." would leave the local folder)"},
      {"a/../../x", R"(local path "a/../../x": the segment ".." would leave the local folder)"},
      {"./x", R"(local path "./x": the segment "." would leave the local folder)"},
      {"..", R"(local path "..": the segment ".." would leave the local folder)"},
      {std::string("a\0b", 3), R"(local path "a\0b": a name holds a NUL byte)"},
      {"link/x", R"(local path "link/x": "link" is a symbolic link)"},
      {"link/deeper/x", R"(local path "link/deeper/x": "link" is a symbolic link)"},
      {"file/x", R"(local path "file/x": "file" is not a folder)"},
      {".velto-sync/journal.json",
       R"(local path ".velto-sync/journal.json": ".velto-sync" is the sync state folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const Result<fs::path> got = local_path(dir, c.rel);
    // Prints the path that was wrongly allowed. The rows after it are not run then, as reading an
    // error from a success would make no sense.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message, c.message);
  }
  // The last segment may be a link: an operation on it acts on the link itself.
  EXPECT_OK(local_path(dir, "link"));
  // Below a folder that does not exist yet, nothing can be a link.
  EXPECT_OK(local_path(dir, "new/deeper/x"));
}

TEST(RemoveAll, RemovesLinksButNeverWhatTheyPointTo) {
  TempDir root;
  write_text(root / "target" / "keep.txt", "keep");
  write_text(root / "target.txt", "keep");
  fs::create_directories(root / "local" / "tree" / "sub");
  fs::create_directory_symlink(root / "target", root / "local" / "tree" / "sub" / "to-dir");
  fs::create_symlink(root / "target.txt", root / "local" / "tree" / "to-file");
  fs::create_directory_symlink(root / "target", root / "local" / "dir-link");
  fs::create_symlink(root / "nowhere", root / "local" / "dangling");

  // A folder holding links, a link to a folder, a link to nothing and a name that does not exist.
  // The last must succeed too, so removing something twice is no failure.
  for (const char* name : {"tree", "dir-link", "dangling", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_OK(velto::remove_all(root / "local" / name));
    std::error_code ec;
    // Looks at the link itself. A plain exists() follows links and would call "dangling" gone even
    // if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "local" / name, ec)));
  }
  EXPECT_EQ(read_text(root / "target" / "keep.txt"), "keep");
  EXPECT_EQ(read_text(root / "target.txt"), "keep");
}

TEST(PutDownloadInPlace, DatesTheFileAsToldBeforeItTakesItsName) {
  TempDir root;
  const fs::path dir = root / "local";
  fs::create_directories(dir);
  struct Case {
    std::int64_t mtime_s;
    bool replaces;  // over a file the scan saw, or into a free place
  };
  const Case cases[] = {
      {1'546'345'678, false},
      {1'546'345'678, true},
      {-86'400, false},  // 1969-12-31
      {NO_MTIME, true},  // no date given: the file keeps the time of its writing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mtime_s) + (c.replaces ? " over a file" : ""));
    // Written anew for each row, since a replacing row leaves the downloaded content in it.
    write_text(dir / "old.txt", "old");
    struct stat old {};
    ASSERT_EQ(::stat((dir / "old.txt").c_str(), &old), 0);
    // What a scan would have noted, in whole milliseconds: 2 s and 345,678,901 ns become 2345. It
    // must be read after the write above, as it tells the call which state of the file may be
    // replaced.
    const LocalEntry seen{
        static_cast<std::uint64_t>(old.st_size),
        std::int64_t{old.st_mtim.tv_sec} * 1000 + old.st_mtim.tv_nsec / 1'000'000};
    // Clears what an earlier row put there, so the rows without a replacement find the place free.
    fs::remove(dir / "new.txt");
    Result<TempFile> temp = open_temp_file(dir, DOWNLOAD_PREFIX);
    ASSERT_TRUE(temp) << temp.error().message;
    ASSERT_EQ(::write(temp->fd(), "fresh", 5), 5);
    struct stat written {};
    // Read before the temporary file is moved into the call, because its descriptor must not be
    // used through temp afterwards. The time is needed for the row without a date.
    ASSERT_EQ(::fstat(temp->fd(), &written), 0);
    const std::string rel = c.replaces ? "old.txt" : "new.txt";
    Result<LocalEntry> placed =
        put_download_in_place(std::move(*temp), dir / rel, rel, c.replaces ? &seen : nullptr,
                              c.mtime_s, Trash{dir, 0, false});
    ASSERT_OK(placed);
    struct stat now {};
    ASSERT_EQ(::stat((dir / rel).c_str(), &now), 0);
    EXPECT_EQ(read_text(dir / rel), "fresh");
    // Without a date the time of writing must survive the move into place. A given date is in
    // whole seconds, so its nanoseconds are then checked to be 0.
    const std::int64_t want_s = c.mtime_s == NO_MTIME ? written.st_mtim.tv_sec : c.mtime_s;
    EXPECT_EQ(now.st_mtim.tv_sec, want_s);
    if (c.mtime_s != NO_MTIME) {
      EXPECT_EQ(now.st_mtim.tv_nsec, 0);
    }
    // What the journal takes is what the file now has.
    EXPECT_EQ(placed->mtime_ms,
              std::int64_t{now.st_mtim.tv_sec} * 1000 + now.st_mtim.tv_nsec / 1'000'000);
    // The five bytes of "fresh", and not the three of the "old" file it may have replaced.
    EXPECT_EQ(placed->size, 5u);
  }
}

}  // namespace
}  // namespace velto::test
