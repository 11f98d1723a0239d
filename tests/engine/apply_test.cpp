/*
 * Checks how a plan of operations is carried out between a local folder and a WebDAV server: the
 * order of the work, the counters, the reported lines, and what is left on both sides, above all
 * when something fails or stands in the way. Most tests either hand apply_plan a fixed plan or let
 * pass() work one out, and then look at the real folder and server. Tests that need a set number
 * of connections or canned answers call apply_ops themselves: with_facts joins the plan to the two
 * listings and the journal, and the results come back through the summary, the recorder and the
 * agreements. The scripted tests at the end also count and inspect the requests sent.
 */
#include "sync/engine/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sync/core/compact.h"
#include "sync/core/files.h"
#include "sync/core/memory.h"
#include "sync/engine/connect.h"
#include "sync/engine/listing.h"
#include "sync/engine/remote_ops.h"
#include "sync/local/scan.h"
#include "sync/state/conflicts.h"
#include "sync/state/journal.h"
#include "sync/state/partials.h"
#include "sync/transport/pool.h"
#include "sync/transport/webdav.h"
#include "tests/support/check.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/entries.h"
#include "tests/support/scripted_server.h"
#include "tests/support/stamps.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

using ApplyTest = EngineSuite;

// The type comes from what follows the last dot, whatever its case. The whole path is searched, so
// "notes.d/plan" has the extension "d/plan", which is unknown and gives the general type. A
// leading dot counts, so ".txt" is text, while nothing is trimmed: "a.TXT " with its space is
// unknown.
TEST(GuessType, UsesTheLastDotOfTheWholePath) {
  struct Case {
    std::string_view rel, want;
  };
  const Case cases[] = {
      {"Photo.JPG", "image/jpeg"},
      {"a.JpEg", "image/jpeg"},
      {"x.txt", "text/plain"},
      {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"notes.d/plan", "application/octet-stream"},
      {"site/index.HTML", "text/html"},
      {"a.md", "text/markdown"},
      {"s.css", "text/css"},
      {"m.js", "text/javascript"},
      {"d.json", "application/json"},
      {"t.csv", "text/csv"},
      {"p.pdf", "application/pdf"},
      {"i.png", "image/png"},
      {"g.gif", "image/gif"},
      {"v.svg", "image/svg+xml"},
      {"z.zip", "application/zip"},
      {"w.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"p.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".txt", "text/plain"},
      {"a.tx", "application/octet-stream"},
      {"a.TXT ", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(guess_type(c.rel), c.want);
  }
}

// The plan is given in path order, with the upload before the download and the folder d before the
// file in it, so the order of the work has to come from apply and not from the plan.
TEST_F(ApplyTest, OrdersParentsFirstAndDeletionsDeepestFirst) {
  write_text(local("a/b.txt"), "b");
  write_text(local("f.txt"), "local f");
  server_->put_file("c.txt", "c");
  server_->put_file("d/e.txt", "e");
  server_->put_file("f.txt", "server f");
  const std::vector<Op> plan = {
      {"a", OpKind::MkdirRemote},  {"a/b.txt", OpKind::Upload},       {"c.txt", OpKind::Download},
      {"d", OpKind::DeleteRemote}, {"d/e.txt", OpKind::DeleteRemote}, {"f.txt", OpKind::Conflict},
  };
  Recorder recorder;
  const SyncSummary s = apply_plan(recorder, {}, plan, true);
  // The folder is made first, because the upload into it needs it. The server's versions are
  // fetched before local files are sent, and d/e.txt goes before d.
  EXPECT_EQ(recorder.ops,
            (std::vector<std::string>{"mkdirRemote a", "download c.txt", "conflict f.txt",
                                      "upload a/b.txt", "deleteRemote d/e.txt", "deleteRemote d"}));
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(s.remote_dirs, 1u);
  // The conflict over f.txt moves files in both directions too, but counts only as a conflict, so
  // downloads and uploads stay at 1 each.
  EXPECT_EQ(s.downloads, 1u);
  EXPECT_EQ(s.uploads, 1u);
  // The file and its folder are separate entries of the plan and count one each.
  EXPECT_EQ(s.remote_deletes, 2u);
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_EQ(activity_texts(s.activity),
            (std::vector<std::string>{"mkdirRemote a", "download c.txt", "conflict f.txt",
                                      "upload a/b.txt", "deleteRemote d/e.txt", "deleteRemote d"}));
  // One clock reading for the whole pass.
  for (const ActivityEntry& e : s.activity) EXPECT_EQ(e.tsMs, s.activity.front().tsMs);
  ASSERT_EQ(s.conflict_records.size(), 1u);
  EXPECT_EQ(s.conflict_records[0].detectedMs, s.activity.front().tsMs);

  EXPECT_EQ(on_server("a/b.txt"), "b");
  EXPECT_FALSE(server_has("d"));
  EXPECT_EQ(read_text(local("c.txt")), "c");
  // Nothing of a transfer is left in the state folder.
  for (const auto& entry : fs::directory_iterator(local(".velto-sync"))) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
  }
}

// An empty plan is the ordinary case of a pass with nothing to do: it must leave no line, no count
// and no record behind.
TEST_F(ApplyTest, EmptyPlanGivesAnEmptySummaryAndNoCallbacks) {
  Recorder recorder;
  const SyncSummary s = apply_plan(recorder, {}, {}, true);
  EXPECT_TRUE(recorder.ops.empty());
  EXPECT_EQ(operations(s), 0u);
  EXPECT_TRUE(s.activity.empty() && s.conflict_copies.empty() && s.conflict_records.empty());
}

// The server has no folder "missing", and a WebDAV server answers a PUT below a folder that does
// not exist with 409.
TEST_F(ApplyTest, AFailedOperationIsReportedAndTheNextOneRuns) {
  write_text(local("missing/x.txt"), "x");
  server_->put_file("z.txt", "z");
  const std::vector<Op> plan = {{"missing/x.txt", OpKind::Upload}, {"z.txt", OpKind::Download}};
  Recorder recorder;
  const SyncSummary s = apply_plan(recorder, {}, plan, true);
  const std::string message = R"(upload missing/x.txt: PUT "missing/x.txt": 409)";
  // The download comes first although the plan names it second. The failed upload keeps its
  // operation line, and the error line follows it.
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"download z.txt", "upload missing/x.txt",
                                                    "error " + message}));
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(s.downloads, 1u);
  EXPECT_EQ(s.uploads, 0u);
  // The recorder saw three lines, but the activity holds two entries: a failed operation leaves
  // its error there in place of its own entry. It counts in errors and not in uploads.
  ASSERT_EQ(s.activity.size(), 2u);
  EXPECT_EQ(s.activity[1], ActivityEntry::with_detail(s.activity[0].tsMs, "error", message));
  EXPECT_EQ(read_text(local("z.txt")), "z");
}

TEST_F(ApplyTest, APassOfManyOperationsKeepsTheNewestEventsForTheLog) {
  // Enough operations that the records of those settled span whole pages, which go back to
  // the system while the others are still worked on, in whatever order they finish.
  static_assert(3 * ACTIVITY_CAP * sizeof(Op) > ReleasedPrefix::BATCH + 4096);
  // A deque leaves its elements where they are as it grows, so a view of a name held by the plan
  // stays good; a vector could move the strings while names are still being added.
  std::deque<std::string> names;
  std::vector<Op> plan;
  for (std::size_t i = 0; i < 3 * ACTIVITY_CAP; ++i) {
    // Counting from 10000 gives names of equal length, up to 90,000 of them, so that their order
    // as text is the order they were made in: d10009 comes before d10010, where d9 would come
    // after d10. The checks on the last events below rely on this.
    plan.push_back({names.emplace_back("d" + std::to_string(10000 + i)), OpKind::MkdirLocal});
  }
  for (const std::size_t connections : {1u, 4u}) {
    SCOPED_TRACE(connections);
    // Each round starts from an empty folder, so the folders counted at the end were made in that
    // round and with that number of connections.
    fs::remove_all(local_dir());
    fs::create_directories(local_dir());
    SyncConfig settings = config();
    settings.connections = connections;
    ClientPool pool = make_pool(settings);
    Recorder recorder;
    Agreements agreements;
    const Journal journal;
    const std::vector<std::string> no_excludes;
    PendingLog pending(local_dir());
    const RemoteTree server;
    const SyncSummary s = apply_ops(
        pool, local_dir(), with_facts(plan, server, list_local_tree(local_dir()), journal),
        recorder.reporter(), WorkBounds{journal, no_excludes, server}, pending, agreements);
    EXPECT_EQ(s.errors, 0u);
    EXPECT_EQ(s.local_dirs, 3 * ACTIVITY_CAP);
    // The cap applies only to the activity kept in the summary. The recorder is told of every
    // operation as the pass goes on.
    ASSERT_EQ(recorder.ops.size(), 3 * ACTIVITY_CAP);
    ASSERT_EQ(s.activity.size(), ACTIVITY_CAP);
    // The events kept are the last ones, in plan order.
    EXPECT_EQ(activity_texts(s.activity),
              std::vector<std::string>(
                  recorder.ops.end() - static_cast<std::ptrdiff_t>(s.activity.size()),
                  recorder.ops.end()));
    EXPECT_EQ(recorder.ops.back(), "mkdirLocal " + names.back());
    // Every folder must exist and have its agreement, including those whose events no longer fit
    // in the activity: dropping an event must not drop the result.
    std::size_t made = 0;
    for (const std::string& name : names) made += fs::is_directory(local(name)) ? 1 : 0;
    EXPECT_EQ(made, names.size());
    EXPECT_EQ(agreements.size(), names.size());
  }
}

TEST_F(ApplyTest, AFailedDownloadLeavesTheLocalFileAsItWas) {
  write_text(local("keep.txt"), "local content");
  // The server does not have the file: the GET fails after the plan was made.
  Recorder recorder;
  const SyncSummary s = apply_plan(recorder, {}, {{"keep.txt", OpKind::Download}}, true);
  EXPECT_EQ(s.errors, 1u);
  // The answer is 404, and the error line carries the operation, the request and the status. If
  // the download wrote straight to its target, the local content would already be lost at this
  // point.
  EXPECT_EQ(recorder.ops.back(), R"(error download keep.txt: GET "keep.txt": 404)");
  EXPECT_EQ(read_text(local("keep.txt")), "local content");
}

// Two links lead out of the synchronised folder: one stands where a file belongs, the other where
// a parent folder belongs. The first may be replaced, since only the link itself is lost. The
// second must be refused.
TEST_F(ApplyTest, DownloadsReplaceALinkInsteadOfWritingThroughIt) {
  write_text(root_ / "outside.txt", "outside");
  fs::create_directories(local_dir());
  fs::create_symlink(root_ / "outside.txt", local("l.txt"));
  // On the server "up" is an ordinary folder, but here it leads to root_, so writing
  // up/outside.txt through it would overwrite root_/outside.txt, the very file checked at the end.
  fs::create_directory_symlink(root_.path(), local("up"));
  server_->put_file("l.txt", "from server");
  server_->put_file("up/outside.txt", "evil");
  Recorder recorder;
  const SyncSummary s = apply_plan(
      recorder, {}, {{"l.txt", OpKind::Download}, {"up/outside.txt", OpKind::Download}}, true);
  EXPECT_EQ(s.downloads, 1u);
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(
      recorder.ops.back(),
      R"(error download up/outside.txt: local path "up/outside.txt": "up" is a symbolic link)");
  // The link has become a plain file with the server's content, and the file it pointed to is
  // unchanged.
  EXPECT_FALSE(fs::is_symlink(local("l.txt")));
  EXPECT_EQ(read_text(local("l.txt")), "from server");
  EXPECT_EQ(read_text(root_ / "outside.txt"), "outside");
}

// The path keeps the server's version on both sides, and the local version moves to a stamped name
// that is sent up in the same pass, so neither text is lost.
TEST_F(ApplyTest, ConflictBetweenTwoFilesKeepsTheLocalVersionAsACopy) {
  write_text(local("doc.txt"), "mine");
  server_->put_file("doc.txt", "theirs");
  // No earlier pass has recorded doc.txt, so nothing tells which of the two differing files is the
  // newer one.
  const SyncSummary s = pass();
  EXPECT_EQ(s.conflicts, 1u);
  ASSERT_EQ(s.conflict_copies.size(), 1u);
  const std::string copy = s.conflict_copies[0];
  EXPECT_TRUE(std::regex_match(copy, std::regex(R"(doc \(conflict )" + STAMP + R"(\)\.txt)")))
      << copy;
  EXPECT_EQ(read_text(local("doc.txt")), "theirs");
  EXPECT_EQ(read_text(local(copy)), "mine");
  EXPECT_EQ(on_server("doc.txt"), "theirs");
  EXPECT_EQ(on_server(copy), "mine");
  ASSERT_EQ(s.conflict_records.size(), 1u);
  EXPECT_EQ(s.conflict_records[0].path, "doc.txt");
  EXPECT_EQ(s.conflict_records[0].conflictCopy, copy);
  // The records are also written to the state folder, and what is loaded from there must equal
  // what the summary reports.
  EXPECT_EQ(load_conflicts(local_dir()).value, s.conflict_records);
  expect_up_to_date();
}

// A folder is renamed as a whole, with inner.txt still in it, which frees the name for the
// server's file. As "p" has no extension, the stamp simply goes at the end.
TEST_F(ApplyTest, ConflictWithALocalFolderRenamesTheFolderAndFetchesTheFile) {
  write_text(local("p/inner.txt"), "inner");
  server_->put_file("p", "server file");
  const SyncSummary s = pass();
  EXPECT_EQ(s.conflicts, 1u);
  ASSERT_EQ(s.conflict_copies.size(), 1u);
  const std::string copy = s.conflict_copies[0];
  EXPECT_TRUE(std::regex_match(copy, std::regex(R"(p \(conflict )" + STAMP + R"(\))"))) << copy;
  EXPECT_EQ(read_text(local("p")), "server file");
  EXPECT_EQ(read_text(local(copy + "/inner.txt")), "inner");
  EXPECT_FALSE(server_has(copy));  // a folder copy is not sent by the conflict itself
  ASSERT_EQ(s.conflict_records.size(), 1u);
  // The renamed folder is an ordinary new folder for the next pass.
  const SyncSummary next = pass();
  // One folder to make and one file to send, both under the name of the copy.
  EXPECT_EQ(next.remote_dirs, 1u);
  EXPECT_EQ(next.uploads, 1u);
  EXPECT_EQ(on_server(copy + "/inner.txt"), "inner");
  expect_up_to_date();
}

TEST_F(ApplyTest, ConflictWithAServerFolderMakesTheFolderInsteadOfFetchingIt) {
  write_text(local("p"), "my file");
  server_->put_file("p/in.txt", "in");
  Recorder recorder;
  const SyncSummary s = pass(recorder);
  // The conflict has to come before the download: it moves the local file out of the way and makes
  // the folder p, without which p/in.txt would have nowhere to go.
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"conflict p", "download p/in.txt"}));
  EXPECT_EQ(s.errors, 0u);
  ASSERT_EQ(s.conflict_copies.size(), 1u);
  const std::string copy = s.conflict_copies[0];
  EXPECT_TRUE(is_dir(local("p")));
  EXPECT_EQ(read_text(local("p/in.txt")), "in");
  EXPECT_EQ(read_text(local(copy)), "my file");
  // This copy is a file, so the conflict sends it itself, unlike the folder copy in the test
  // above.
  EXPECT_EQ(on_server(copy), "my file");
  EXPECT_TRUE(is_dir(server_->data_path("p")));
  EXPECT_EQ(load_conflicts(local_dir()).value.size(), 1u);
  expect_up_to_date();
}

TEST_F(ApplyTest, ConflictWhoseLocalFileVanishedMakesNoCopy) {
  server_->put_file("gone.txt", "server");
  Recorder recorder;
  // The plan names a conflict for a path with no local file, as happens when the file disappears
  // after the plan was made. The operation still counts as a conflict, but with nothing to set
  // aside there is no copy and no record, and the server's version is simply fetched.
  const SyncSummary s = apply_plan(recorder, {}, {{"gone.txt", OpKind::Conflict}}, true);
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_TRUE(s.conflict_copies.empty());
  EXPECT_TRUE(s.conflict_records.empty());
  EXPECT_EQ(read_text(local("gone.txt")), "server");
}

TEST_F(ApplyTest, ConflictCopiesNeverReplaceAnything) {
  write_text(local("n.txt"), "mine");
  server_->put_file("n.txt", "theirs");
  server_->put_file("m.txt", "theirs");
  write_text(local("m.txt"), "mine too");
  // Every name the stamp could give in the next seconds is taken: locally for n.txt, on the
  // server (as listed) for m.txt.
  const std::time_t now = std::time(nullptr);
  std::set<std::string> taken;
  // The names cover 32 seconds, from two before now to 29 after. The clock reading of the pass
  // must fall within them, or the stamped name would be free and the copy would get no number.
  for (std::time_t t = now - 2; t < now + 30; ++t) {
    write_text(local("n (conflict " + stamp_at(t) + ").txt"), "older copy");
    server_->put_file("m (conflict " + stamp_at(t) + ").txt", "older copy");
  }
  Recorder recorder;
  const SyncSummary s =
      apply_plan(recorder, {}, {{"m.txt", OpKind::Conflict}, {"n.txt", OpKind::Conflict}}, true);
  EXPECT_EQ(s.conflicts, 2u);
  ASSERT_EQ(s.conflict_copies.size(), 2u);
  // With the stamped name taken, a 2 is added inside the brackets. For m.txt the name is taken
  // only on the server, so a check of the local folder alone would miss it and the upload would
  // overwrite the older copy there.
  EXPECT_TRUE(std::regex_match(s.conflict_copies[0],
                               std::regex(R"(m \(conflict )" + STAMP + R"( 2\)\.txt)")))
      << s.conflict_copies[0];
  EXPECT_TRUE(std::regex_match(s.conflict_copies[1],
                               std::regex(R"(n \(conflict )" + STAMP + R"( 2\)\.txt)")))
      << s.conflict_copies[1];
  EXPECT_EQ(read_text(local(s.conflict_copies[1])), "mine");
  EXPECT_EQ(on_server(s.conflict_copies[0]), "mine too");
  // All the older copies must still have their content, on the side where each was put.
  for (std::time_t t = now - 2; t < now + 30; ++t) {
    EXPECT_EQ(read_text(local("n (conflict " + stamp_at(t) + ").txt")), "older copy");
    EXPECT_EQ(on_server("m (conflict " + stamp_at(t) + ").txt"), "older copy");
  }
}

// The plan deletes the whole folder, but only what matches the journal may go with it. The folder
// holds both sorts: unchanged files, a subfolder and a link that are on record, and an edited
// file, a new file and an empty new folder that must stay.
TEST_F(ApplyTest, DeletingAFolderKeepsWhatWasNeverSynchronised) {
  write_text(local("a/old.txt"), "old");
  write_text(local("a/edited.txt"), "edited");
  write_text(local("a/new.txt"), "new");
  write_text(local("a/sub/x.txt"), "x");
  write_text(local("a/.DS_Store"), "litter");
  fs::create_directories(local("a/fresh"));
  write_text(root_ / "target.txt", "target");
  fs::create_symlink(root_ / "target.txt", local("a/link"));
  // Takes size and time from the disk, so that the entry passes for unchanged. It uses lstat
  // because the entry for a/link has to describe the link and not the file it points to.
  const auto entry_of = [&](std::string_view rel) {
    struct stat st {};
    EXPECT_EQ(::lstat(local(rel).c_str(), &st), 0);
    return journal_file("t", st.st_size, to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  };
  // a/new.txt, a/fresh and a/.DS_Store are left out on purpose: to the deletion they are things no
  // pass has ever seen.
  Journal journal = {{"a", journal_dir()},
                     {"a/old.txt", entry_of("a/old.txt")},
                     {"a/edited.txt", entry_of("a/edited.txt")},
                     {"a/sub", journal_dir()},
                     {"a/sub/x.txt", entry_of("a/sub/x.txt")},
                     {"a/link", entry_of("a/link")}};
  journal["a/edited.txt"].size += 1;  // changed since the journal
  Recorder recorder;
  const SyncSummary s = apply_plan(recorder, journal, {{"a", OpKind::DeleteLocal}}, true);
  // The folder stays, so it is not counted as deleted; the line names what kept it.
  EXPECT_EQ(s.local_deletes, 0u);
  EXPECT_EQ(s.errors, 1u);
  // The line names a single path, although a/new.txt and a/fresh were kept as well.
  EXPECT_EQ(
      recorder.ops,
      (std::vector<std::string>{
          "deleteLocal a",
          R"(error deleteLocal a: kept: "a/edited.txt" is new or changed since the last sync)"}));
  // What matched the journal is gone, subfolder included. The .DS_Store goes too although it is
  // not on record, because such litter must not keep a folder alive.
  EXPECT_FALSE(present(local("a/old.txt")));
  EXPECT_FALSE(present(local("a/sub")));
  EXPECT_FALSE(present(local("a/link")));
  EXPECT_FALSE(present(local("a/.DS_Store")));
  EXPECT_EQ(read_text(local("a/edited.txt")), "edited");
  EXPECT_EQ(read_text(local("a/new.txt")), "new");
  EXPECT_TRUE(is_dir(local("a/fresh")));
  // Deleting the link must not reach the file behind it.
  EXPECT_EQ(read_text(root_ / "target.txt"), "target");
}

TEST_F(ApplyTest, AFileAddedToAFolderDeletedOnTheServerGoesBackUpInTheSamePass) {
  write_text(local("a/synced.txt"), "synced");
  // This pass puts the folder and its file on record. Only then does their absence from the server
  // mean that they were deleted there.
  ASSERT_EQ(pass().errors, 0u);
  server_->remove_path("a");
  write_text(local("a/new.txt"), "new");
  Recorder recorder;
  const SyncSummary first = pass(recorder);
  // The new file needs its folder, so the folder is made again on the server instead of being
  // deleted here, and only the file that was synchronised before goes away locally.
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"mkdirRemote a", "upload a/new.txt",
                                                    "deleteLocal a/synced.txt"}));
  EXPECT_EQ(first.errors, 0u);
  EXPECT_EQ(first.local_deletes, 1u);
  EXPECT_EQ(on_server("a/new.txt"), "new");
  EXPECT_FALSE(present(local("a/synced.txt")));
  expect_up_to_date();
}

TEST_F(ApplyTest, DeleteRemoteOfAFolderRemovesItWithItsContents) {
  server_->put_file("d/e.txt", "e");
  ASSERT_EQ(pass().errors, 0u);
  fs::remove_all(local("d"));
  Recorder recorder;
  const SyncSummary s = pass(recorder);
  // The folder and the file in it count separately, so this makes two.
  EXPECT_EQ(s.remote_deletes, 2u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_FALSE(server_has("d"));
  expect_up_to_date();
}

// Runs one plan twice from the same starting point, on one connection and on four, and compares
// everything that can be seen of the result. Work done in parallel may finish in any order, but
// that must not show in the files, the counters, the records or the order of the operation lines.
TEST_F(ApplyTest, OnFourConnectionsAPlanComesToWhatItComesToOnOne) {
  // Every kind of operation, a few failing, in folders made and deleted by the plan.
  const auto set_up = [&] {
    // Both sides are wiped first, because the run before has changed them and the second must
    // start from the same state.
    server_->clear();
    fs::remove_all(local_dir());
    for (int i = 0; i < 4; ++i) {
      const std::string n = std::to_string(i);
      write_text(local("up/u" + n + ".txt"), "up " + n);
      server_->put_file("down/d" + n + ".txt", "down " + n);
      write_text(local("k" + n + ".txt"), "mine " + n);
      server_->put_file("k" + n + ".txt", "theirs " + n);
      server_->put_file("gone/g" + n + ".txt", "g");
      write_text(local("old/o" + n + ".txt"), "o");
    }
    write_text(local("orphan/x.txt"), "no folder for it on the server");
    // New since the journal, below folders the plan deletes: both deletions are refused.
    server_->put_file("gone/unseen.txt", "new there");
    write_text(local("old/unseen.txt"), "new here");
  };
  // Four of these six fail by design: the upload has no folder on the server, the download has no
  // file there, and each of the two folder deletions meets an unseen.txt that is not in the
  // journal.
  std::vector<Op> plan = {{"up", OpKind::MkdirRemote},      {"down", OpKind::MkdirLocal},
                          {"orphan/x.txt", OpKind::Upload}, {"vanished.txt", OpKind::Download},
                          {"gone", OpKind::DeleteRemote},   {"old", OpKind::DeleteLocal}};
  std::deque<std::string> names;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    plan.push_back({names.emplace_back("up/u" + n + ".txt"), OpKind::Upload});
    plan.push_back({names.emplace_back("down/d" + n + ".txt"), OpKind::Download});
    plan.push_back({names.emplace_back("k" + n + ".txt"), OpKind::Conflict});
    plan.push_back({names.emplace_back("gone/g" + n + ".txt"), OpKind::DeleteRemote});
    plan.push_back({names.emplace_back("old/o" + n + ".txt"), OpKind::DeleteLocal});
  }
  struct Outcome {
    std::vector<std::string> ops;     // the operation lines
    std::vector<std::string> errors;  // the error lines, each after its operation's
    std::vector<std::string> activity;
    std::vector<std::string> records;
    std::vector<std::uint32_t> counters;
    std::vector<std::string> agreed;
    Files local, server;
  };
  // Sets up both sides, lists them, builds a journal that fits, applies the plan and turns the
  // result into plain text that can be compared. The journal is built anew each time, since tags
  // and file times belong to the files just written.
  const auto outcome_with = [&](std::size_t connections) {
    set_up();
    WebDavClient client = server_->client();
    Result<RemoteTree> listed = list_remote_tree(client);
    EXPECT_TRUE(listed);
    // The failure is already reported by the line above; going on would read a listing that is not
    // there.
    if (!listed) return Outcome{};
    Journal journal;
    // A deletion on the server is checked against the tag, so that comes from the listing, while
    // size and time are arbitrary. For the local deletions below it is the other way round: size
    // and time are real and the tag is made up.
    for (int i = 0; i < 4; ++i) {
      journal["gone/g" + std::to_string(i) + ".txt"] = JournalEntry{
          NodeType::File, listed->at("gone/g" + std::to_string(i) + ".txt").etag, 1, 1};
    }
    const LocalTree scanned = list_local_tree(local_dir());
    for (int i = 0; i < 4; ++i) {
      const LocalEntry& o = scanned.at("old/o" + std::to_string(i) + ".txt");
      journal["old/o" + std::to_string(i) + ".txt"] =
          JournalEntry{NodeType::File, "\"o\"", static_cast<std::int64_t>(o.size), o.mtime_ms};
    }
    SyncConfig settings = config();
    settings.connections = connections;
    ClientPool pool = make_pool(settings);
    Recorder recorder;
    Agreements agreements;
    const std::vector<std::string> no_excludes;
    PendingLog pending(local_dir());
    const SyncSummary s = apply_ops(pool, local_dir(), with_facts(plan, *listed, scanned, journal),
                                    recorder.reporter(), WorkBounds{journal, no_excludes, *listed},
                                    pending, agreements);
    // The two runs can fall in different seconds, so stamps in the names of copies are replaced by
    // a fixed word before comparing.
    const auto unstamped = [](const std::string& text) {
      return std::regex_replace(text, std::regex(STAMP), "STAMP");
    };
    Outcome out;
    for (const std::string& line : recorder.ops) {
      if (!line.starts_with("error ")) {
        out.ops.push_back(line);
        continue;
      }
      out.errors.push_back(line);
      // Cuts the operation out of its error line: "error upload orphan/x.txt: …" without the first
      // six characters and up to the colon gives "upload orphan/x.txt", which must be a line of
      // its own further up.
      const std::string op = line.substr(6, line.find(':') - 6);
      const auto own = std::find(recorder.ops.begin(), recorder.ops.end(), op);
      EXPECT_LT(own - recorder.ops.begin(),
                std::find(recorder.ops.begin(), recorder.ops.end(), line) - recorder.ops.begin())
          << line;
    }
    // Errors are sorted, so only their content is compared and not the order in which they came.
    // The operation lines are left as they were, since their order must be the same for any number
    // of connections.
    std::sort(out.errors.begin(), out.errors.end());
    out.activity = activity_texts(s.activity);
    for (const Conflict& c : s.conflict_records)
      out.records.push_back(c.path + " " + unstamped(c.conflictCopy));
    out.counters = {s.uploads,    s.downloads,   s.local_deletes, s.remote_deletes,
                    s.local_dirs, s.remote_dirs, s.conflicts,     s.errors};
    // An agreement with an entry means that both sides now hold the path; one without an entry
    // means that it is gone.
    for (const auto& [path, agreement] : agreements) {
      out.agreed.push_back(unstamped(std::string(path)) + (agreement.entry ? " agreed" : " gone"));
    }
    for (const auto& [path, content] : files_below(local_dir()))
      out.local[unstamped(path)] = content;
    for (const auto& [path, content] : files_below(server_->data_path())) {
      out.server[unstamped(path)] = content;
    }
    return out;
  };
  const Outcome one = outcome_with(1);
  const Outcome four = outcome_with(4);
  // Each entry of the plan has its line, the failing ones too: 6 fixed entries and 4 rounds of 5
  // make 26.
  EXPECT_EQ(one.ops.size(), plan.size());
  EXPECT_EQ(four.ops, one.ops);
  // The single-connection run is checked against fixed numbers as well; otherwise two runs that
  // went wrong in the same way would pass.
  EXPECT_EQ(one.errors.size(), 4u) << ::testing::PrintToString(one.errors);
  EXPECT_EQ(four.errors, one.errors);
  EXPECT_EQ(four.activity, one.activity);
  EXPECT_EQ(one.records.size(), 4u);
  EXPECT_EQ(four.records, one.records);
  EXPECT_EQ(four.counters, one.counters);
  EXPECT_EQ(four.agreed, one.agreed);
  EXPECT_EQ(four.local, one.local);
  EXPECT_EQ(four.server, one.server);
}

// Exact requests, and a server that refuses what it is asked.
class ScriptedEngineTest : public ::testing::Test {
 protected:
  // Folder by folder: the requests are counted.
  WebDavClient client() const {
    WebDavClient dav(scripted_.url(), "u@example.org", "pw", "");
    dav.with_listing(TreeListing::Folders);
    return dav;
  }
  // The caller supplies the server's tree instead of having it listed, so the scripted server
  // records only the requests made by the operations themselves. The local folder is listed here,
  // just before the plan is applied.
  SyncSummary apply(const RemoteTree& server, const Journal& journal, std::vector<Op> plan) {
    WebDavClient dav = client();
    Agreements agreements;
    const LocalTree local = list_local_tree(dir_.path());
    const std::vector<std::string> no_excludes;
    PendingLog pending(dir_.path());
    return apply_ops(dav, dir_.path(), with_facts(std::move(plan), server, local, journal),
                     Reporter{}, WorkBounds{journal, no_excludes, server}, pending, agreements);
  }

  test::ScriptedServer scripted_;
  TempDir dir_;
};

TEST_F(ScriptedEngineTest, DeletesAServerFolderByItsFolderUrl) {
  test::CannedResponse done;
  done.status = 204;
  // Every request gets this answer, the listing as well as the deletions.
  scripted_.set_fallback(done);
  const RemoteTree server = {{"d", remote_dir()}, {"f.txt", remote_file("1")}};
  const SyncSummary s =
      apply(server, {}, {{"d", OpKind::DeleteRemote}, {"f.txt", OpKind::DeleteRemote}});
  EXPECT_EQ(s.remote_deletes, 2u);
  const std::vector<test::RecordedRequest> sent = scripted_.requests();
  // The folder is listed afresh first: nothing may go with it that the plan never saw.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "PROPFIND");
  EXPECT_EQ(sent[1].method, "DELETE");
  // A folder is addressed with a slash at the end and a file without one. The @ in the user name
  // is sent as %40.
  EXPECT_EQ(sent[1].target, "/dav/files/u%40example.org/d/");
  EXPECT_EQ(sent[2].target, "/dav/files/u%40example.org/f.txt");
}

TEST_F(ScriptedEngineTest, AConflictCutShortNeverLeavesTheJournalClaimingThePath) {
  // The server has a folder where the journal knew a file; the local file was edited.
  write_text(dir_ / "p", "edited here");
  // The journal is saved to disk because the check below loads it again, as the next pass would.
  ASSERT_OK(save_journal(dir_.path(), {{"p", journal_file("t", 1, 1)}}));
  test::CannedResponse refused;
  refused.status = 500;
  scripted_.set_fallback(refused);  // the copy's upload fails after the rename
  const SyncSummary s =
      apply({{"p", remote_dir()}}, load_journal(dir_.path()).value, {{"p", OpKind::Conflict}});
  EXPECT_EQ(s.errors, 1u);
  // The rename has already happened: the edited text lives on under the copy's name, and nothing
  // stands at the path itself.
  EXPECT_FALSE(present(dir_ / "p"));
  // A pass that starts from here must not take the missing local file for a deletion and
  // remove the server's folder.
  Journal replayed = load_journal(dir_.path()).value;
  // Replays the log of unfinished work onto the loaded journal. The entry for p must be dropped by
  // it: a journal that still claimed the path, with the local file missing, would look just like a
  // local deletion. Only the effect on the journal matters here, so the result is discarded.
  static_cast<void>(read_pending(dir_.path(), &replayed));
  EXPECT_FALSE(replayed.contains("p"));
  const std::vector<test::RecordedRequest> sent = scripted_.requests();
  // The failed upload ends the operation, so the copy's PUT is the only request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
}
// Whichever of the two transfers fails, the copy has already been made on disk. The conflict
// therefore counts both as an error and as a conflict, and the copy is listed so that the user can
// find it.
TEST_F(ScriptedEngineTest, AConflictThatFailsAfterMakingItsCopyCountsTheCopyItLists) {
  struct Case {
    const char* name;
    int put, get;  // the answers to the copy's upload and to the fetch of the server's version
  };
  const Case cases[] = {{"the fetch fails", 201, 500}, {"the copy's upload fails", 500, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server and folder: an answer that one case leaves unused must not be
    // handed to the next. Replies go out in the order they were added, so the upload's answer
    // comes first.
    test::ScriptedServer scripted;
    test::CannedResponse put;
    put.status = c.put;
    scripted.reply(put);
    test::CannedResponse get;
    get.status = c.get;
    get.body = "theirs";
    scripted.reply(get);
    TempDir dir;
    write_text(dir / "p.txt", "edited here");
    const RemoteTree server = {{"p.txt", remote_file("2")}};
    const Journal journal = {{"p.txt", journal_file("1", 1, 1)}};
    WebDavClient dav(scripted.url(), "u@example.org", "pw", "");
    Agreements agreements;
    const std::vector<std::string> no_excludes;
    PendingLog pending(dir.path());
    const SyncSummary s = apply_ops(
        dav, dir.path(),
        with_facts({{"p.txt", OpKind::Conflict}}, server, list_local_tree(dir.path()), journal),
        Reporter{}, WorkBounds{journal, no_excludes, server}, pending, agreements);
    EXPECT_EQ(s.errors, 1u);
    EXPECT_EQ(s.conflicts, 1u);
    ASSERT_EQ(s.conflict_records.size(), 1u);
    // The list of copies and the record must name the same file, and that file must hold the local
    // edit.
    EXPECT_EQ(s.conflict_copies, std::vector<std::string>{s.conflict_records[0].conflictCopy});
    EXPECT_EQ(read_text(dir / s.conflict_copies[0]), "edited here");
  }
}

// Each case downloads a file twice: the first answer breaks off, the second completes it. Only a
// strong tag promises identical bytes, so only then may the received part be kept and the rest
// joined to it; otherwise the file is fetched again from the start.
TEST_F(ScriptedEngineTest, OnlyADownloadListedWithAStrongTagIsKeptWhenCutOffAndGoneOnWith) {
  const std::string whole = std::string(RESUME_MIN, 'a') + std::string(RESUME_MIN, 'b');
  // The break comes at one and a half times RESUME_MIN, so more than RESUME_MIN has arrived and
  // half of it is still to come.
  const std::size_t cut = RESUME_MIN + RESUME_MIN / 2;
  struct Case {
    const char* name;
    std::string listed;  // the tag the listing shows, as the plan holds it
    bool resumed;
  };
  const Case cases[] = {
      {"strong tag", "v1", true},
      {"weak tag", "W/\"v1", false},
      {"made-up tag of a server that lists none", "lm:Mon, 01 Jan 2024:2097152", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    const RemoteTree server = {
        {"big.bin", RemoteEntry{c.listed, static_cast<std::int64_t>(whole.size()), false}}};
    // The weak tag is held without its closing quote, which is added here to give W/"v1". In the
    // third case the answer does carry a strong tag, but the listing showed none, and the listing
    // decides.
    const std::string etag_header = c.listed.starts_with("W/") ? c.listed + "\"" : "\"v1\"";
    test::CannedResponse first;
    first.headers = {{"ETag", etag_header}};
    first.body = whole;
    first.close_after = cut;
    // The server is shared by the cases and keeps all their requests, so each case counts from
    // here: from 0, 2 and 4, as each sends two.
    const std::size_t before = scripted_.requests().size();
    scripted_.reply(first);
    const SyncSummary failed = apply(server, {}, {{"big.bin", OpKind::Download}});
    EXPECT_EQ(failed.errors, 1u);
    EXPECT_FALSE(present(dir_ / "big.bin"));
    const PartialPlace place = partial_place(dir_.path(), "big.bin");
    // The part and its record belong together: both are kept or neither is. In no case does a
    // partial file appear under the real name.
    ASSERT_EQ(present(place.body), c.resumed);
    EXPECT_EQ(present(place.record), c.resumed);
    if (c.resumed) {
      EXPECT_EQ(read_text(place.body), whole.substr(0, cut));
    }

    // A resumed download is answered with 206 and only the missing bytes. Content-Range counts
    // from zero and includes the last byte, hence the size minus one. Otherwise the whole body is
    // sent again.
    test::CannedResponse rest;
    if (c.resumed) {
      rest.status = 206;
      rest.headers = {{"ETag", etag_header},
                      {"Content-Range", "bytes " + std::to_string(cut) + "-" +
                                            std::to_string(whole.size() - 1) + "/" +
                                            std::to_string(whole.size())}};
      rest.body = whole.substr(cut);
    } else {
      rest.headers = {{"ETag", etag_header}};
      rest.body = whole;
    }
    scripted_.reply(rest);
    const SyncSummary done = apply(server, {}, {{"big.bin", OpKind::Download}});
    EXPECT_EQ(done.downloads, 1u);
    EXPECT_EQ(done.errors, 0u);
    EXPECT_EQ(read_text(dir_ / "big.bin"), whole);
    const std::vector<test::RecordedRequest> sent = scripted_.requests();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].header("Range"), std::nullopt);
    if (c.resumed) {
      // The bytes 0 to cut - 1 are there, so the request starts at cut and leaves the end open.
      // If-Range carries the tag in its quoted form: if the file has changed meanwhile, the server
      // sends it whole and the two versions are not mixed.
      EXPECT_EQ(sent[before + 1].header("Range"), "bytes=" + std::to_string(cut) + "-");
      EXPECT_EQ(sent[before + 1].header("If-Range"), "\"v1\"");
    } else {
      EXPECT_EQ(sent[before + 1].header("Range"), std::nullopt);
      EXPECT_EQ(sent[before + 1].header("If-Range"), std::nullopt);
    }
    // Nothing is left of the download once it is in place.
    EXPECT_FALSE(present(place.body));
    EXPECT_FALSE(present(place.record));
  }
}
}  // namespace
}  // namespace velto::test
