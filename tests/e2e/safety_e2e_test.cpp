// What must never be lost, as a user meets it: the built binary against Apache, with edits on
// both sides that a careless pass would overwrite or delete.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sync/state/journal.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/stamps.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// Starting at 100 keeps the names equally long, so they sort in numeric order: 0 gives f100.txt, 7
// gives f107.txt and 29 gives f129.txt.
std::string numbered(int i) { return "f" + std::to_string(100 + i) + ".txt"; }

// `local` is made public because the mass deletion cases call it through a SafetyE2eTest
// reference, which protected access from a test's derived class would not allow.
class SafetyE2eTest : public BinarySuite {
 public:
  using BinarySuite::local;

 protected:
  // `count` files synchronised on both sides, f100.txt, f101.txt, ...
  void sync_files(int count) {
    for (int i = 0; i < count; ++i) write_text(local(numbered(i)), "content " + std::to_string(i));
    const RunResult r = run();
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The raw text, not the parsed entries, so that a pass that rewrites the journal with different
  // bytes is noticed.
  std::string journal_bytes() const { return read_text(local(".velto-sync/journal.json")); }
};

// Deleting a folder here must not take along what the server gained in it since the last pass. The
// files unchanged there are still deleted, so `want` holds neither d/b.txt nor an unchanged
// d/a.txt.
TEST_F(SafetyE2eTest, AFolderDeletedHereKeepsWhatTheServerAddedOrChangedInIt) {
  struct Case {
    const char* name;
    std::function<void(const DavServer&)> server_change;
    Files want;  // what both sides hold in the end
  };
  const std::vector<Case> cases = {
      {"new file",
       [](const DavServer& s) { s.put_file("d/new.txt", "new"); },
       {{"d/new.txt", "new"}}},
      {"changed file",
       [](const DavServer& s) { s.put_file("d/a.txt", "a, changed"); },
       {{"d/a.txt", "a, changed"}}},
      {"new folder",
       [](const DavServer& s) { s.put_file("d/inner/x.txt", "x"); },
       {{"d/inner/x.txt", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear();
    // The state folder lies inside the local folder and goes with it. A journal left from the case
    // before would make the emptied server look like deletions.
    fs::remove_all(local_dir());
    write_text(local("d/a.txt"), "a");
    write_text(local("d/b.txt"), "b");
    ASSERT_EQ(run().status, 0);

    // The deletion here and the change there both fall between two passes, so the next one has to
    // weigh them together.
    fs::remove_all(local("d"));
    c.server_change(*server_);
    const RunResult first = run();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    // The line break in the searched text matters: "deleteRemote d/b.txt" is expected, and just
    // the deletion of the folder itself must not appear.
    EXPECT_EQ(count_of(first.out, "deleteRemote d\n"), 0u) << first.out;
    expect_up_to_date();
    EXPECT_EQ(files_below(local_dir()), c.want);
    EXPECT_EQ(files_below(server_->data_path()), c.want);
  }
}

// The mirror image of the test above: the server loses the folder while a file is added to it
// here.
TEST_F(SafetyE2eTest, AFolderDeletedOnTheServerComesBackWithTheNewFileInOnePass) {
  write_text(local("a/synced.txt"), "synced");
  ASSERT_EQ(run().status, 0);
  server_->remove_path("a");
  write_text(local("a/new.txt"), "new");
  const RunResult r = run();
  // The folder is made again before the upload that needs it. The synchronised file was not edited
  // here, so its deletion on the server is carried out locally instead of being undone by a new
  // upload. In "+dir(0/1)" the second number counts folders made on the server.
  EXPECT_EQ(r.out,
            "• Scanning…\n"
            "• Applying 3 change(s)…\n"
            "  mkdirRemote  a\n"
            "  upload       a/new.txt\n"
            "  deleteLocal  a/synced.txt\n"
            "• Idle\n"
            "✓ Done — ↑1 ↓0 +dir(0/1) −local 1 −remote 0 conflicts 0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(on_server("a/new.txt"), "new");
  EXPECT_FALSE(present(local("a/synced.txt")));
  expect_up_to_date();
}

TEST_F(SafetyE2eTest, AnEditSavedWhileItsFileDownloadsIsKept) {
  write_text(local("big.bin"), "first");
  ASSERT_EQ(run().status, 0);
  const std::string theirs(3 << 20, 's');
  server_->put_file("big.bin", theirs);

  // 512 KiB/s: the 3 MiB download takes about six seconds, time enough to edit meanwhile.
  RunningBinary pass({"run", "--down-limit", "512"}, options());
  ASSERT_TRUE(pass.wait_for_output("  download     big.bin\n", 1, std::chrono::seconds(30)));
  const fs::path state = local(".velto-sync");
  // The operation line alone does not prove that data has arrived. Waiting for a download- file
  // with bytes in it puts the edit below in the middle of the transfer.
  ASSERT_TRUE(pass.wait_until(
      [&] {
        // With the error code a state folder that cannot be opened gives an empty loop, and the
        // condition is tried again until the time runs out.
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(state, ec)) {
          if (item.path().filename().string().starts_with("download-") &&
              fs::file_size(item.path(), ec) > 0) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30)));
  write_text(local("big.bin"), "mine, saved during the download");
  // The summary is awaited before the process is stopped, so the pass has dealt with the finished
  // download by then.
  ASSERT_TRUE(pass.wait_for_output("✓ Done", 1, std::chrono::seconds(60)));
  const RunResult r = pass.stop();
  EXPECT_EQ(count_of(r.out,
                     "  error        download big.bin: \"big.bin\" changed here while it "
                     "downloaded; the local version is kept and the next pass settles the two\n"),
            1u)
      << r.out;
  EXPECT_EQ(read_text(local("big.bin")), "mine, saved during the download");

  // Changed on both sides now: the next pass keeps both versions, on both sides.
  const RunResult next = run();
  EXPECT_EQ(count_of(next.out, "  conflict     big.bin\n"), 1u) << next.out;
  const Files here = files_below(local_dir());
  // The server's version takes the original name, and the local edit moves to a copy beside it.
  // Two files in all means that exactly one copy was made.
  EXPECT_EQ(here.at("big.bin"), theirs);
  EXPECT_EQ(here.size(), 2u);
  for (const auto& [path, content] : here) {
    if (path != "big.bin") {
      // The conflict mark goes before the extension, so the copy remains a .bin file.
      EXPECT_TRUE(std::regex_match(path, std::regex(R"(big \(conflict )" + STAMP + R"(\)\.bin)")));
      EXPECT_EQ(content, "mine, saved during the download");
    }
  }
  // The copy has been uploaded as well, so neither version exists on one side alone.
  EXPECT_EQ(files_below(server_->data_path()), here);
}

// Without a journal nothing tells which side changed, so equal content has to count as agreement;
// otherwise 50 files would give 50 conflicts.
TEST_F(SafetyE2eTest, IdenticalFilesWithoutAJournalAreAgreedOnAndOnlyRealDifferencesConflict) {
  for (int i = 0; i < 50; ++i) {
    const std::string content = "same content " + std::to_string(i);
    write_text(local(numbered(i)), content);
    server_->put_file(numbered(i), content);
  }
  // Same length, last byte different: only reading both can tell.
  server_->put_file(numbered(7), "same content X");
  // Both versions of f107.txt are 14 bytes long, so comparing sizes would take them for equal.
  write_text(local(numbered(7)), "same content Y");

  const RunResult r = run();
  // The whole output has to match, so a second operation line would fail the test. A pattern is
  // needed because the copy's name carries a stamp that differs from run to run.
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex("• Scanning…\n"
                                         "• Applying 1 change\\(s\\)…\n"
                                         "  conflict     f107.txt\n"
                                         "• Idle\n"
                                         "✓ Done — ↑0 ↓0 \\+dir\\(0/0\\) −local 0 −remote 0 "
                                         "conflicts 1\n"
                                         "  conflict copies: f107 \\(conflict " +
                                         STAMP + "\\)\\.txt\n")))
      << r.out;
  // The 50 files and the one conflict copy.
  EXPECT_EQ(files_below(local_dir()).size(), 51u);
  EXPECT_EQ(files_below(server_->data_path()).size(), 51u);
  expect_up_to_date();

  // A lost state folder of a synchronised pair is the same situation.
  fs::remove_all(local(".velto-sync"));
  // The conflict copy is on both sides by now, so the 51 pairs are found equal by content and no
  // further copy appears.
  expect_up_to_date();
  EXPECT_EQ(files_below(local_dir()).size(), 51u);
}

// The guard has to work in both directions. Each case deletes all 30 files on one side, which is
// 100% against a limit of 50%, and differs just in the side the message names.
TEST_F(SafetyE2eTest, AMassDeletionStopsThePassUntilItIsAllowed) {
  struct Case {
    const char* name;
    std::function<void(SafetyE2eTest&)> delete_files;
    const char* side;
  };
  const std::vector<Case> cases = {
      {"deleted here",
       [](SafetyE2eTest& t) {
         for (int i = 0; i < 30; ++i) fs::remove(t.local(numbered(i)));
       },
       "on the server"},
      {"deleted on the server",
       [](SafetyE2eTest&) {
         // The lambda captures nothing; it can use server_ because that is a static member.
         for (int i = 0; i < 30; ++i) server_->remove_path(numbered(i));
       },
       "in the local folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear();
    fs::remove_all(local_dir());
    sync_files(30);
    // Taken before the deletion, to show that the stopped pass did not record the files as gone.
    // If it had, the next pass would no longer see a mass deletion.
    const std::string journal = journal_bytes();
    c.delete_files(*this);

    const RunResult stopped = run();
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.out, "• Scanning…\n");
    EXPECT_EQ(stopped.err,
              std::string("✗ this pass would delete 30 of the 30 synchronised files ") + c.side +
                  ", more than maxDeletePercent (50%) allows; nothing was changed. If "
                  "that is what you want, run once: velto-drive run "
                  "--allow-mass-delete\n");
    EXPECT_EQ(journal_bytes(), journal);
    // One side is empty and the other still holds its 30 files, so the sum is 30 in either case.
    // Files deleted or brought back by the stopped pass would change it.
    EXPECT_EQ(files_below(local_dir()).size() + files_below(server_->data_path()).size(), 30u);

    const RunResult allowed = run({"run", "--allow-mass-delete"});
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    // The shortened text matches deleteLocal and deleteRemote alike, so one check serves both
    // cases.
    EXPECT_EQ(count_of(allowed.out, "  delete"), 30u);
    EXPECT_TRUE(files_below(local_dir()).empty());
    EXPECT_TRUE(files_below(server_->data_path()).empty());
    expect_up_to_date();
  }
}

TEST_F(SafetyE2eTest, AFewDeletionsOrAGuardSetTo100GoThrough) {
  sync_files(30);
  // 5 of 30 is about 17%, below the limit, so the pass needs no permission.
  for (int i = 0; i < 5; ++i) fs::remove(local(numbered(i)));
  const RunResult few = run();
  EXPECT_EQ(few.status, 0) << few.err;
  EXPECT_EQ(count_of(few.out, "  deleteRemote "), 5u);

  SyncConfig off = config();
  // A share of deleted files cannot be more than 100%, so this value switches the guard off. The
  // 25 files left are then deleted in full without the command line option.
  off.maxDeletePercent = 100;
  save(off);
  for (int i = 5; i < 30; ++i) server_->remove_path(numbered(i));
  const RunResult all = run();
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(count_of(all.out, "  deleteLocal "), 25u);
}

TEST_F(SafetyE2eTest, TwoRunsAtOnceNeverBothWorkOnTheFolder) {
  sync_files(3);
  write_text(local("big.bin"), std::string(2 << 20, 'b'));
  // 256 KiB/s: the upload takes about eight seconds.
  RunningBinary first({"run", "--up-limit", "256"}, options());
  // Once the upload is announced the first run is at work on the folder and, at this rate, stays
  // so for seconds. A second run started earlier might get there first.
  ASSERT_TRUE(first.wait_for_output("  upload       big.bin\n", 1, std::chrono::seconds(30)));
  const RunResult second = run();
  EXPECT_EQ(second.status, 1);
  // The second run gives up before it prints even the scanning line.
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "✗ another velto-drive process is synchronising \"" + local_dir().string() +
                            "\"; try again once it has finished\n");
  ASSERT_TRUE(first.wait_for_output("✓ Done", 1, std::chrono::seconds(60)));
  EXPECT_EQ(first.stop().err, "");
  // Three small files and big.bin: the refused run neither disturbed the upload nor left anything
  // behind.
  EXPECT_EQ(files_below(local_dir()).size(), 4u);
  EXPECT_EQ(files_below(server_->data_path()), files_below(local_dir()));
  expect_up_to_date();
}

TEST_F(SafetyE2eTest, ALocalFolderThatCannotBeOneStopsThePassBeforeAnythingIsShownOrSent) {
  route_through_proxy();
  const fs::path place = home_ / "places";
  write_text(place / "file", "a file, not a folder");
  // The link's target does not exist. The name is taken all the same, so making a folder there
  // fails with "File exists".
  fs::create_symlink(place / "nowhere", place / "dangling");
  struct Case {
    const char* name;
    fs::path folder;
    std::string reason;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a file in its place", place / "file", "Not a directory", {"run"}},
      {"a file on the way to it", place / "file" / "below", "Not a directory", {"run"}},
      {"a link to nothing in its place", place / "dangling", "File exists", {"run"}},
      {"a file in its place, dry run", place / "file", "Not a directory", {"run", "--dry-run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncConfig settings = config();
    settings.localDir = c.folder.string();
    save(settings);
    // The count is taken for each case, since the proxy's record keeps growing. An equal count
    // afterwards shows that the folder is checked before the first request.
    const std::size_t sent = proxy_->requests().size();
    const RunResult r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "✗ " + c.folder.string() + ": " + c.reason + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(proxy_->requests().size(), sent);
  }
  EXPECT_EQ(read_text(place / "file"), "a file, not a folder");
  EXPECT_TRUE(fs::is_symlink(place / "dangling"));
  // The target must not have been created through the link either.
  EXPECT_FALSE(fs::exists(place / "nowhere"));

  // A missing folder is made, with the folders above it, once the server has answered.
  SyncConfig settings = config();
  // Two levels are missing here, unlike the cases above, where something that is not a folder is
  // in the way.
  settings.localDir = (place / "new" / "folder").string();
  save(settings);
  const RunResult r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(place / "new" / "folder" / ".velto-sync"));
}

// A state file that cannot be read is renamed aside, never written over, and the pass goes on
// without it; the conflicts it makes are recorded in a new register.
TEST_F(SafetyE2eTest, ADamagedStateFileIsKeptAsideNamedAndNeverOverwritten) {
  const char* const files[] = {"journal.json", "conflicts.json", "activity.json"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    server_->clear();
    fs::remove_all(local_dir());
    write_text(local("a.txt"), "base");
    ASSERT_EQ(run().status, 0);
    // Changes on both sides make the pass record a conflict. It therefore has to write the
    // register even in the round where the register is the damaged file, which is when overwriting
    // would be tempting.
    write_text(local("a.txt"), "mine");
    server_->put_file("a.txt", "theirs, changed there");
    // Broken in two ways: the path is a number, and the text ends inside a string.
    const std::string damage = "[{\"path\": 1}, \"cut off";
    write_text(local(".velto-sync") / file, damage);

    const RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.out, "  conflict     a.txt\n"), 1u) << r.out;
    // The path is matched literally, so its special characters are escaped first: ".velto-sync"
    // becomes "\.velto-sync". The group takes the name up to the comma, to find the file that was
    // kept aside.
    const std::regex line("• " +
                          std::regex_replace((local(".velto-sync") / file).string(),
                                             std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          " cannot be read; kept aside as ([^,]+), and read as empty\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_match(r.err, found, line)) << r.err;
    const std::string aside = found[1];
    EXPECT_TRUE(std::regex_match(aside, std::regex(std::string(file) + "\\.damaged-" + STAMP)))
        << aside;
    EXPECT_EQ(read_text(local(".velto-sync") / aside), damage);
    // One conflict is listed whichever file was damaged, so the new register holds the one just
    // made and nothing read from the damage.
    const RunResult listed = run({"conflicts"});
    EXPECT_TRUE(listed.out.starts_with("1 unresolved conflict(s):\n  a.txt\n")) << listed.out;
    EXPECT_EQ(listed.err, "");
    expect_up_to_date();
    // A later pass leaves the kept file alone too.
    EXPECT_EQ(read_text(local(".velto-sync") / aside), damage);
  }
}

// The conflict itself is carried out, but its record cannot be saved. The pass has to report that
// and hold on to the record, or the copy would exist without being listed.
TEST_F(SafetyE2eTest, ConflictRecordsThatCannotBeRegisteredWaitForTheNextPass) {
  route_through_proxy();
  write_text(local("a.txt"), "base");
  ASSERT_EQ(run().status, 0);
  write_text(local("a.txt"), "mine");
  server_->put_file("a.txt", "theirs, changed there");
  const fs::path register_file = local(".velto-sync/conflicts.json");
  // The rule alters no request; it is used to act in the middle of a pass. Writing a file below
  // the register's path turns that path into a folder when the pass fetches the server's version,
  // after the pass has started and before it saves its records.
  proxy_->set_rule([&](const ProxiedRequest& request) {
    // Nothing replaces a folder that holds something.
    if (request.method == "GET") write_text(register_file / "in the way", "x");
    return Fault{};
  });
  const RunResult r = run();
  // Without this, a later fetch would put the obstacle back.
  proxy_->set_rule(nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count_of(r.out, "  conflict     a.txt\n"), 1u) << r.out;
  EXPECT_EQ(r.err, "✗ cannot write the conflict register: " + register_file.string() +
                       ": Is a directory; 1 new conflict record(s) are kept for the next pass\n");

  // With the obstacle gone, the next pass can write the record it was left.
  fs::remove_all(register_file);
  const RunResult next = run();
  EXPECT_EQ(next.status, 0) << next.err;
  const RunResult listed = run({"conflicts"});
  // Neither side was edited between the two passes, so this entry is the kept record. It still
  // names the local copy, which shows that the record survived with its details.
  EXPECT_TRUE(
      std::regex_match(listed.out, std::regex("1 unresolved conflict\\(s\\):\n  a\\.txt\n      "
                                              "local copy: a \\(conflict " +
                                              STAMP + "\\)\\.txt\n\nResolve: .*\n")))
      << listed.out;
}

}  // namespace
}  // namespace velto::test
