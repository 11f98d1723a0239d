// The trash as a user meets it: the built binary against Apache. What a pass removes or
// replaces in the local folder can be listed with trash and put back with restore, and the next
// pass carries it to the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/records.h"
#include "sync/local/trash.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// A day is 86,400,000 ms. The trash takes its times in milliseconds, so an age in days can be
// subtracted straight from now_ms().
constexpr std::int64_t DAY = 24LL * 60 * 60 * 1000;

// Reads the trash in this process through list_trash, beside what the binary prints, so that
// expected output can be built around stamps that differ from run to run.
class TrashE2eTest : public BinarySuite {
 protected:
  // The times the trash holds, newest first.
  std::vector<std::string> stamps() const {
    std::vector<std::string> out;
    for (const TrashedVersion& v : list_trash(local_dir())) out.push_back(v.stamp);
    return out;
  }
};

TEST_F(TrashE2eTest, AFileDeletedOnTheServerCanBeListedAndPutBackAndGoesUpAgain) {
  write_text(local("docs/report.odt"), "my only copy");
  // This pass sends the file and so makes it a synchronised one. Without it, the path missing on
  // the server would leave the file a new local one, to be uploaded and not deleted.
  ASSERT_EQ(run().status, 0);
  server_->remove_path("docs/report.odt");
  const RunResult deleted = run();
  EXPECT_EQ(deleted.out,
            "• Scanning…\n• Applying 1 change(s)…\n  deleteLocal  docs/report.odt\n• Idle\n"
            "✓ Done — ↑0 ↓0 +dir(0/0) −local 1 −remote 0 conflicts 0\n");
  EXPECT_FALSE(present(local("docs/report.odt")));
  ASSERT_EQ(stamps().size(), 1u);
  const std::string stamp = stamps()[0];

  // "my only copy" is 12 bytes long. The 30 days apply because this test sets no trashDays of its
  // own.
  const RunResult listed = run({"trash"});
  EXPECT_EQ(listed.out, "1 version(s) in the trash, 12 B (each kept 30 days):\n  " + stamp +
                            "        12 B  docs/report.odt\n\n"
                            "Restore: velto-drive restore --path <PATH> [--at <TIME>]\n");
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.status, 0);
  // For scripts: the same versions, with the time as every JSON output gives it.
  const std::int64_t ms = list_trash(local_dir())[0].when_ms;
  // Both time fields are expected from the same when_ms, once as a number and once as text, and
  // the total in bytes equals the size of the single entry.
  const RunResult json = run({"trash", "--json"});
  EXPECT_EQ(json.out,
            "{\n"
            "  \"trashDays\": 30,\n"
            "  \"versions\": 1,\n"
            "  \"bytes\": 12,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"path\": \"docs/report.odt\",\n"
            "      \"stamp\": \"" +
                stamp +
                "\",\n"
                "      \"tsMs\": " +
                std::to_string(ms) +
                ",\n"
                "      \"time\": \"" +
                utc_text(ms) +
                "\",\n"
                "      \"size\": 12\n"
                "    }\n"
                "  ]\n"
                "}\n");
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.status, 0);

  // Without --at the path alone has to find the version. Restoring takes it out of the trash, so
  // both forms of the listing below come back empty.
  const RunResult restored = run({"restore", "--path", "docs/report.odt"});
  EXPECT_EQ(restored.out, "✓ Restored docs/report.odt from " + stamp +
                              "; the next pass sends it to the server\n");
  EXPECT_EQ(restored.err, "");
  EXPECT_EQ(restored.status, 0);
  EXPECT_EQ(read_text(local("docs/report.odt")), "my only copy");
  EXPECT_EQ(run({"trash"}).out, "The trash is empty (each kept 30 days).\n");
  EXPECT_EQ(run({"trash", "--json"}).out,
            "{\n  \"trashDays\": 30,\n  \"versions\": 0,\n  \"bytes\": 0,\n  \"entries\": []\n}\n");

  // The restored file has to count as new here: if the path still passed for a synchronised one,
  // its absence from the server would have it deleted a second time.
  const RunResult up = run();
  EXPECT_EQ(up.out,
            "• Scanning…\n• Applying 1 change(s)…\n  upload       docs/report.odt\n• Idle\n"
            "✓ Done — ↑1 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n");
  EXPECT_EQ(on_server("docs/report.odt"), "my only copy");
  expect_up_to_date();
}

TEST_F(TrashE2eTest, ADownloadOverAnUnchangedFileLeavesTheOldBytesInTheTrash) {
  server_->put_file("notes.txt", "version 1");
  ASSERT_EQ(run().status, 0);
  server_->put_file("notes.txt", "version 2, longer");
  // The local copy is untouched since the last pass, so this is a plain download and no conflict.
  ASSERT_EQ(run().status, 0);
  EXPECT_EQ(read_text(local("notes.txt")), "version 2, longer");
  ASSERT_EQ(stamps().size(), 1u);
  const std::string stamp = stamps()[0];
  // The path is taken: the old version goes beside it, and both reach the server.
  const RunResult r = run({"restore", "--path", "notes.txt", "--at", stamp.substr(0, 10)});
  // The first ten characters of the stamp were enough for --at, yet the new name carries the whole
  // stamp, set before the extension.
  const std::string beside = "notes (restored " + stamp + ").txt";
  EXPECT_EQ(r.out, "✓ Restored " + beside + " from " + stamp +
                       ", beside notes.txt, which is there already; the next pass sends it to "
                       "the server\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(local(beside)), "version 1");
  EXPECT_EQ(read_text(local("notes.txt")), "version 2, longer");
  ASSERT_EQ(run().status, 0);
  EXPECT_EQ(on_server(beside), "version 1");
}

TEST_F(TrashE2eTest, RestoreSaysWhatIsMissing) {
  // The file exists and is synchronised but was never removed or replaced, so the refusals below
  // are about the trash and not about an unknown path.
  write_text(local("a.txt"), "a");
  ASSERT_EQ(run().status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"restore"}, "✗ restore needs --path <PATH> (see: velto-drive trash)\n"},
      {{"restore", "--path", "a.txt"},
       "✗ no version of \"a.txt\" in the trash (see: velto-drive trash)\n"},
      {{"restore", "--path", "a.txt", "--at", "2020"},
       "✗ no version of \"a.txt\" in the trash from \"2020\" (see: velto-drive trash)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(TrashE2eTest, APassEmptiesTheTrashOfWhatIsOlderThanTrashDays) {
  SyncConfig c = config();
  c.trashDays = 7;
  save(c);
  fs::create_directories(local_dir());
  const std::int64_t now = now_ms();
  // The same path goes in twice, with one version on each side of the seven-day limit. The file is
  // written anew each round so that there is something to put in the trash.
  for (const std::int64_t age : {8 * DAY, 6 * DAY}) {
    write_text(local("old.txt"), "old");
    ASSERT_OK(to_trash(Trash{local_dir(), now - age, true}, local("old.txt"), "old.txt"));
  }
  ASSERT_EQ(stamps().size(), 2u);
  // Newest first, so index 0 is the version of six days ago, the one that must survive the pass.
  const std::string younger = stamps()[0];
  // Listing removes nothing: the version of eight days ago still counts until a pass runs, which
  // gives 2 × 3 = 6 B.
  EXPECT_TRUE(
      run({"trash"}).out.starts_with("2 version(s) in the trash, 6 B (each kept 7 days):\n"));
  ASSERT_EQ(run().status, 0);
  EXPECT_EQ(stamps(), std::vector<std::string>{younger});

  // Setting trashDays to 0 does not empty the trash by itself either; the version left over is
  // still listed, with a different heading, until the next pass.
  c.trashDays = 0;
  save(c);
  EXPECT_EQ(run({"trash"}).out,
            "1 version(s) in the trash, 3 B (trashDays is 0: files the sync removes are deleted, "
            "and the next pass empties it):\n  " +
                younger +
                "         3 B  old.txt\n\nRestore: velto-drive restore --path <PATH> "
                "[--at <TIME>]\n");
  ASSERT_EQ(run().status, 0);
  EXPECT_TRUE(stamps().empty());
}

}  // namespace
}  // namespace velto::test
