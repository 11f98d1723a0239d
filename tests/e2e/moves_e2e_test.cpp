// Moves and renames as a user meets them: the built binary against Apache behind a proxy that
// logs every request, with files and folders renamed on either side or both.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sync/state/activity.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// Runs the built binary over a local folder and a server folder, renames things between passes,
// and checks the printed plan, the requests that crossed the proxy and the files left on both
// sides. A test first settles the two sides with a clean pass, then makes its changes and runs
// again. Where requests matter, it takes a position in the proxy's log just before the measured
// pass and reads the changes since. That reading must come before expect_both() or
// expect_up_to_date(), whose extra pass talks to the server too. Tests with a table of cases share
// one fixture, so each case starts by emptying both sides.
class MovesE2eTest : public BinarySuite {
 public:
  using BinarySuite::local;

 protected:
  void SetUp() override {
    BinarySuite::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // proxy would be set up on a half-built fixture.
    if (HasFatalFailure()) return;
    route_through_proxy();
  }

  // The requests sent since `from` other than listings, by method.
  std::map<std::string, int> changes_since(std::size_t from) const {
    std::map<std::string, int> methods;
    // The whole log is fetched and `from` indexes into it, so a mark stays valid only while the
    // log grows and is not emptied.
    const std::vector<ProxiedRequest> sent = proxy_->requests();
    for (std::size_t i = from; i < sent.size(); ++i) {
      // A method that was not sent has no key at all, rather than a zero. Tests can therefore
      // compare with an exact map, where an empty one means nothing but listings, or ask
      // contains().
      if (sent[i].method != "PROPFIND") methods[sent[i].method] += 1;
    }
    return methods;
  }
  std::size_t sent() const { return proxy_->requests().size(); }

  // A file the server has held for a while, as another client left it: its tag is strong.
  void put_settled(const std::string& rel, const std::string& content) {
    server_->put_file(rel, content);
    // Dating comes after the write, which would otherwise give the file a fresh date again. The
    // counter goes up first, so two files settled in one test get different values: 1, then 2.
    server_->date_back(rel, ++dated_);
  }

  RunResult run_well() {
    // The checks are non-fatal because gtest's fatal ones need a function returning void; a failed
    // pass still hands its output back to the caller.
    RunResult r = run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    return r;
  }

  // Both sides hold exactly `want`, and the next pass finds nothing to do.
  void expect_both(const Files& want) {
    // The trees are compared before the extra pass, which could otherwise repair a difference and
    // hide it.
    EXPECT_EQ(files_below(local_dir()), want);
    EXPECT_EQ(files_below(server_->data_path()), want);
    expect_up_to_date();
  }

  // Carries on across the cases of one test: with two settled files per case, the second case uses
  // 3 and 4.
  int dated_ = 0;
};

TEST_F(MovesE2eTest, ALargeFileRenamedHereIsOneMoveAndTheServerKeepsItsData) {
  std::string content(50 << 20, '\0');
  // 7 and 251 share no factor, so the bytes run through all values from 0 to 250 before repeating:
  // index 35 gives 245, index 36 gives 1. A period of 251 does not line up with power-of-two
  // blocks, so a block put in the wrong place would show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  write_text(local("video.bin"), content);
  run_well();
  const std::uint64_t inode = inode_of(server_->data_path("video.bin"));
  // Two zeros would make the later inode comparison pass without proving anything.
  ASSERT_NE(inode, 0u);

  fs::rename(local("video.bin"), local("clip.bin"));
  // Taken after the first pass, so the PUT that uploaded the file is not counted.
  const std::size_t mark = sent();
  const RunResult r = run_well();
  EXPECT_EQ(r.out,
            "• Scanning…\n"
            "• Applying 1 change(s)…\n"
            "  moveRemote   video.bin → clip.bin\n"
            "• Idle\n"
            "✓ Done — ↑0 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0 moved(0/1)\n");
  EXPECT_EQ(changes_since(mark), (std::map<std::string, int>{{"MOVE", 1}}));
  // A rename within a file system keeps the inode, while a copy followed by a deletion would give
  // the data a new one.
  EXPECT_EQ(inode_of(server_->data_path("clip.bin")), inode);
  EXPECT_FALSE(present(server_->data_path("video.bin")));
  // EXPECT_EQ would print both 50 MiB strings on a mismatch; comparing to a bool keeps the failure
  // readable.
  EXPECT_TRUE(read_text(server_->data_path("clip.bin")) == content);
  expect_up_to_date();
}

TEST_F(MovesE2eTest, AFolderOfAThousandFilesRenamedOnEitherSideIsOneStep) {
  Files want;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "photo" + std::to_string(i) + ".jpg";
    write_text(local("photos/" + name), "picture " + std::to_string(i));
    // Keyed by the folder's later name, since the trees are first compared after the rename to
    // "pictures".
    want["pictures/" + name] = "picture " + std::to_string(i);
  }
  run_well();

  // Renamed here: one request changes the server, and the guard does not count the thousand
  // files that left "photos" as deleted.
  fs::rename(local("photos"), local("pictures"));
  std::size_t mark = sent();
  RunResult r = run_well();
  EXPECT_EQ(r.out,
            "• Scanning…\n"
            "• Applying 1 change(s)…\n"
            "  moveRemote   photos → pictures\n"
            "• Idle\n"
            "✓ Done — ↑0 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0 moved(0/1)\n");
  EXPECT_EQ(changes_since(mark), (std::map<std::string, int>{{"MOVE", 1}}));
  expect_both(want);

  // Renamed on the server: renamed here, nothing fetched, and every file is still the one it
  // was. (Files sent a second ago may still carry weak tags; the others tell the move.)
  std::map<std::string, std::uint64_t> inodes;
  // Drops the 9 characters of "pictures/", so "pictures/photo7.jpg" is stored as "photo7.jpg" and
  // can be looked up again under the new folder. The inodes must be read before the pass moves the
  // files.
  for (const auto& [path, content] : want) inodes[path.substr(9)] = inode_of(local(path));
  server_->move_path("pictures", "albums/2024");
  mark = sent();
  r = run_well();
  // "albums" does not exist here yet, so it is made before the move into it, which gives two
  // changes. In the pairs of the summary the first number counts work done locally and the second
  // work done on the server, hence dir(1/0) and moved(1/0).
  EXPECT_EQ(r.out,
            "• Scanning…\n"
            "• Applying 2 change(s)…\n"
            "  mkdirLocal   albums\n"
            "  moveLocal    pictures → albums/2024\n"
            "• Idle\n"
            "✓ Done — ↑0 ↓0 +dir(1/0) −local 0 −remote 0 conflicts 0 moved(1/0)\n");
  EXPECT_EQ(changes_since(mark), (std::map<std::string, int>{}));
  for (const auto& [name, inode] : inodes) {
    EXPECT_EQ(inode_of(local("albums/2024/" + name)), inode) << name;
  }
  Files moved;
  for (const auto& [path, content] : want) moved["albums/2024/" + path.substr(9)] = content;
  expect_both(moved);
}

TEST_F(MovesE2eTest, AMoveOnOneSideKeepsAnEditOnTheOtherAtTheNewPath) {
  struct Case {
    const char* what;
    // Takes the fixture as a plain MovesE2eTest&, through which a test's derived class may not
    // reach protected members; `local` is made public in the fixture so that these lambdas can
    // call it.
    std::function<void(MovesE2eTest&)> change;
    std::vector<std::string> lines;  // the operation lines of the pass
    Files want;
  };
  const std::vector<Case> cases = {
      {"file moved here, edited there",
       [](MovesE2eTest& t) {
         fs::rename(t.local("a.txt"), t.local("b.txt"));
         t.server_->put_file("a.txt", "edited there");
       },
       {"  moveRemote   a.txt → b.txt", "  download     b.txt"},
       {{"b.txt", "edited there"}, {"d/x.txt", "x"}}},
      {"file moved there, edited here",
       [](MovesE2eTest& t) {
         t.server_->move_path("a.txt", "b.txt");
         write_text(t.local("a.txt"), "edited here");
       },
       {"  moveLocal    a.txt → b.txt", "  upload       b.txt"},
       {{"b.txt", "edited here"}, {"d/x.txt", "x"}}},
      {"folder moved here, a file edited and one added there",
       [](MovesE2eTest& t) {
         fs::rename(t.local("d"), t.local("e"));
         t.server_->put_file("d/x.txt", "x, edited there");
         // This file was in no earlier pass. The folder's move on the server carries it along, so
         // it is then fetched from "e/new.txt", not from "d".
         t.server_->put_file("d/new.txt", "new there");
       },
       {"  moveRemote   d → e", "  download     e/new.txt", "  download     e/x.txt"},
       {{"a.txt", "a"}, {"e/new.txt", "new there"}, {"e/x.txt", "x, edited there"}}},
      {"folder moved there, a file edited and one added here",
       [](MovesE2eTest& t) {
         t.server_->move_path("d", "e");
         write_text(t.local("d/x.txt"), "x, edited here");
         write_text(t.local("d/new.txt"), "new here");
       },
       {"  moveLocal    d → e", "  upload       e/new.txt", "  upload       e/x.txt"},
       {{"a.txt", "a"}, {"e/new.txt", "new here"}, {"e/x.txt", "x, edited here"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Leftovers would break the exact comparison, and the "b.txt" of the first case would already
    // occupy the target of the second.
    server_->clear();
    fs::remove_all(local_dir());
    put_settled("a.txt", "a");
    put_settled("d/x.txt", "x");
    run_well();

    c.change(*this);
    const RunResult r = run_well();
    std::string lines;
    for (const std::string& line : c.lines) lines += line + "\n";
    // The lines are searched for as one block, so they must follow each other in this order: the
    // move first, then the transfer at the new path.
    EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
    expect_both(c.want);
  }
}

TEST_F(MovesE2eTest, AMoveOnOneSideAndADeletionOnTheOtherKeepTheMovedContent) {
  struct Case {
    const char* what;
    std::function<void(MovesE2eTest&)> change;
    Files want;
  };
  const std::vector<Case> cases = {
      {"file moved here, deleted there",
       [](MovesE2eTest& t) {
         fs::rename(t.local("a.txt"), t.local("b.txt"));
         t.server_->remove_path("a.txt");
       },
       {{"b.txt", "a"}, {"d/x.txt", "x"}}},
      {"file moved there, deleted here",
       [](MovesE2eTest& t) {
         t.server_->move_path("a.txt", "b.txt");
         fs::remove(t.local("a.txt"));
       },
       {{"b.txt", "a"}, {"d/x.txt", "x"}}},
      {"folder moved here, deleted there",
       [](MovesE2eTest& t) {
         fs::rename(t.local("d"), t.local("e"));
         t.server_->remove_path("d");
       },
       {{"a.txt", "a"}, {"e/x.txt", "x"}}},
      {"folder moved there, deleted here",
       [](MovesE2eTest& t) {
         t.server_->move_path("d", "e");
         fs::remove_all(t.local("d"));
       },
       {{"a.txt", "a"}, {"e/x.txt", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->clear();
    fs::remove_all(local_dir());
    put_settled("a.txt", "a");
    put_settled("d/x.txt", "x");
    run_well();

    c.change(*this);
    const RunResult r = run_well();
    // The two leading spaces match operation lines such as "  moveRemote" but not the summary's
    // "moved(", which has a single space before it. With the old path gone from the other side
    // there is nothing to move, and the content has to be carried over as a new file.
    EXPECT_EQ(r.out.find("  move"), std::string::npos) << r.out;
    expect_both(c.want);
  }
}

TEST_F(MovesE2eTest, MovesOnBothSidesAreAgreedOnOrBothKept) {
  struct Case {
    const char* what;
    std::string here_to, there_to;  // where each side moves "d/a.txt"
    Files want;
    bool transfers;  // whether the pass sends or fetches anything
  };
  const std::vector<Case> cases = {
      {"to the same place", "e/a.txt", "e/a.txt", {{"e/a.txt", "a"}}, false},
      {"to two places", "b.txt", "c.txt", {{"b.txt", "a"}, {"c.txt", "a"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->clear();
    fs::remove_all(local_dir());
    put_settled("d/a.txt", "a");
    run_well();

    // fs::rename does not create parent folders, so "e" must exist first. For "b.txt" the parent
    // is the local folder itself and the call does nothing.
    fs::create_directories(local(c.here_to).parent_path());
    fs::rename(local("d/a.txt"), local(c.here_to));
    server_->move_path("d/a.txt", c.there_to);
    const std::size_t mark = sent();
    const RunResult r = run_well();
    EXPECT_EQ(r.out.find("  move"), std::string::npos) << r.out;
    const std::map<std::string, int> changes = changes_since(mark);
    // Either method is enough here; that "b.txt" went up and "c.txt" came down is shown by the
    // tree comparison that follows.
    EXPECT_EQ(changes.contains("PUT") || changes.contains("GET"), c.transfers) << r.out;
    expect_both(c.want);
  }
}

TEST_F(MovesE2eTest, RenamesToAnotherLetterCaseAndIntoNewFoldersAreMoves) {
  struct Case {
    const char* what;
    bool here;  // moved in the local folder, else on the server
    std::string from, to;
    std::string lines;
  };
  // New folders are expected outermost first and before the move, because WebDAV refuses a MOVE
  // into a folder that does not exist.
  const std::vector<Case> cases = {
      {"another letter case here", true, "Notes.txt", "notes.txt",
       "  moveRemote   Notes.txt → notes.txt\n"},
      {"another letter case there", false, "Notes.txt", "NOTES.txt",
       "  moveLocal    Notes.txt → NOTES.txt\n"},
      {"into new folders here", true, "Notes.txt", "new/deeper/Notes.txt",
       "  mkdirRemote  new\n"
       "  mkdirRemote  new/deeper\n"
       "  moveRemote   Notes.txt → new/deeper/Notes.txt\n"},
      {"into new folders there", false, "Notes.txt", "new/deeper/Notes.txt",
       "  mkdirLocal   new\n"
       "  mkdirLocal   new/deeper\n"
       "  moveLocal    Notes.txt → new/deeper/Notes.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->clear();
    fs::remove_all(local_dir());
    put_settled(c.from, "notes");
    run_well();

    if (c.here) {
      fs::create_directories(local(c.to).parent_path());
      fs::rename(local(c.from), local(c.to));
    } else {
      server_->move_path(c.from, c.to);
    }
    const std::size_t mark = sent();
    const RunResult r = run_well();
    // Adding the Idle line pins the end of the block, so no further operation may follow the move.
    EXPECT_NE(r.out.find(c.lines + "• Idle\n"), std::string::npos) << r.out;
    const std::map<std::string, int> changes = changes_since(mark);
    // Not an exact map, since the cases with new folders made here also send requests that create
    // them.
    EXPECT_FALSE(changes.contains("PUT") || changes.contains("GET") || changes.contains("DELETE"))
        << r.out;
    expect_both({{c.to, "notes"}});
  }
}

TEST_F(MovesE2eTest, WithoutDetectionARenameIsAnUploadAndADeletionAsBefore) {
  SyncConfig settings = config();
  settings.detectMoves = false;
  save(settings);
  // Twelve files in "d" and "a.txt" make 13. Renaming "a.txt" deletes 1 of 13, about 8%, and
  // passes the guard; renaming "d" deletes 12 of 13, about 92%, and does not.
  for (int i = 0; i < 12; ++i) write_text(local("d/f" + std::to_string(i) + ".txt"), "f");
  write_text(local("a.txt"), "a");
  run_well();

  fs::rename(local("a.txt"), local("b.txt"));
  const RunResult file = run_well();
  EXPECT_EQ(file.out,
            "• Scanning…\n"
            "• Applying 2 change(s)…\n"
            "  upload       b.txt\n"
            "  deleteRemote a.txt\n"
            "• Idle\n"
            "✓ Done — ↑1 ↓0 +dir(0/0) −local 0 −remote 1 conflicts 0\n");

  // A folder holding most files, renamed, reads as their deletion, which the guard stops.
  fs::rename(local("d"), local("e"));
  const RunResult folder = run();
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err,
            "✗ this pass would delete 12 of the 13 synchronised files on the server, more than "
            "maxDeletePercent (50%) allows; nothing was changed. If that is what you want, run "
            "once: velto-drive run --allow-mass-delete\n");

  // With detection, the same rename is one move.
  settings.detectMoves = true;
  // The refused pass changed nothing, so the rename of "d" is still pending and can be tried again
  // with the new setting.
  save(settings);
  const RunResult detected = run_well();
  EXPECT_NE(detected.out.find("  moveRemote   d → e\n"), std::string::npos) << detected.out;
  EXPECT_NE(detected.out.find(" conflicts 0 moved(0/1)\n"), std::string::npos) << detected.out;
}

TEST_F(MovesE2eTest, TheDryRunTheActivityLogAndHistoryShowMoves) {
  write_text(local("a.txt"), "a");
  put_settled("s.txt", "s");
  run_well();
  fs::rename(local("a.txt"), local("b.txt"));
  server_->move_path("s.txt", "t.txt");

  // The preview leaves both renames pending, so the real pass below has the same two moves to make
  // and log.
  const RunResult preview = run({"run", "--dry-run"});
  EXPECT_EQ(preview.out,
            "• Scanning…\n"
            "• Dry run: 2 change(s) would be applied\n"
            "  moveRemote   a.txt → b.txt\n"
            "  moveLocal    s.txt → t.txt\n"
            "• Dry run: nothing was changed\n"
            "✓ Dry run — ↑0 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0 moved(1/1)\n");
  EXPECT_EQ(preview.status, 0);

  run_well();
  // Each entry keeps the keys every build reads: the new path, and the old one as its detail.
  const std::vector<ActivityEntry> log = load_activity(local_dir()).value;
  // Fatal, because `log.size() - 2` is unsigned and would wrap round on a shorter log.
  ASSERT_GE(log.size(), 2u);
  const ActivityEntry& local_move = log[log.size() - 2];
  const ActivityEntry& server_move = log.back();
  EXPECT_EQ(local_move.kind, "moveRemote");
  EXPECT_EQ(local_move.path, "b.txt");
  EXPECT_EQ(local_move.detail, "a.txt");
  EXPECT_EQ(server_move.kind, "moveLocal");
  EXPECT_EQ(server_move.path, "t.txt");
  EXPECT_EQ(server_move.detail, "s.txt");

  const RunResult history = run({"history", "--limit", "2"});
  EXPECT_EQ(history.out, "  " + utc_text(local_move.tsMs) + "  moveRemote       a.txt → b.txt\n" +
                             "  " + utc_text(server_move.tsMs) +
                             "  moveLocal        s.txt → t.txt\n");
}

TEST_F(MovesE2eTest, AMoveTheServerRefusesFallsBackToSendingAndDeletingNextPass) {
  struct Case {
    const char* what;
    int status;
    bool folder;
  };
  const Case cases[] = {
      {"file, destination taken", 412, false},
      {"file, folder missing", 409, false},
      {"folder, destination taken", 412, true},
      {"folder, folder missing", 409, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lifts the rule of the case before, so this case's first pass runs without injected faults.
    proxy_->set_rule({});
    server_->clear();
    fs::remove_all(local_dir());
    // With two files, the fallback deletes one of two, which is 50% and not more than the guard's
    // limit.
    write_text(local("d/x.txt"), "x");
    write_text(local("a.txt"), "a");
    run_well();

    const std::string from = c.folder ? "d" : "a.txt";
    const std::string to = c.folder ? "e" : "b.txt";
    fs::rename(local(from), local(to));
    // Only MOVE is answered with the error. The lambda refers to `c`, an element of the array that
    // outlives both passes run under this rule.
    proxy_->set_rule([&](const ProxiedRequest& request) {
      Fault fault;
      if (request.method == "MOVE") {
        fault.kind = Fault::AnswerStatus;
        fault.status = c.status;
      }
      return fault;
    });
    const RunResult refused = run();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("  error        moveRemote " + from + " → " + to + ": MOVE \"" +
                               from + "\": " + std::to_string(c.status) + "\n"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(refused.err, "✗ 1 operation(s) failed; the error lines above say why\n");

    // The rule is still in force, so another attempt at the MOVE would fail this pass; it succeeds
    // only by uploading to the new path and deleting the old one.
    const RunResult fallback = run_well();
    EXPECT_EQ(fallback.out.find("  move"), std::string::npos) << fallback.out;
    EXPECT_NE(fallback.out.find("  deleteRemote " + from + "\n"), std::string::npos)
        << fallback.out;
    const Files want = c.folder ? Files{{"a.txt", "a"}, {"e/x.txt", "x"}}
                                : Files{{"b.txt", "a"}, {"d/x.txt", "x"}};
    expect_both(want);
  }
}

}  // namespace
}  // namespace velto::test
