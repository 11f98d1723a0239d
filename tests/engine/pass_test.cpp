/*
 * Runs whole synchronisation passes against a test server and checks the announced operations, the
 * summary counts, the stored state and the files left on both sides. A typical scenario agrees on
 * a starting state with one pass, changes one or both sides, runs another pass through a Recorder
 * and compares the trees. The Recorder's on_op hook runs as an operation is announced, before it
 * is carried out, so a test can change either side at that exact point. State lives in .velto-sync
 * inside the local folder and links one pass to the next. The last two tests script the server's
 * answers and inspect the requests or connections instead.
 */
#include "sync/engine/pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sync/core/text.h"
#include "sync/engine/connect.h"
#include "sync/local/scan.h"
#include "sync/local/trash.h"
#include "sync/state/conflicts.h"
#include "sync/state/folder_lock.h"
#include "sync/state/journal.h"
#include "sync/state/pending.h"
#include "tests/support/check.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// Every test runs against a server that lists whole trees and one that does not.
using PassTest = BothListings<EngineSuite>;
INSTANTIATE_TEST_SUITE_P(Apache, PassTest, BOTH_LISTINGS, listing_name);

TEST_P(PassTest, FirstPassFetchesTheServerTreeIntoAMissingFolder) {
  server_->put_file("docs/a.txt", "a");
  server_->put_file("docs/deep/b.txt", "b");
  server_->make_folder("empty");
  Recorder recorder;
  const SyncSummary s = pass(recorder);
  EXPECT_EQ(recorder.statuses,
            (std::vector<std::string>{"Scanning…", "Applying 5 change(s)…", "Idle"}));
  // The five changes are the folders docs, docs/deep and empty, plus the two files. Parent folders
  // count although the test never created them by name, and each change leaves one journal entry
  // and one activity entry, hence the two fives below.
  EXPECT_EQ(s.local_dirs, 3u);
  EXPECT_EQ(s.downloads, 2u);
  EXPECT_EQ(read_text(local("docs/deep/b.txt")), "b");
  EXPECT_TRUE(is_dir(local("empty")));
  const Journal journal = load_journal(local_dir()).value;
  EXPECT_EQ(journal.size(), 5u);
  EXPECT_EQ(load_activity(local_dir()).value.size(), 5u);
  expect_up_to_date();
}

// A refused move must be reported once, leave both versions in place and not be counted as a move.
// The following pass then has to settle the same change without moves, so this covers the fallback
// as well as the failure.
TEST_P(PassTest, AMoveThatFailsLosesNothingAndTheNextPassCarriesItTheOtherWay) {
  struct Case {
    const char* what;
    bool here;  // moved in the local folder, else on the server
  };
  for (const Case c : {Case{"moved here", true}, Case{"moved on the server", false}}) {
    SCOPED_TRACE(c.what);
    server_->clear();
    // Removing the local folder also removes .velto-sync with its journal, so each case starts
    // with a real first pass and inherits no agreement from the case before.
    fs::remove_all(local_dir());
    server_->put_file("a.txt", "a");
    server_->date_back("a.txt");
    ASSERT_EQ(pass().downloads, 1u);
    if (c.here) {
      fs::rename(local("a.txt"), local("b.txt"));
    } else {
      server_->move_path("a.txt", "b.txt");
    }
    // Someone else takes the new path on the side the move is made on, just before it is.
    Recorder recorder;
    // The rename is repeated on the opposite side: a file renamed here produces moveRemote, one
    // renamed on the server produces moveLocal. Only one of the two conditions can therefore hold
    // in a case, and it fills b.txt on the side about to be written.
    recorder.on_op = [&](const std::string& kind, const std::string&) {
      if (kind == "moveRemote") server_->put_file("b.txt", "theirs");
      if (kind == "moveLocal") write_text(local("b.txt"), "theirs");
    };
    const SyncSummary failed = pass(recorder);
    EXPECT_EQ(failed.errors, 1u) << ::testing::PrintToString(recorder.ops);
    EXPECT_EQ(failed.local_moves + failed.remote_moves, 0u);
    const std::string kind = c.here ? "moveRemote" : "moveLocal";
    ASSERT_EQ(recorder.ops.size(), 2u);
    EXPECT_EQ(recorder.ops[0], kind + " a.txt → b.txt");
    EXPECT_TRUE(recorder.ops[1].starts_with("error " + kind + " a.txt → b.txt: "))
        << recorder.ops[1];

    // The next pass does what it would without moves: the old path goes, the new one meets
    // the other version there as a conflict.
    Recorder next;
    const SyncSummary fallback = pass(next);
    EXPECT_EQ(fallback.errors, 0u);
    EXPECT_EQ(fallback.conflicts, 1u) << ::testing::PrintToString(next.ops);
    EXPECT_EQ(fallback.local_moves + fallback.remote_moves, 0u);
    expect_up_to_date();
    const Files here = files_below(local_dir());
    EXPECT_EQ(here, files_below(server_->data_path()));
    EXPECT_FALSE(here.contains("a.txt"));
    // Contents are compared without names because the conflict copy's name depends on the time of
    // the pass. A multiset also shows a version that was kept twice, which a plain set would hide.
    std::multiset<std::string> contents;
    for (const auto& [path, content] : here) contents.insert(content);
    EXPECT_EQ(contents, (std::multiset<std::string>{"a", "theirs"}));
  }
}

// The conflict name a pass starting now may give `rel`, `ahead` seconds from now.
std::string conflict_name_ahead(std::string_view rel, int ahead) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + ahead;
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  // The time is in UTC and uses hyphens where a clock would have colons. The moment 3661 seconds
  // after the epoch gives 1970-01-01T01-01-01Z, 20 characters, well inside the buffer; n excludes
  // the terminating zero.
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &parts);
  return conflict_name_with(rel, std::string(text, n), 1);
}

TEST_P(PassTest, AConflictCopyNeverTakesTheOldPathOfAMoveNotMadeYet) {
  // The files a conflict copy made in the next seconds would be named like, moved away
  // locally: the server holds them at those names until their moves are made.
  constexpr int WINDOW = 10;
  write_text(local("n.txt"), "base");
  std::vector<std::string> copies;
  for (int ahead = 0; ahead < WINDOW; ++ahead) {
    copies.push_back(conflict_name_ahead("n.txt", ahead));
    write_text(local(copies.back()), "copy " + std::to_string(ahead));
  }
  // Eleven uploads: n.txt and the ten files that bear conflict names.
  ASSERT_EQ(pass().uploads, static_cast<std::uint32_t>(WINDOW + 1));
  for (int ahead = 0; ahead < WINDOW; ++ahead) {
    fs::rename(local(copies[ahead]), local("kept " + std::to_string(ahead)));
  }
  // Both sides now differ from the agreed "base", which makes n.txt a conflict. The server's
  // version keeps the path and "mine" goes to a copy, whose name is what this test is about.
  write_text(local("n.txt"), "mine");
  server_->put_file("n.txt", "theirs");

  // One connection: the conflict comes first, before the moves it must not meet.
  SyncConfig settings = config();
  settings.connections = 1;
  Recorder recorder;
  const Result<SyncSummary> s = sync_once(settings, recorder.reporter());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->errors, 0u) << ::testing::PrintToString(recorder.ops);
  EXPECT_EQ(s->remote_moves, static_cast<std::uint32_t>(WINDOW));
  ASSERT_EQ(s->conflict_copies.size(), 1u);
  const std::string copy = s->conflict_copies[0];
  // The old names are free locally but still occupied on the server. A copy sent to one of them
  // would replace, say, "copy 3", and the later move would carry "mine" to "kept 3"; the loop
  // below checks each moved file for that.
  EXPECT_EQ(std::count(copies.begin(), copies.end(), copy), 0) << copy;
  for (int ahead = 0; ahead < WINDOW; ++ahead) {
    SCOPED_TRACE(ahead);
    EXPECT_EQ(on_server("kept " + std::to_string(ahead)), "copy " + std::to_string(ahead));
  }
  EXPECT_EQ(on_server(copy), "mine");
  EXPECT_EQ(on_server("n.txt"), "theirs");
  expect_up_to_date();
  EXPECT_EQ(files_below(local_dir()), files_below(server_->data_path()));
}

TEST_P(PassTest, AMoveAcrossTheEdgeOfWhatIsSynchronisedIsADeletionAndANewFile) {
  // The other end of such a move is not synchronised: the side that made it keeps the content
  // there, and the other side sees what it would see without moves.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> ops;
    Files here, there;  // what each side holds afterwards
  };
  // The lambdas are only stored here and run at c.change(), after the folders have been rebuilt
  // for the case. For example, renaming private/p.txt to p.txt here gives a single upload, and the
  // server ends with both p.txt and its own untouched private/p.txt.
  const std::vector<Case> cases = {
      {"into an excluded folder here",
       [&] { fs::rename(local("a.txt"), local("private/a.txt")); },
       {"deleteRemote a.txt"},
       {{"private/a.txt", "a"}, {"private/p.txt", "p"}},
       {{"private/p.txt", "p"}}},
      {"out of an excluded folder here",
       [&] { fs::rename(local("private/p.txt"), local("p.txt")); },
       {"upload p.txt"},
       {{"a.txt", "a"}, {"p.txt", "p"}},
       {{"a.txt", "a"}, {"p.txt", "p"}, {"private/p.txt", "p"}}},
      {"out of the local folder",
       [&] { fs::rename(local("a.txt"), root_.path() / "a.txt"); },
       {"deleteRemote a.txt"},
       {{"private/p.txt", "p"}},
       {{"private/p.txt", "p"}}},
      {"into an excluded folder on the server",
       [&] { server_->move_path("a.txt", "private/a.txt"); },
       {"deleteLocal a.txt"},
       {{"private/p.txt", "p"}},
       {{"private/a.txt", "a"}, {"private/p.txt", "p"}}},
      {"out of an excluded folder on the server",
       [&] { server_->move_path("private/p.txt", "p.txt"); },
       {"download p.txt"},
       {{"a.txt", "a"}, {"p.txt", "p"}, {"private/p.txt", "p"}},
       {{"a.txt", "a"}, {"p.txt", "p"}}},
  };
  SyncConfig settings = config();
  // Each side gets its own private/p.txt during the setup, so a pass that touched the excluded
  // folder would show up in the operations or in the final trees.
  settings.excludes = {"private"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->clear();
    fs::remove_all(local_dir());
    write_text(local("a.txt"), "a");
    write_text(local("private/p.txt"), "p");
    server_->put_file("private/p.txt", "p");
    server_->date_back("private/p.txt");
    ASSERT_TRUE(sync_once(settings, Reporter{}));
    server_->date_back("a.txt", 1);
    // Both setup passes finish before the change and report to nobody, so the recorder below holds
    // nothing but the consequences of the move.
    ASSERT_TRUE(sync_once(settings, Reporter{}));

    c.change();
    Recorder recorder;
    const Result<SyncSummary> s = sync_once(settings, recorder.reporter());
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(recorder.ops, c.ops);
    EXPECT_EQ(files_below(local_dir()), c.here);
    EXPECT_EQ(files_below(server_->data_path()), c.there);
  }
  // What left the local folder is where it was put.
  EXPECT_EQ(read_text(root_.path() / "a.txt"), "a");
}

// The pass lists the trees again after its operations. If it took that later state of quiet.txt as
// agreed, the edit would look synchronised and would never be sent; the single upload of the next
// pass shows that it was still seen as a change.
TEST_P(PassTest, AnEditMadeWhileAnotherFileIsSentIsNotTakenAsSynchronised) {
  write_text(local("quiet.txt"), "quiet");
  ASSERT_EQ(pass().errors, 0u);
  write_text(local("new.txt"), "new");
  Recorder recorder;
  recorder.on_op = [&](const std::string& kind, const std::string& path) {
    if (kind == "upload" && path == "new.txt") write_text(local("quiet.txt"), "edited meanwhile");
  };
  EXPECT_EQ(pass(recorder).uploads, 1u);
  const SyncSummary next = pass();
  EXPECT_EQ(next.uploads, 1u);
  EXPECT_EQ(next.conflicts, 0u);
  EXPECT_EQ(on_server("quiet.txt"), "edited meanwhile");
  expect_up_to_date();
}

// Here the file edited is one the pass itself has just sent. The journal must describe the bytes
// that were uploaded, not those found on disk at the end of the pass, or the second upload would
// not happen.
TEST_P(PassTest, AFileEditedAfterItsUploadIsSentAgain) {
  write_text(local("a.txt"), "a");
  write_text(local("b.txt"), "b");
  Recorder recorder;
  recorder.on_op = [&](const std::string& kind, const std::string& path) {
    if (kind == "upload" && path == "b.txt") write_text(local("a.txt"), "a, edited after upload");
  };
  // One connection, so that the next line is announced only once a.txt is sent.
  SyncConfig one = config();
  one.connections = 1;
  Result<SyncSummary> first = sync_once(one, recorder.reporter());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->uploads, 2u);
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"upload a.txt", "upload b.txt"}));
  const SyncSummary next = pass();
  EXPECT_EQ(next.uploads, 1u);
  EXPECT_EQ(on_server("a.txt"), "a, edited after upload");
  expect_up_to_date();
}

// The mirror image on the server side: what is recorded for s1.txt must belong to the version that
// was downloaded. Recording the tag from a later listing would leave the old content here and hide
// the newer one.
TEST_P(PassTest, AServerChangeAfterItsDownloadIsFetchedAgain) {
  server_->put_file("s1.txt", "one");
  server_->put_file("s2.txt", "two");
  Recorder recorder;
  recorder.on_op = [&](const std::string& kind, const std::string& path) {
    if (kind == "download" && path == "s2.txt") server_->put_file("s1.txt", "one, changed later");
  };
  EXPECT_EQ(pass(recorder).downloads, 2u);
  const SyncSummary next = pass();
  EXPECT_EQ(next.downloads, 1u);
  EXPECT_EQ(next.conflicts, 0u);
  EXPECT_EQ(read_text(local("s1.txt")), "one, changed later");
  expect_up_to_date();
}

// The journal must keep gone.txt although the file has vanished by the end of the pass. Without
// its entry the server's copy would look new to the next pass and be downloaded again, undoing the
// deletion.
TEST_P(PassTest, ADeletionMadeDuringAPassIsCarriedOverByTheNext) {
  write_text(local("gone.txt"), "gone");
  ASSERT_EQ(pass().errors, 0u);
  write_text(local("x.txt"), "x");
  Recorder recorder;
  // The hook runs at every announced operation. Repeating it does no harm, since fs::remove
  // returns false for a missing file instead of throwing.
  recorder.on_op = [&](const std::string&, const std::string&) { fs::remove(local("gone.txt")); };
  pass(recorder);
  const SyncSummary next = pass();
  EXPECT_EQ(next.remote_deletes, 1u);
  EXPECT_FALSE(server_has("gone.txt"));
  expect_up_to_date();
}

TEST_P(PassTest, AFileAddedOnTheServerJustBeforeItsFolderIsDeletedSurvives) {
  write_text(local("d/a.txt"), "a");
  ASSERT_EQ(pass().errors, 0u);
  fs::remove_all(local("d"));
  Recorder recorder;
  recorder.on_op = [&](const std::string& kind, const std::string& path) {
    // The contents of d are deleted before d itself, so at this moment the folder is already empty
    // on the server. The late file must make the pass refuse the folder's deletion, which would
    // otherwise take the file with it.
    if (kind == "deleteRemote" && path == "d") server_->put_file("d/late.txt", "late");
  };
  const SyncSummary s = pass(recorder);
  EXPECT_EQ(recorder.ops,
            (std::vector<std::string>{"deleteRemote d/a.txt", "deleteRemote d",
                                      R"(error deleteRemote d: kept on the server: "d/late.txt" )"
                                      "is new or changed since the last sync"}));
  // The one deletion counted is d/a.txt; the refused deletion of d appears as an error line
  // instead.
  EXPECT_EQ(s.remote_deletes, 1u);
  EXPECT_EQ(on_server("d/late.txt"), "late");

  Recorder next;
  pass(next);
  // The local d was removed earlier, so it has to be made again before the late file can be
  // fetched into it.
  EXPECT_EQ(next.ops, (std::vector<std::string>{"mkdirLocal d", "download d/late.txt"}));
  EXPECT_EQ(read_text(local("d/late.txt")), "late");
  expect_up_to_date();
}

TEST_P(PassTest, AnotherHolderOfTheFolderLockStopsThePassBeforeAnything) {
  write_text(local("a.txt"), "a");
  Result<FolderLock> held = lock_folder(local_dir());
  ASSERT_TRUE(held) << held.error().message;
  Recorder recorder;
  const Result<SyncSummary> s = sync_once(config(), recorder.reporter());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "another velto-drive process is synchronising " +
                                   quoted(local_dir().string()) +
                                   "; try again once it has finished");
  // Not even "Scanning…" was reported, so the lock is taken before the first listing. The upload
  // after its release shows that the refused pass left nothing that blocks a later one.
  EXPECT_TRUE(recorder.statuses.empty());
  EXPECT_FALSE(server_has("a.txt"));
  *held = std::move(*lock_folder(root_ / "elsewhere"));  // lets go of the folder
  EXPECT_EQ(pass().uploads, 1u);
}

// Agreements are written ahead to journal.pending while operations run. The next pass must recover
// them from there, because otherwise files present on both sides would have no common history and
// could be taken for conflicts.
TEST_P(PassTest, APassCutOffAfterItsOperationsCausesNoConflicts) {
  server_->put_file("a.txt", "a");
  server_->put_file("dir/b.txt", "b");
  write_text(local("c.txt"), "c");
  write_text(local("d.txt"), "mine");
  server_->put_file("d.txt", "theirs");
  // The operations run, then the process "dies": no second listing, no saved journal.
  Recorder cut;
  const SyncSummary s = apply_plan(cut, {});
  ASSERT_EQ(s.errors, 0u);
  ASSERT_EQ(s.conflicts, 1u);
  // A line cut off by the kill is not used.
  {
    // Append mode leaves the complete lines already in the log untouched, so just the last, broken
    // line has to be ignored.
    std::ofstream pending(local(".velto-sync/journal.pending"), std::ios::app);
    pending << R"({"path":"a.txt","entry":{"type":"fi)";
  }
  write_text(local(".velto-sync/download-abc123.part"), "half a download");
  // Edited after the cut: an upload of what was agreed on before the cut.
  write_text(local("c.txt"), "c, edited after the cut");
  Recorder recorder;
  const SyncSummary after = pass(recorder);
  // A single operation proves that a.txt, dir/b.txt, d.txt and the conflict copy were all
  // recognised as agreed. It also shows that c.txt had its earlier version on record, since the
  // edit counts as an upload and not as a conflict.
  EXPECT_EQ(recorder.ops, std::vector<std::string>{"upload c.txt"});
  EXPECT_EQ(after.conflicts, 0u);
  EXPECT_EQ(after.errors, 0u);
  EXPECT_EQ(on_server("c.txt"), "c, edited after the cut");
  expect_up_to_date();
  // Once a pass has completed, the pending log has served its purpose and is gone, and so is the
  // half download left in the state folder.
  EXPECT_FALSE(present(local(".velto-sync/journal.pending")));
  EXPECT_FALSE(present(local(".velto-sync/download-abc123.part")));
  EXPECT_EQ(read_text(local("d.txt")), "theirs");
}

TEST_P(PassTest, PartOfAnUploadLeftOnTheServerByAKilledPassIsSentAgainNotMadeAConflict) {
  const std::string mine(1000, 'm');
  struct Case {
    const char* name;
    bool agreed_before;     // the path was synchronised (shorter) before the edit
    bool edited_since;      // the local file changed after its upload started
    std::string on_server;  // what the server holds when the next pass starts
    bool agreed_after;      // an agreement on the path followed the start
    bool sent_again;        // else: a conflict, the local file kept as its copy
  };
  // A file is sent again when four things hold: a start is on record, it still fits the local
  // file, no agreement followed it, and the server holds a shorter first part of that file. With
  // 1000 bytes of m here, 300 of m or an empty file qualifies; 300 of x is no first part, and 1000
  // of x is not shorter. Each conflict case breaks one of these conditions.
  const Case cases[] = {
      {"a new file, cut off", false, false, mine.substr(0, 300), false, true},
      {"an edited file, cut off", true, false, mine.substr(0, 300), false, true},
      {"an empty part", false, false, "", false, true},
      {"edited here since", false, true, mine.substr(0, 300), false, false},
      {"no shorter than what was sent", false, false, std::string(1000, 'x'), false, false},
      {"shorter, and not its first part: someone else's", false, false, std::string(300, 'x'),
       false, false},
      {"agreed after the start", false, false, mine.substr(0, 300), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear();
    fs::remove_all(local_dir());
    if (c.agreed_before) {
      write_text(local("f.txt"), "old");
      ASSERT_EQ(pass().uploads, 1u);
    }
    write_text(local("f.txt"), mine);
    // The size and time are read from the file as it stands now, before any later edit, because
    // that is what an upload starting at this moment would record.
    const LocalEntry seen = list_local_tree(local_dir()).at("f.txt");
    {
      // What the killed pass wrote ahead.
      PendingLog pending(local_dir());
      pending.upload_starts("f.txt", UploadIntent{seen.size, seen.mtime_ms});
      if (c.agreed_after) {
        // An agreement logged after the start cancels it. The server's 300 bytes are still a first
        // part of the local file here, yet the outcome has to be a conflict.
        pending.agree("f.txt", JournalEntry{NodeType::File, "\"x\"", 1, 1});
      }
    }
    // What a server that keeps a cut-off body holds after the kill.
    server_->put_file("f.txt", c.on_server);
    // The local file grows from 1000 to 1009 bytes while the recorded start still says 1000. The
    // server's part therefore can no longer be tied to the present file, even though it matches
    // its beginning.
    if (c.edited_since) write_text(local("f.txt"), mine + " and more");
    // Read after the possible edit, so that both branches below compare with what the user had
    // when the pass began.
    const std::string here = read_text(local("f.txt"));

    Recorder recorder;
    const SyncSummary s = pass(recorder);
    EXPECT_EQ(s.errors, 0u);
    if (c.sent_again) {
      EXPECT_EQ(recorder.ops, (std::vector<std::string>{"upload f.txt"}));
      EXPECT_EQ(on_server("f.txt"), here);
      EXPECT_TRUE(load_conflicts(local_dir()).value.empty());
    } else {
      EXPECT_EQ(s.conflicts, 1u) << ::testing::PrintToString(recorder.ops);
      const std::vector<Conflict> records = load_conflicts(local_dir()).value;
      ASSERT_EQ(records.size(), 1u);
      // The copy's name varies with time, so it is taken from the stored conflict record. Its
      // content must be the whole local file, not the part found on the server.
      EXPECT_EQ(read_text(local(records[0].conflictCopy)), here);
    }
    expect_up_to_date();
  }
}

// A folder's identity alone must not prove a move. If a were taken as moved to x because the inode
// matches, the server's a would be renamed to x, along with a file added there that this side has
// never seen.
TEST_P(PassTest, AFolderDeletedAndAnotherMadeWithItsInodesIsNoMove) {
  // A folder made takes the lowest inode free near its parent, on ext4 when that part of the
  // disk has room: lower ones, freed by the pass, are taken by folders kept aside outside the
  // local folder. The case needs both at the same place.
  const fs::path aside = root_ / "aside";
  // Counts on across calls and across both rounds, so the folders set aside get distinct names and
  // a rename never meets an earlier one.
  int kept_aside = 0;
  const auto make_with = [&](const std::string& rel, const LocalId& wanted) {
    for (int tries = 0; tries < 64; ++tries) {
      fs::create_directory(local(rel));
      const LocalId got = list_local_tree(local_dir()).at(rel).id;
      if (got == wanted) return true;
      // A folder with the wrong inode is renamed, not deleted: a rename keeps the inode in use, so
      // the next folder made has to take another. Deleting it would hand the same number straight
      // back.
      fs::rename(local(rel), aside / std::to_string(++kept_aside));
      if (got.inode > wanted.inode) return false;  // taken by someone else meanwhile
    }
    return false;
  };
  // The journal holding the new folders' inodes for the old ones is what a reuse leaves; the
  // file system is asked for the real thing after.
  for (const bool real : {false, true}) {
    SCOPED_TRACE(real ? "inodes reused by the file system"
                      : "inodes reused, as the journal has it");
    server_->clear();
    fs::remove_all(local_dir());
    fs::create_directories(aside);
    write_text(local("a/docs/f.txt"), "f");
    ASSERT_EQ(pass().errors, 0u);
    // This addition is not yet known here, and it is what makes a wrong move visible: it would
    // turn up as x/new.txt on the server, which is checked further down.
    server_->put_file("a/new.txt", "added there");
    // The identities have to be noted before the folders are deleted, as they cannot be read
    // afterwards.
    const LocalTree before = list_local_tree(local_dir());
    fs::remove_all(local("a"));
    if (real) {
      // The order matters: x/docs can be made only once x exists with the wanted inode, and ||
      // stops at the first failure.
      if (!make_with("x", before.at("a").id) || !make_with("x/docs", before.at("a/docs").id)) {
        GTEST_SKIP() << "this file system did not give the deleted folders' inodes to the new "
                        "ones; the same case with the journal holding them passed";
      }
    } else {
      fs::create_directories(local("x/docs"));
      const LocalTree now = list_local_tree(local_dir());
      Journal journal = load_journal(local_dir()).value;
      // Giving the old paths the identities of the new folders leaves the same evidence as a real
      // reuse: the journal says a has the inode that x has now.
      journal["a"].localId = now.at("x").id;
      journal["a/docs"].localId = now.at("x/docs").id;
      ASSERT_OK(save_journal(local_dir(), journal));
    }
    write_text(local("x/docs/g.txt"), "made here");

    Recorder recorder;
    const SyncSummary s = pass(recorder);
    EXPECT_EQ(s.errors, 0u);
    EXPECT_EQ(s.remote_moves, 0u) << ::testing::PrintToString(recorder.ops);
    // The folder stays for what was added to it; the new one goes up.
    EXPECT_EQ(on_server("a/new.txt"), "added there");
    EXPECT_EQ(read_text(local("a/new.txt")), "added there");
    EXPECT_FALSE(server_has("a/docs/f.txt"));
    EXPECT_FALSE(server_has("x/new.txt"));
    EXPECT_EQ(on_server("x/docs/g.txt"), "made here");
    expect_up_to_date();
    EXPECT_EQ(files_below(local_dir()), files_below(server_->data_path()));
  }
}

// The local side renames the outer folder while the server renames a folder inside it. The first
// operation repeats the outer rename on the server; the second must then name the inner folder by
// its new parent, "b c", because ".hidden note" no longer exists on either side. Here a.txt is
// both a folder and the file in it, so paths have to be compared by whole components.
TEST_P(PassTest, AMoveInsideAFolderTheOtherSideMovedLandsOnceWhereBothMovesPutIt) {
  server_->put_file(".hidden note/naïve café/a.txt/a.txt", "content");
  server_->date_back(".hidden note/naïve café/a.txt/a.txt");
  ASSERT_EQ(pass().downloads, 1u);
  server_->move_path(".hidden note/naïve café/a.txt", ".hidden note/naïve café/naïve café");
  fs::rename(local(".hidden note"), local("b c"));

  Recorder recorder;
  const SyncSummary s = pass(recorder);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{
                              "moveRemote .hidden note → b c",
                              "moveLocal b c/naïve café/a.txt → b c/naïve café/naïve café"}));
  const Files want = {{"b c/naïve café/naïve café/a.txt", "content"}};
  EXPECT_EQ(files_below(local_dir()), want);
  EXPECT_EQ(files_below(server_->data_path()), want);
  expect_up_to_date();
}

TEST_P(PassTest, AServerWriteBetweenAnUploadAndTheListingAfterItIsNotTakenForTheUpload) {
  FaultProxy proxy(server_->port());
  SyncConfig through = config();
  through.serverUrl = proxy.url();
  through.connections = 1;
  write_text(local("new.txt"), "mine");
  // Once the upload is through, someone writes there on the server, and the local file is
  // moved away, all before the listing that follows the upload.
  std::atomic<bool> sent = false;
  std::atomic<bool> written = false;
  // The pass goes through the proxy while the test changes the server directly. PROPFIND requests
  // before the PUT are let by, as they belong to the first listing. The written flag limits the
  // change to one time; a second rename would throw, since new.txt has already gone.
  proxy.set_rule([&](const ProxiedRequest& r) {
    if (r.method == "PUT" && r.target.ends_with("/new.txt")) sent = true;
    if (sent && !written && r.method == "PROPFIND") {
      server_->put_file("new.txt", "their version, longer");
      fs::rename(local("new.txt"), local("moved.txt"));
      written = true;
    }
    return Fault{};
  });
  Recorder first;
  Result<SyncSummary> s = sync_once(through, first.reporter());
  ASSERT_OK(s);
  ASSERT_TRUE(written);
  EXPECT_EQ(s->uploads, 1u);
  proxy.set_rule(nullptr);

  Recorder next;
  s = sync_once(through, next.reporter());
  ASSERT_OK(s);
  EXPECT_EQ(s->errors, 0u);
  // The trap is the tag in the listing after the upload, which belongs to the other version. If it
  // were recorded for "mine", the next pass would see new.txt missing here and unchanged there,
  // and would delete or move away a version this side never had.
  EXPECT_EQ(s->remote_deletes, 0u) << ::testing::PrintToString(next.ops);
  EXPECT_EQ(on_server("new.txt"), "their version, longer");
  EXPECT_EQ(read_text(local("new.txt")), "their version, longer");
  EXPECT_EQ(on_server("moved.txt"), "mine");
  expect_up_to_date();
}

TEST_P(PassTest, AChangedPairingDiscardsThePendingAgreements) {
  server_->put_file("a.txt", "a");
  Recorder cut;
  ASSERT_EQ(apply_plan(cut, {}).downloads, 1u);
  // The stored pairing now names another server, so agreements logged under it say nothing about
  // the present one.
  ASSERT_OK(save_pairing(local_dir(), Pairing{"http://elsewhere", "x@y", ""}));
  write_text(local("a.txt"), "b");
  Recorder recorder;
  const SyncSummary s = pass(recorder);
  // Without an applicable journal a file on both sides is a conflict unless both hold the
  // same bytes.
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_FALSE(present(local(".velto-sync/journal.pending")));
  const Loaded<Pairing> pairing = load_pairing(local_dir());
  EXPECT_EQ(pairing.state, Stored::Held);
  // The pass replaces the foreign pairing with its own, so later passes can rely on the journal it
  // saves.
  EXPECT_EQ(pairing.value, (Pairing{server_->server_url(), server_->email(), ""}));
}

TEST_P(PassTest, ExcludedPathsTakeNoPartAnywhere) {
  write_text(local("keep.txt"), "k");
  write_text(local("skip.tmp"), "s");
  server_->put_file("cache/x", "x");
  SyncConfig c = config();
  // The second pattern has spaces around it and must still exclude the folder cache, so
  // surrounding blanks do not count.
  c.excludes = {"*.tmp", " cache "};
  Recorder recorder;
  const Result<SyncSummary> s = sync_once(c, recorder.reporter());
  ASSERT_OK(s);
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"upload keep.txt"}));
  EXPECT_FALSE(server_has("skip.tmp"));
  EXPECT_FALSE(present(local("cache")));
  const Journal journal = load_journal(local_dir()).value;
  // Excluded paths must stay out of the journal too, or a later pass could take their absence from
  // a listing for a deletion.
  EXPECT_EQ(journal.size(), 1u);
  EXPECT_TRUE(journal.contains("keep.txt"));
}

TEST_P(PassTest, AFailingFirstListingEndsThePassBeforeAnyOperation) {
  SyncConfig c = config();
  c.password = "wrong";
  write_text(local("a.txt"), "a");
  Recorder recorder;
  const Result<SyncSummary> s = sync_once(c, recorder.reporter());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, R"(PROPFIND "": 401)");
  EXPECT_EQ(recorder.statuses, (std::vector<std::string>{"Scanning…"}));
  EXPECT_TRUE(recorder.ops.empty());
  // No journal may be left by a pass that could not list the server. A saved one would claim an
  // agreement that was never reached.
  EXPECT_FALSE(present(local(".velto-sync/journal.json")));
}

TEST_P(PassTest, ServerEntriesNamedLikeTheStateFolderAreNeverFetched) {
  // The content has the shape of a journal on purpose: if it were fetched into the state folder,
  // the entry x could become part of this side's own journal, which is checked below.
  server_->put_file(".velto-sync/journal.json", R"({"x":{"type":"file"}})");
  server_->put_file("sub/.velto-sync/conflicts.json", "[]");
  server_->put_file(".DS_Store", "litter");
  const SyncSummary s = pass();
  // Only sub is made. The .velto-sync folder inside it is passed over as well, so the rule holds
  // below the top level too.
  EXPECT_EQ(s.local_dirs, 1u);  // sub
  EXPECT_EQ(s.downloads, 0u);
  EXPECT_FALSE(present(local(".DS_Store")));
  EXPECT_FALSE(load_journal(local_dir()).value.contains("x"));
  expect_up_to_date();
}

// A version that reaches the server after this pass listed it and before this pass writes
// there is never overwritten or deleted: the write is refused, one error line says why, and
// the next pass keeps both versions.
TEST_P(PassTest, AServerWriteLandingBetweenTheListingAndTheWriteSurvives) {
  const std::string mine(1000, 'm');
  struct Case {
    const char* name;
    // Runs after both sides have been emptied and leaves the state in which the tested pass will
    // plan the operation named in op.
    std::function<void()> before;  // the last agreement and the local change since
    std::string op;                // the operation just before which the server changes
    std::string error;
    std::multiset<std::string> contents;  // every file's content on each side in the end
  };
  const std::string changed =
      ": the server's copy changed meanwhile; nothing was sent, and the next pass keeps both "
      "versions";
  const std::vector<Case> cases = {
      {"changed before its upload",
       [this] {
         server_->put_settled_file("report.odt", "v1");
         ASSERT_EQ(pass().downloads, 1u);
         write_text(local("report.odt"), "mine");
       },
       "upload report.odt",
       "error upload report.odt: PUT \"report.odt\"" + changed,
       {"mine", "theirs"}},
      {"created at the upload's path",
       [this] { write_text(local("report.odt"), "mine"); },
       "upload report.odt",
       "error upload report.odt: PUT \"report.odt\": a file appeared there on the server "
       "meanwhile; nothing was sent, and the next pass keeps both versions",
       {"mine", "theirs"}},
      {"changed before its deletion",
       [this] {
         server_->put_settled_file("report.odt", "v1");
         ASSERT_EQ(pass().downloads, 1u);
         fs::remove(local("report.odt"));
       },
       "deleteRemote report.odt",
       "error deleteRemote report.odt: DELETE \"report.odt\": the server's copy changed "
       "meanwhile; it was not deleted, and the next pass fetches it",
       {"theirs"}},
      {"a cut-off upload sent again",
       [this, &mine] {
         write_text(local("report.odt"), mine);
         const LocalEntry seen = list_local_tree(local_dir()).at("report.odt");
         // The temporary log lasts just for this statement. It records a start for all 1000 bytes
         // while the server holds the first 300, so the pass plans to send the file again; that
         // write too must depend on the part still being there unchanged.
         PendingLog(local_dir()).upload_starts("report.odt", {seen.size, seen.mtime_ms});
         server_->put_settled_file("report.odt", mine.substr(0, 300));
       },
       "upload report.odt",
       "error upload report.odt: PUT \"report.odt\"" + changed,
       {mine, "theirs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear();
    fs::remove_all(local_dir());
    c.before();
    // An ASSERT inside the lambda returns from the lambda alone, so a failed setup has to be
    // noticed here before the case goes on.
    if (HasFatalFailure()) return;
    // Taken after the setup and before the pass, to show later that a refused write or deletion
    // changes no local file.
    const Files here_before = files_below(local_dir());
    Recorder recorder;
    recorder.on_op = [&](const std::string& kind, const std::string& path) {
      // Fires after the listing, when the operation is already planned, so what the pass knows
      // about report.odt is out of date by the time it writes.
      if (kind + " " + path == c.op) server_->put_settled_file("report.odt", "theirs");
    };
    const SyncSummary first = pass(recorder);
    EXPECT_EQ(first.errors, 1u);
    EXPECT_EQ(recorder.ops, (std::vector<std::string>{c.op, c.error}));
    EXPECT_EQ(on_server("report.odt"), "theirs");
    EXPECT_EQ(files_below(local_dir()), here_before);

    EXPECT_EQ(pass().errors, 0u);
    expect_up_to_date();
    const Files here = files_below(local_dir());
    EXPECT_EQ(here, files_below(server_->data_path()));
    EXPECT_EQ(read_text(local("report.odt")), "theirs");
    std::multiset<std::string> contents;
    for (const auto& [path, content] : here) contents.insert(content);
    // Where both sides had a version, "theirs" keeps the path and the local one survives as a
    // copy. After a refused deletion there is no local version to keep, so "theirs" alone comes
    // back.
    EXPECT_EQ(contents, c.contents);
  }
}

TEST_P(PassTest, WhatAPassRemovesOrReplacesLocallyGoesToTheTrashUnlessItIsOff) {
  // Zero days turns the trash off; the same steps must then leave no versions behind.
  for (const std::uint64_t days : {DEFAULT_TRASH_DAYS, std::uint64_t{0}}) {
    SCOPED_TRACE(days);
    server_->clear();
    fs::remove_all(local_dir());
    SyncConfig c = config();
    c.trashDays = days;
    server_->put_file("a.txt", "version 1");
    ASSERT_OK(sync_once(c, {}));
    server_->put_file("a.txt", "version 2, longer");
    Recorder recorder;
    ASSERT_OK(sync_once(c, recorder.reporter()));
    EXPECT_EQ(recorder.ops, (std::vector<std::string>{"download a.txt"}));
    server_->remove_path("a.txt");
    // The download put version 1 into the trash by replacing it, and this pass adds version 2 by
    // deleting it. The expected list has the version trashed last at the front.
    ASSERT_OK(sync_once(c, recorder.reporter()));
    EXPECT_FALSE(present(local("a.txt")));
    std::vector<std::string> kept;
    for (const TrashedVersion& v : list_trash(local_dir())) {
      kept.push_back(v.path + ": " + read_text(v.where));
    }
    const std::vector<std::string> want = {"a.txt: version 2, longer", "a.txt: version 1"};
    EXPECT_EQ(kept, days == 0 ? std::vector<std::string>() : want);
  }
}

TEST_P(PassTest, AFullDiskWhileTrashingLosesNothing) {
  fs::create_directories(local_dir());
  // A file system of its own with few inodes: the trash's folders are what run out.
  if (::mount("tmpfs", local_dir().c_str(), "tmpfs", 0, "size=1m,nr_inodes=48") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  // The destructor unmounts on every way out, including a failed ASSERT. MNT_DETACH takes the
  // mount out of the tree even if something still holds it open, so that the temporary folder can
  // be cleaned up.
  struct Unmount {
    fs::path where;
    ~Unmount() { ::umount2(where.c_str(), MNT_DETACH); }
  } unmount{local_dir()};
  server_->put_file("docs/a.txt", "a");
  ASSERT_EQ(pass().downloads, 1u);
  server_->remove_path("docs/a.txt");
  // Every inode left goes to files the scan never sees.
  const fs::path filler = local(".velto-sync/filler");
  fs::create_directories(filler);
  // Each file stays empty and is closed at once, so the loop is ended by the lack of inodes and
  // not by the number of open descriptors.
  for (int i = 0;; ++i) {
    const int fd = ::open((filler / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) break;
    ::close(fd);
  }
  Recorder recorder;
  const Result<SyncSummary> full = sync_once(config(), recorder.reporter());
  ASSERT_EQ(recorder.ops.size(), 2u) << ::testing::PrintToString(recorder.ops);
  EXPECT_EQ(recorder.ops[1],
            "error deleteLocal docs/a.txt: cannot move \"docs/a.txt\" to the "
            "trash: " +
                local(".velto-sync/trash").string() +
                ": No space left on device; it stays where it is");
  // When the trash cannot take the file, the deletion has to be given up. Deleting it outright
  // would lose the last copy, as the server's is already gone.
  EXPECT_EQ(read_text(local("docs/a.txt")), "a");
  // With room again, the deletion is carried over, into the trash.
  fs::remove_all(filler);
  EXPECT_EQ(pass().local_deletes, 1u);
  EXPECT_FALSE(present(local("docs/a.txt")));
  ASSERT_EQ(list_trash(local_dir()).size(), 1u);
  EXPECT_EQ(read_text(list_trash(local_dir())[0].where), "a");
  static_cast<void>(full);  // whether the journal found room is the disk's business
}

// If-Match compares tags strongly in HTTP, so a weak tag could never satisfy it and would block
// every upload. Weak or missing tags therefore lead to a PUT without a condition, while a path not
// known on the server is sent with If-None-Match: *, which refuses to replace anything.
TEST(PassOnTheWire, WritesCarryTheListedTagAsAConditionOnlyWhenItIsStrong) {
  ScriptedServer server;
  const std::string root = "/dav/files/e%40example.org/";
  server.reply_to(root,
                  dav_listing(root, {"strong.txt=2-abc", "weak.txt=W/\"3-def", "untagged.txt="}));
  CannedResponse created;
  created.status = 201;
  server.set_fallback(created);
  TempDir dir;
  const fs::path local_dir = dir / "local";
  // Changed here since the last agreement, which holds the tags the server still lists.
  Journal journal;
  for (const char* name : {"strong.txt", "weak.txt", "untagged.txt"}) {
    write_text(local_dir / name, "edited");
    // These values do not fit the files just written, so all three count as edited here, while the
    // tags set below equal the listed ones and keep the server side unchanged.
    journal[name] = JournalEntry{NodeType::File, "", 1, 1};
  }
  journal["strong.txt"].etag = "2-abc";
  journal["weak.txt"].etag = "W/\"3-def";
  // A file listed without a tag still gets a value in the journal. It is made up on this side and
  // must not be sent as a condition, as the expected "- -" shows.
  journal["untagged.txt"].etag = "lm::0";
  ASSERT_OK(save_journal(local_dir, journal));
  write_text(local_dir / "new.txt", "new");
  SyncConfig config;
  config.serverUrl = server.url();
  config.email = "e@example.org";
  config.password = "p";
  config.localDir = local_dir.string();
  // With one connection the uploads go out one after another, which lets the expected list be
  // compared in a fixed order.
  config.connections = 1;
  const Result<SyncSummary> s = sync_once(config, {});
  ASSERT_OK(s);
  EXPECT_EQ(s->uploads, 4u);
  std::vector<std::string> puts;
  for (const RecordedRequest& r : server.requests()) {
    if (r.method != "PUT") continue;
    // A dash stands for a header that was not sent, so each line reads as path, If-Match,
    // If-None-Match.
    puts.push_back(r.target.substr(root.size()) + " " + r.header("If-Match").value_or("-") + " " +
                   r.header("If-None-Match").value_or("-"));
  }
  EXPECT_EQ(puts, (std::vector<std::string>{"new.txt - *", "strong.txt \"2-abc\" -",
                                            "untagged.txt - -", "weak.txt - -"}));
}

TEST(PassOnTheWire, OneConnectionCarriesAWholePassWithOneConnectionConfigured) {
  ScriptedServer server;
  const std::string root = "/dav/files/e%40example.org/";
  // The listing is answered folder by folder, so the pass has to ask for a and b separately. That
  // gives several listing requests besides the three downloads and the upload.
  server.reply_to(root, dav_listing(root, {"a/", "b/", "f=1"}));
  server.reply_to(root + "a", dav_listing(root, {"a/g=2"}));
  server.reply_to(root + "b", dav_listing(root, {"b/h=3"}));
  CannedResponse got;
  got.status = 200;
  got.body = "content";
  for (const std::string file : {"f", "a/g", "b/h"}) server.reply_to(root + file, got);
  CannedResponse created;
  created.status = 201;
  server.set_fallback(created);
  TempDir dir;
  write_text(dir / "local/up.txt", "up");
  SyncConfig config;
  config.serverUrl = server.url();
  config.email = "e@example.org";
  config.password = "p";
  config.localDir = (dir / "local").string();
  config.connections = 1;
  const Result<SyncSummary> s = sync_once(config, {});
  ASSERT_OK(s);
  EXPECT_EQ(s->downloads, 3u);
  EXPECT_EQ(s->uploads, 1u);
  // The limit covers the listings and the transfers together. A separate connection for either, or
  // a reconnect between requests, would raise this count above one.
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace velto::test
