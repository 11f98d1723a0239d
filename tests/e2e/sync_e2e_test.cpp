// Synchronising as a user meets it: the built binary against Apache, its output and the two
// trees afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "sync/state/config.h"
#include "sync/state/conflicts.h"
#include "sync/state/journal.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/loopback.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::count_of;
using test::present;
using test::read_text;
using test::run_binary;
using test::RunOptions;
using test::RunResult;
using test::TempDir;
using test::write_text;

// Runs the binary as a separate process on prepared folders and compares the lines it prints with
// the files on both sides. SetUp saves a configuration in a temp home, and the runs read it, so a
// test passes only the arguments it is about. Passes build on each other: one leaves state in the
// local folder that lets the next tell an edit or a deletion from something new. Many tests
// therefore close with a pass that must print exactly the text below. The watch tests start the
// binary in the background, wait for output and then stop it.
const std::string UP_TO_DATE =
    "• Scanning…\n• Up to date\n• Idle\n✓ Done — ↑0 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n";
// Matches a time such as 2024-01-31T12-30-05Z, with hyphens in the time of day too. The round
// brackets around it in a copy's name are left to the patterns that use it.
const std::string STAMP = R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)";

// Every test runs against a server that lists whole trees and one that does not.
class SyncE2eTest : public test::BothListings<test::DavSuite> {
 protected:
  void SetUp() override {
    BothListings::SetUp();
    if (HasFatalFailure()) return;
    SyncConfig config = server_->config_for(local_dir());
    // Short, so that the watch tests get through several passes quickly.
    config.intervalMs = 200;
    save(config);
  }

  void save(const SyncConfig& config) {
    ASSERT_OK(save_config(test::default_config(home_.path()), config));
  }
  // Every run gets its own home and configuration folder, so no test sees a real account.
  RunOptions options() const { return test::isolated_options(home_.path()); }
  // Arguments given replace the default, so a call with options must name the command as well, as
  // {"run", "--exclude", ...} does.
  RunResult run(std::vector<std::string> args = {"run"}) const {
    return run_binary(args, options());
  }
  // A run that must succeed and find nothing to do.
  void expect_up_to_date() const {
    // The whole output is compared, so a change that the pass before carried out but did not
    // record would show here as an extra line.
    const RunResult r = run();
    EXPECT_EQ(r.out, UP_TO_DATE);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  fs::path local_dir() const { return home_ / "sync" / "here"; }
  fs::path local(std::string_view rel) const { return local_dir() / rel; }
  std::string on_server(std::string_view rel) const { return read_text(server_->data_path(rel)); }

  TempDir home_;
};
INSTANTIATE_TEST_SUITE_P(Apache, SyncE2eTest, test::BOTH_LISTINGS, test::listing_name);

TEST_P(SyncE2eTest, FirstRunFillsAMissingFolderAndTheNextFindsNothingToDo) {
  server_->put_file("docs/a.txt", "a");
  const RunResult r = run();
  // The folder counts as a change of its own, hence 2 for one file, and comes first so that the
  // download has a place to land. The pair after +dir is folders made locally, then on the server.
  // The minus signs are U+2212 and not hyphens, so a retyped line may look right and still not
  // match.
  EXPECT_EQ(r.out,
            "• Scanning…\n"
            "• Applying 2 change(s)…\n"
            "  mkdirLocal   docs\n"
            "  download     docs/a.txt\n"
            "• Idle\n"
            "✓ Done — ↑0 ↓1 +dir(1/0) −local 0 −remote 0 conflicts 0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(local("docs/a.txt")), "a");
  expect_up_to_date();
}

TEST_P(SyncE2eTest, OneUploadPrintsExactlyFiveLines) {
  write_text(local("notes.txt"), "notes");
  const RunResult r = run();
  // The action is padded to twelve characters and followed by a blank: upload has seven blanks
  // after it, deleteRemote just one.
  EXPECT_EQ(r.out,
            "• Scanning…\n"
            "• Applying 1 change(s)…\n"
            "  upload       notes.txt\n"
            "• Idle\n"
            "✓ Done — ↑1 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(on_server("notes.txt"), "notes");
  expect_up_to_date();
}

TEST_P(SyncE2eTest, ChangesOnEitherSideAreCarriedToTheOther) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    write_text(local(name), std::string("first ") + name);
  }
  write_text(local("gone/inner.txt"), "inner");
  // This pass records the common state. Without it, c.txt missing here but present on the server
  // would look like a new file to download, not a deletion to carry over.
  ASSERT_EQ(run().status, 0);

  write_text(local("a.txt"), "a, edited here");
  server_->put_file("b.txt", "b, edited on the server");
  fs::remove(local("c.txt"));
  server_->remove_path("d.txt");
  write_text(local("e.txt"), "new here");
  server_->put_file("f.txt", "new on the server");
  server_->remove_path("gone");
  const RunResult r = run();
  // Four transfers in path order, whatever their direction, then four deletions, deepest first.
  // Removing "gone" on the server was one step but gives two lines, since its file goes before the
  // folder. With d.txt that makes the 3 local deletions.
  EXPECT_EQ(r.out,
            "• Scanning…\n"
            "• Applying 8 change(s)…\n"
            "  upload       a.txt\n"
            "  download     b.txt\n"
            "  upload       e.txt\n"
            "  download     f.txt\n"
            "  deleteLocal  gone/inner.txt\n"
            "  deleteRemote c.txt\n"
            "  deleteLocal  d.txt\n"
            "  deleteLocal  gone\n"
            "• Idle\n"
            "✓ Done — ↑2 ↓2 +dir(0/0) −local 3 −remote 1 conflicts 0\n");
  EXPECT_EQ(on_server("a.txt"), "a, edited here");
  EXPECT_EQ(read_text(local("b.txt")), "b, edited on the server");
  EXPECT_FALSE(present(server_->data_path("c.txt")));
  EXPECT_FALSE(present(local("d.txt")));
  EXPECT_EQ(on_server("e.txt"), "new here");
  EXPECT_EQ(read_text(local("f.txt")), "new on the server");
  EXPECT_FALSE(present(local("gone")));
  expect_up_to_date();
}

TEST_P(SyncE2eTest, ConflictsKeepTheLocalVersionAsACopyAndCanBeResolved) {
  write_text(local("both.txt"), "mine");
  server_->put_file("both.txt", "theirs");
  // The names say where the folder is: folder-here is a folder locally and a file on the server,
  // folder-there the reverse. No pass has run yet, so there is no earlier common version that
  // could settle which side changed.
  write_text(local("folder-here/x.txt"), "x");
  server_->put_file("folder-here", "a file on the server");
  write_text(local("folder-there"), "a file here");
  server_->put_file("folder-there/y.txt", "y");
  const RunResult r = run();
  EXPECT_EQ(r.status, 0);
  // The copies' names carry the time, so the lines are matched as patterns.
  const std::regex want(
      "• Scanning…\n"
      "• Applying 4 change\\(s\\)…\n"
      "  conflict     both.txt\n"
      "  conflict     folder-here\n"
      "  conflict     folder-there\n"
      // folder-here/x.txt goes with its folder's copy; the next pass carries the copy.
      "  download     folder-there/y.txt\n"
      "• Idle\n"
      "✓ Done — ↑0 ↓1 \\+dir\\(0/0\\) −local 0 −remote 0 conflicts 3\n"
      "  conflict copies: both \\(conflict " +
      STAMP + "\\)\\.txt, folder-here \\(conflict " + STAMP + "\\), folder-there \\(conflict " +
      STAMP + "\\)\n");
  // regex_match has to cover the whole output, so an extra line fails as well. A conflict's own
  // transfers stay out of the totals: both.txt came down and its copy went up, as checked below,
  // yet the summary counts only the download of y.txt.
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;

  const std::vector<Conflict> records = load_conflicts(local_dir()).value;
  // Fatal, because three records are read by index below, in the order of the conflict lines.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(read_text(local(records[0].conflictCopy)), "mine");
  EXPECT_EQ(on_server(records[0].conflictCopy), "mine");
  EXPECT_EQ(read_text(local("both.txt")), "theirs");
  // The copy is a folder here: the local one was moved aside whole, with x.txt in it, to free its
  // name for the server's file.
  EXPECT_EQ(read_text(local(records[1].conflictCopy + "/x.txt")), "x");
  EXPECT_EQ(read_text(local("folder-here")), "a file on the server");
  EXPECT_EQ(read_text(local(records[2].conflictCopy)), "a file here");
  EXPECT_EQ(read_text(local("folder-there/y.txt")), "y");

  const RunResult listed = run({"conflicts"});
  EXPECT_EQ(listed.out,
            "3 unresolved conflict(s):\n"
            "  both.txt\n      local copy: " +
                records[0].conflictCopy +
                "\n"
                "  folder-here\n      local copy: " +
                records[1].conflictCopy +
                "\n"
                "  folder-there\n      local copy: " +
                records[2].conflictCopy +
                "\n"
                "\nResolve: velto-drive resolve --path <PATH> --keep local|remote|both\n");

  // The longer, capitalised spelling is accepted for "local" and repeated in the answer as it was
  // typed.
  const RunResult kept = run({"resolve", "--path", "both.txt", "--keep", "Keep-Local"});
  EXPECT_EQ(kept.out, "✓ Resolved both.txt (kept Keep-Local)\n");
  EXPECT_EQ(kept.err, "");
  EXPECT_EQ(on_server("both.txt"), "mine");
  EXPECT_EQ(run({"resolve", "--path", "folder-here", "--keep", "remote"}).status, 0);
  EXPECT_EQ(run({"resolve", "--path", "folder-there", "--keep", "both"}).status, 0);
  EXPECT_EQ(run({"conflicts"}).out, "No unresolved conflicts.\n");
  // Its record went with the first resolve, so a second one has nothing to act on and fails.
  const RunResult missing = run({"resolve", "--path", "both.txt", "--keep", "local"});
  EXPECT_EQ(missing.err, "✗ no unresolved conflict for \"both.txt\"\n");
  EXPECT_EQ(missing.status, 1);
  // Resolving must also leave both trees and the recorded state in agreement. The folder copy of
  // folder-here had not been carried up by the first pass, so merely dropping its record would
  // leave work to do here.
  expect_up_to_date();
}

TEST_P(SyncE2eTest, OneAndFourConnectionsPrintTheSameLinesPassByPassAndEndInTheSameTrees) {
  // One history played twice: each copy has a local folder and a remote base of its own.
  const std::string copies[] = {"1", "4"};
  const auto dir = [&](const std::string& copy) { return home_ / ("copy" + copy); };
  // Makes the same edits for both copies. `there` ends in a slash, so a relative path can be
  // appended directly.
  const auto on_both = [&](const std::function<void(const fs::path&, const std::string&)>& act) {
    for (const std::string& copy : copies) act(dir(copy), "base" + copy + "/");
  };
  // Runs one pass for each copy, requires the same output from both and returns it for further
  // checks. The checks inside are EXPECT_ ones because gtest's fatal assertions cannot be used in
  // a function that returns a value.
  const auto passes_agree = [&](const std::string& stage) {
    SCOPED_TRACE(stage);
    std::string out[2];
    for (int i = 0; i < 2; ++i) {
      const RunResult r = run({"run", "--dir", dir(copies[i]).string(), "--remote-base",
                               "base" + copies[i], "--connections", copies[i]});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // Conflict copies are named after the second they were made in.
      out[i] = std::regex_replace(r.out, std::regex(STAMP), "STAMP");
    }
    EXPECT_EQ(out[0], out[1]);
    return out[0];
  };

  // Six folders with three subfolders each, and a file from either side in every one, give 36
  // files and enough transfers for four connections to overlap.
  on_both([&](const fs::path& here, const std::string& there) {
    for (int t = 0; t < 6; ++t) {
      for (int s = 0; s < 3; ++s) {
        const std::string folder = "t" + std::to_string(t) + "/s" + std::to_string(s) + "/";
        write_text(here / (folder + "local.txt"), "local " + folder);
        server_->put_file(there + folder + "remote.txt", "remote " + folder);
      }
    }
    write_text(here / "both.txt", "mine");
    server_->put_file(there + "both.txt", "theirs");
    // Conflicts deep in folders that each side makes: files, and a file facing a folder.
    write_text(here / "t5/s1/deep/both.txt", "mine, deep");
    server_->put_file(there + "t5/s1/deep/both.txt", "theirs, deep");
    write_text(here / "t5/s2/clash/inside.txt", "a folder here");
    server_->put_file(there + "t5/s2/clash", "a file there");
  });
  const std::string first = passes_agree("first pass");
  EXPECT_EQ(count_of(first, "  conflict     both.txt\n"), 1u) << first;
  // The five blanks keep the closing "conflict copies" line out of the count. The three are
  // both.txt, the deep both.txt and clash.
  EXPECT_EQ(count_of(first, "  conflict     "), 3u) << first;

  on_both([&](const fs::path& here, const std::string& there) {
    write_text(here / "t0/s0/local.txt", "edited here");
    server_->put_file(there + "t1/s1/remote.txt", "edited there");
    fs::remove_all(here / "t2");
    server_->remove_path(there + "t3/s2");
    write_text(here / "new/deep/n.txt", "new here");
    server_->put_file(there + "t4/newer/m.txt", "new there");
    // Edited on both sides, a file facing a folder the other way, deletions of single files
    // and of a folder with folders in it on the server.
    write_text(here / "t0/s1/local.txt", "edited here too");
    server_->put_file(there + "t0/s1/local.txt", "edited there too");
    write_text(here / "t1/s2/turn", "a file here");
    server_->put_file(there + "t1/s2/turn/inside.txt", "a folder there");
    fs::remove(here / "t4/s0/local.txt");
    server_->remove_path(there + "t4/s1/remote.txt");
    server_->remove_path(there + "t5");
  });
  const std::string second = passes_agree("second pass");
  // The file edited on both sides, t0/s1/local.txt, and turn, a file here against a folder there.
  EXPECT_EQ(count_of(second, "  conflict     "), 2u) << second;
  EXPECT_EQ(passes_agree("third pass"), UP_TO_DATE);

  // The trees, with the second of each conflict copy's name left out.
  const auto files_in = [](const fs::path& root) {
    test::Files files;
    for (const auto& [path, content] : test::files_below(root)) {
      // emplace keeps only the first of two paths that become equal once the time is replaced; the
      // total below would then come out short.
      files.emplace(std::regex_replace(path, std::regex(STAMP), "STAMP"), content);
    }
    return files;
  };
  const test::Files one = files_in(dir("1"));
  // The loops give 36 files and the three conflicts 6, so 42. The second round adds 5: n.txt,
  // m.txt, the copy of the edited file, turn's copy and its inside.txt. It removes 6 in t2, 2 in
  // t3/s2, 2 single files and 9 in t5, which leaves 28.
  EXPECT_EQ(one.size(), 28u);
  EXPECT_EQ(one.count("t1/s2/turn (conflict STAMP)"), 1u);
  // This folder copy was not yet on the server when t5 was removed there, so it counts as new here
  // and outlives the rest of t5.
  EXPECT_EQ(one.count("t5/s2/clash (conflict STAMP)/inside.txt"), 1u);
  EXPECT_EQ(files_in(dir("4")), one);
  EXPECT_EQ(files_in(server_->data_path("base1")), one);
  EXPECT_EQ(files_in(server_->data_path("base4")), one);
}

TEST_P(SyncE2eTest, AServerUrlThatPointsElsewhereFailsWithTheUrlAndTheLayout) {
  // The address of the files themselves taken for the server's, a common slip: no folder
  // of the account is found there, and no local file may turn into an upload.
  write_text(local("mine.txt"), "mine");
  SyncConfig config = server_->config_for(local_dir());
  config.serverUrl = server_->server_url() + "/dav/files/other";
  save(config);
  const RunResult r = run();
  EXPECT_EQ(r.out, "• Scanning…\n");
  // The client appends /dav/files/<email>/ to whatever URL it is given, so the path appears twice
  // in the message. In the address, + is escaped as %2B and @ as %40.
  EXPECT_EQ(r.err, "✗ the server has no folder at " + config.serverUrl +
                       "/dav/files/demo%2Btest%40example.com/ (404); it must hold the account's "
                       "files at <server>/dav/files/<email>/, so check the server URL\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_text(local("mine.txt")), "mine");
  // A pass that fails at the listing leaves no state behind, so nothing of the wrong address is
  // remembered.
  EXPECT_FALSE(present(local(".velto-sync")));
  EXPECT_FALSE(present(server_->data_path("mine.txt")));
}

TEST_P(SyncE2eTest, ExcludedPathsAreLeftAlone) {
  write_text(local("keep.txt"), "k");
  write_text(local("scratch.tmp"), "s");
  server_->put_file("node_modules/lib.js", "js");
  // The blank after the comma is not part of the second pattern, and a pattern that names a folder
  // covers what lies in it.
  const RunResult r = run({"run", "--exclude", "*.tmp, node_modules"});
  EXPECT_EQ(r.out,
            "• Scanning…\n"
            "• Applying 1 change(s)…\n"
            "  upload       keep.txt\n"
            "• Idle\n"
            "✓ Done — ↑1 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n");
  EXPECT_FALSE(present(server_->data_path("scratch.tmp")));
  EXPECT_FALSE(present(local("node_modules")));
  // Without the patterns they take part again.
  const RunResult all = run();
  // scratch.tmp goes up, lib.js comes down and node_modules is made here, while keep.txt is
  // already settled. Being excluded earlier must not have been recorded as a deletion on either
  // side.
  EXPECT_EQ(count_of(all.out, "✓ Done — ↑1 ↓1 +dir(1/0)"), 1u) << all.out;
}

TEST_P(SyncE2eTest, AnotherRemoteBaseStartsFromAnEmptyJournal) {
  write_text(local("x.txt"), "here");
  ASSERT_EQ(run().status, 0);
  server_->put_file("other/x.txt", "there");
  // With the journal of the first base still in use, x.txt would pass for a known file changed
  // only on the server, and "there" would replace "here" without a word. Starting empty, both
  // versions are new, which makes it a conflict.
  const RunResult r = run({"run", "--remote-base", "other"});
  EXPECT_EQ(count_of(r.out, "  conflict     x.txt\n"), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, " conflicts 1\n"), 1u) << r.out;
  const Loaded<Pairing> pairing = load_pairing(local_dir());
  ASSERT_EQ(pairing.state, Stored::Held);
  // The base given on the command line is the one now stored with the folder.
  EXPECT_EQ(pairing.value.remoteBase, "other");
}

TEST_P(SyncE2eTest, WatchRunsPassAfterPass) {
  write_text(local("w.txt"), "w");
  test::RunningBinary watch({"watch", "--interval", "200"}, options());
  // The second "Done" belongs to a pass with nothing left to carry. The 60 seconds are a limit,
  // not a fixed wait.
  EXPECT_TRUE(watch.wait_for_output("✓ Done", 2, std::chrono::seconds(60)));
  const RunResult r = watch.stop();
  // The banner gives whole seconds, so 200 ms shows as 0s.
  const std::string banner = "• Watching " + local_dir().string() + " ⇄ " + server_->server_url() +
                             " every 0s (Ctrl-C to stop)\n";
  EXPECT_TRUE(r.out.starts_with(banner + "• Scanning…\n• Applying 1 change(s)…\n")) << r.out;
  // A lower bound, since more passes may finish before the process stops.
  EXPECT_GE(count_of(r.out, UP_TO_DATE), 1u) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(on_server("w.txt"), "w");
}

TEST_P(SyncE2eTest, WatchReportsAFailedPassAndGoesOn) {
  // A failure the server answers, said again at each pass (a server that does not answer at
  // all is waited for instead: the retries tests show that).
  SyncConfig config = server_->config_for(local_dir());
  config.serverUrl = server_->server_url() + "/dav/files/other";
  config.intervalMs = 200;
  save(config);
  test::RunningBinary watch({"watch"}, options());
  // A third "Scanning" means that two passes have already failed and been followed by another.
  EXPECT_TRUE(watch.wait_for_output("• Scanning…", 3, std::chrono::seconds(60)));
  const RunResult r = watch.stop();
  // Each pass gets as far as the listing, fails there and is reported on one line.
  const std::size_t passes = count_of(r.out, "• Scanning…\n");
  const std::size_t failures = count_of(r.err, "✗ ");
  // The stop may fall between a pass's "Scanning" line and its error, so the last pass may lack
  // one; with three passes begun, two or three errors are right.
  EXPECT_GE(failures, passes - 1) << r.err;
  EXPECT_LE(failures, passes) << r.err;
  // As many line ends as errors: each report takes one line, with nothing else in between.
  EXPECT_EQ(count_of(r.err, "\n"), failures) << r.err;
  EXPECT_EQ(count_of(r.out, "✓ Done"), 0u);
}

TEST_P(SyncE2eTest, BareCommandWatchesWithAConfiguration) {
  test::RunningBinary bare({}, options());
  EXPECT_TRUE(bare.wait_for_output("✓ Done", 1, std::chrono::seconds(60)));
  const RunResult r = bare.stop();
  // The notice goes to the error stream, so the normal output still begins with the banner. Both
  // sides are empty, so the first pass is already up to date.
  EXPECT_EQ(r.err, "• Velto Drive (headless sync). For a tray app, install Velto Desktop.\n");
  EXPECT_TRUE(r.out.starts_with("• Watching " + local_dir().string() + " ⇄ " +
                                server_->server_url() + " every 0s (Ctrl-C to stop)\n" +
                                UP_TO_DATE))
      << r.out;
}

}  // namespace
}  // namespace velto
