/*
 * Checks the file helpers: conversion of a timestamp to milliseconds, reading a whole file, and
 * replacing one atomically from a single text or from pieces passed to a sink. The write tests
 * read the file back and list its folder, since a replacement must leave either the complete new
 * content or the untouched old one, with no temporary beside it.
 */
#include "sync/core/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

TEST(ToMtimeMs, TruncatesTowardZeroOnBothSidesOfTheEpoch) {
  struct Case {
    std::int64_t seconds, nanoseconds, want;
  };
  // Nanoseconds count forward even before the epoch: -1 s and 1 ns is -999.999999 ms, which
  // truncates to -999, where rounding down would give -1000. Likewise -10 s and 500000 ns is
  // -9999.5 ms and gives -9999.
  const Case cases[] = {
      {0, 0, 0},
      {0, 900000, 0},
      {0, 1000000, 1},
      {1700000000, 999999999, 1700000000999},
      {-1, 0, -1000},
      {-1, 1, -999},
      {-1, 999000000, -1},
      {-1, 998999999, -1},
      {-1, 100000000, -900},
      {-10, 500000, -9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + "s " + std::to_string(c.nanoseconds) + "ns");
    EXPECT_EQ(to_mtime_ms(c.seconds, c.nanoseconds), c.want);
  }
}

// --- Whole files ----------------------------------------------------------------------------

TEST(WriteFileAtomically, ReplacesTheFileWithTheGivenModeAndLeavesNoTemporary) {
  test::TempDir tmp;
  // The test does not create deep/er itself, so the write has to make the missing parent folders.
  const fs::path file = tmp / "deep/er/f.json";
  ASSERT_OK(write_file_atomically(file, "first", fs::perms::owner_read | fs::perms::owner_write));
  // The length of 7 carries the text past its zero byte.
  ASSERT_OK(write_file_atomically(file, std::string_view("se\0cond", 7),
                                  fs::perms::owner_read | fs::perms::owner_write));
  const auto back = read_file(file);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, std::string("se\0cond", 7));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(tmp / "deep/er")) {
    names.push_back(item.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"f.json"});
}

TEST(WriteFileAtomically, TakesTheBytesPieceByPiece) {
  test::TempDir tmp;
  const fs::path file = tmp / "f.json";
  const std::string large(300000, 'x');
  ASSERT_OK(write_file_atomically(
      file,
      [&](const ByteSink& put) {
        put("one ");
        // An empty piece must neither end the content nor count as a failure.
        put("");
        put(large);
        put(std::string_view(" t\0o", 4));
      },
      fs::perms::owner_read | fs::perms::owner_write));
  const auto back = read_file(file);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, "one " + large + std::string(" t\0o", 4));
}

TEST(WriteFileAtomically, AFailedPieceKeepsTheOldFileAndLeavesNoTemporary) {
  test::TempDir tmp;
  const fs::path file = tmp / "f.json";
  ASSERT_OK(write_file_atomically(file, "old", fs::perms::owner_read | fs::perms::owner_write));
  // Writing past the process's file size limit fails with EFBIG once its signal is ignored.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered, to 65536 bytes, because an unprivileged process may raise that
  // again up to the hard limit.
  small.rlim_cur = 1 << 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Result<void> wrote = write_file_atomically(
      file,
      [&](const ByteSink& put) {
        // 131072 bytes is twice the limit, so this piece cannot be written whole. The small piece
        // after it must not hide the failure.
        put(std::string(1 << 17, 'x'));
        put("more");
      },
      fs::perms::owner_read | fs::perms::owner_write);
  ::setrlimit(RLIMIT_FSIZE, &before);
  // Limit and handler belong to the whole process, so both are restored before the first ASSERT
  // that could leave the test early.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(wrote);
  // The message names the requested file, not the temporary.
  EXPECT_EQ(wrote.error().message, file.string() + ": File too large");
  const auto back = read_file(file);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, "old");
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(tmp.path())) {
    names.push_back(item.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"f.json"});
}

TEST(ReadFile, FailsWithThePathAndTheSystemText) {
  test::TempDir tmp;
  const auto missing = read_file(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, (tmp / "nope").string() + ": No such file or directory");
  // On Linux a folder can be opened for reading and fails only when read, so that later error has
  // to be reported too.
  const auto folder = read_file(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, tmp.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace velto
