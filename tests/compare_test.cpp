/*
 * Compares a local file with its copy on a WebDAV test server through same_content, and checks
 * that a case which cannot be judged comes back as an error instead of a verdict. Each test puts
 * one side on the server and writes the other into a temporary folder, then hands over the
 * LocalEntry that scanned builds with lstat, or one altered to look older.
 */
#include "sync/compare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sync/files.h"
#include "sync/webdav.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// The scan's view of a local file right now.
LocalEntry scanned(const fs::path& path) {
  struct stat st {};
  // lstat describes a symlink itself and not its target, so the entry for a link carries the
  // link's own size and time.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return LocalEntry{static_cast<std::uint64_t>(st.st_size),
                    to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), false};
}

using SameContentTest = DavSuite;

TEST_F(SameContentTest, ReadsBothSidesToTheEndAndStopsAtTheFirstDifference) {
  const std::string big(300 * 1024, 'x');  // more than one piece of the transfer
  struct Case {
    const char* name;
    std::string theirs, mine;
    bool same;
  };
  const Case cases[] = {
      {"equal", "hello", "hello", true},
      {"empty", "", "", true},
      {"equal and large", big, big, true},
      {"last byte differs", "hello", "hellO", false},
      {"first byte of a large file differs", "y" + big.substr(1), big, false},
      {"server's longer", "hello!", "hello", false},
      {"server's shorter", "hell", "hello", false},
  };
  TempDir dir;
  WebDavClient client = server_->client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->put_file("f.bin", c.theirs);
    write_text(dir / "f.bin", c.mine);
    Result<bool> same = same_content(client, "f.bin", dir / "f.bin", scanned(dir / "f.bin"));
    ASSERT_OK(same);
    EXPECT_EQ(*same, c.same);
  }
}

TEST_F(SameContentTest, NeverTakesAnUntrustworthyComparisonForEquality) {
  TempDir dir;
  WebDavClient client = server_->client();
  server_->put_file("f.txt", "hello");
  write_text(dir / "f.txt", "hello");
  const LocalEntry seen = scanned(dir / "f.txt");

  LocalEntry older = seen;
  older.mtime_ms -= 1000;  // the file changed after the scan
  // The Result is tested here, not the bool inside it: false means the call failed, whereas
  // contents found to differ give a successful Result that holds false.
  EXPECT_FALSE(same_content(client, "f.txt", dir / "f.txt", older));

  fs::create_symlink(dir / "f.txt", dir / "link");
  EXPECT_FALSE(same_content(client, "f.txt", dir / "link", scanned(dir / "link")));

  EXPECT_FALSE(same_content(client, "missing.txt", dir / "f.txt", seen));  // 404
}

}  // namespace
}  // namespace velto::test
