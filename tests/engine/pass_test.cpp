#include "sync/engine/pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
#include "sync/state/conflicts.h"
#include "sync/state/folder_lock.h"
#include "sync/state/journal.h"
#include "sync/state/pending.h"
#include "tests/support/check.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

using PassTest = EngineSuite;

TEST_F(PassTest, FirstPassFetchesTheServerTreeIntoAMissingFolder) {
  server_->put_file("docs/a.txt", "a");
  server_->put_file("docs/deep/b.txt", "b");
  server_->make_folder("empty");
  Recorder recorder;
  const SyncSummary s = pass(recorder);
  EXPECT_EQ(recorder.statuses,
            (std::vector<std::string>{"Scanning…", "Applying 5 change(s)…", "Idle"}));
  EXPECT_EQ(s.local_dirs, 3u);
  EXPECT_EQ(s.downloads, 2u);
  EXPECT_EQ(read_text(local("docs/deep/b.txt")), "b");
  EXPECT_TRUE(is_dir(local("empty")));
  const Journal journal = load_journal(local_dir()).value;
  EXPECT_EQ(journal.size(), 5u);
  EXPECT_EQ(load_activity(local_dir()).value.size(), 5u);
  expect_up_to_date();
}

TEST_F(PassTest, AMoveThatFailsLosesNothingAndTheNextPassCarriesItTheOtherWay) {
  struct Case {
    const char* what;
    bool here;  // moved in the local folder, else on the server
  };
  for (const Case c : {Case{"moved here", true}, Case{"moved on the server", false}}) {
    SCOPED_TRACE(c.what);
    server_->clear();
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
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &parts);
  return conflict_name_with(rel, std::string(text, n), 1);
}

TEST_F(PassTest, AConflictCopyNeverTakesTheOldPathOfAMoveNotMadeYet) {
  // The files a conflict copy made in the next seconds would be named like, moved away
  // locally: the server holds them at those names until their moves are made.
  constexpr int WINDOW = 10;
  write_text(local("n.txt"), "base");
  std::vector<std::string> copies;
  for (int ahead = 0; ahead < WINDOW; ++ahead) {
    copies.push_back(conflict_name_ahead("n.txt", ahead));
    write_text(local(copies.back()), "copy " + std::to_string(ahead));
  }
  ASSERT_EQ(pass().uploads, static_cast<std::uint32_t>(WINDOW + 1));
  for (int ahead = 0; ahead < WINDOW; ++ahead) {
    fs::rename(local(copies[ahead]), local("kept " + std::to_string(ahead)));
  }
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

TEST_F(PassTest, AMoveAcrossTheEdgeOfWhatIsSynchronisedIsADeletionAndANewFile) {
  // The other end of such a move is not synchronised: the side that made it keeps the content
  // there, and the other side sees what it would see without moves.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> ops;
    Files here, there;  // what each side holds afterwards
  };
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

TEST_F(PassTest, AnEditMadeWhileAnotherFileIsSentIsNotTakenAsSynchronised) {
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

TEST_F(PassTest, AFileEditedAfterItsUploadIsSentAgain) {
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

TEST_F(PassTest, AServerChangeAfterItsDownloadIsFetchedAgain) {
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

TEST_F(PassTest, ADeletionMadeDuringAPassIsCarriedOverByTheNext) {
  write_text(local("gone.txt"), "gone");
  ASSERT_EQ(pass().errors, 0u);
  write_text(local("x.txt"), "x");
  Recorder recorder;
  recorder.on_op = [&](const std::string&, const std::string&) { fs::remove(local("gone.txt")); };
  pass(recorder);
  const SyncSummary next = pass();
  EXPECT_EQ(next.remote_deletes, 1u);
  EXPECT_FALSE(server_has("gone.txt"));
  expect_up_to_date();
}

TEST_F(PassTest, AFileAddedOnTheServerJustBeforeItsFolderIsDeletedSurvives) {
  write_text(local("d/a.txt"), "a");
  ASSERT_EQ(pass().errors, 0u);
  fs::remove_all(local("d"));
  Recorder recorder;
  recorder.on_op = [&](const std::string& kind, const std::string& path) {
    if (kind == "deleteRemote" && path == "d") server_->put_file("d/late.txt", "late");
  };
  const SyncSummary s = pass(recorder);
  EXPECT_EQ(recorder.ops,
            (std::vector<std::string>{"deleteRemote d/a.txt", "deleteRemote d",
                                      R"(error deleteRemote d: kept on the server: "d/late.txt" )"
                                      "is new or changed since the last sync"}));
  EXPECT_EQ(s.remote_deletes, 1u);
  EXPECT_EQ(on_server("d/late.txt"), "late");

  Recorder next;
  pass(next);
  EXPECT_EQ(next.ops, (std::vector<std::string>{"mkdirLocal d", "download d/late.txt"}));
  EXPECT_EQ(read_text(local("d/late.txt")), "late");
  expect_up_to_date();
}

TEST_F(PassTest, AnotherHolderOfTheFolderLockStopsThePassBeforeAnything) {
  write_text(local("a.txt"), "a");
  Result<FolderLock> held = lock_folder(local_dir());
  ASSERT_TRUE(held) << held.error().message;
  Recorder recorder;
  const Result<SyncSummary> s = sync_once(config(), recorder.reporter());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "another velto-drive process is synchronising " +
                                   quoted(local_dir().string()) +
                                   "; try again once it has finished");
  EXPECT_TRUE(recorder.statuses.empty());
  EXPECT_FALSE(server_has("a.txt"));
  *held = std::move(*lock_folder(root_ / "elsewhere"));  // lets go of the folder
  EXPECT_EQ(pass().uploads, 1u);
}

TEST_F(PassTest, APassCutOffAfterItsOperationsCausesNoConflicts) {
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
    std::ofstream pending(local(".velto-sync/journal.pending"), std::ios::app);
    pending << R"({"path":"a.txt","entry":{"type":"fi)";
  }
  write_text(local(".velto-sync/download-abc123.part"), "half a download");
  const SyncSummary after = pass();
  EXPECT_EQ(after.conflicts, 0u);
  EXPECT_EQ(after.uploads, 0u);
  EXPECT_EQ(after.errors, 0u);
  // An upload answered without a tag is fetched once more; the content is the same.
  expect_up_to_date();
  EXPECT_FALSE(present(local(".velto-sync/journal.pending")));
  EXPECT_FALSE(present(local(".velto-sync/download-abc123.part")));
  EXPECT_EQ(read_text(local("d.txt")), "theirs");
}

TEST_F(PassTest, PartOfAnUploadLeftOnTheServerByAKilledPassIsSentAgainNotMadeAConflict) {
  const std::string mine(1000, 'm');
  struct Case {
    const char* name;
    bool agreed_before;     // the path was synchronised (shorter) before the edit
    bool edited_since;      // the local file changed after its upload started
    std::string on_server;  // what the server holds when the next pass starts
    bool agreed_after;      // an agreement on the path followed the start
    bool sent_again;        // else: a conflict, the local file kept as its copy
  };
  const Case cases[] = {
      {"a new file, cut off", false, false, mine.substr(0, 300), false, true},
      {"an edited file, cut off", true, false, mine.substr(0, 300), false, true},
      {"an empty part", false, false, "", false, true},
      {"edited here since", false, true, mine.substr(0, 300), false, false},
      {"no shorter than what was sent", false, false, std::string(1000, 'x'), false, false},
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
    const LocalEntry seen = list_local_tree(local_dir()).at("f.txt");
    {
      // What the killed pass wrote ahead.
      PendingLog pending(local_dir());
      pending.upload_starts("f.txt", UploadIntent{seen.size, seen.mtime_ms});
      if (c.agreed_after) {
        pending.agree("f.txt", JournalEntry{NodeType::File, "\"x\"", 1, 1});
      }
    }
    // What a server that keeps a cut-off body holds after the kill.
    server_->put_file("f.txt", c.on_server);
    if (c.edited_since) write_text(local("f.txt"), mine + " and more");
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
      EXPECT_EQ(read_text(local(records[0].conflictCopy)), here);
    }
    expect_up_to_date();
  }
}

TEST_F(PassTest, AChangedPairingDiscardsThePendingAgreements) {
  server_->put_file("a.txt", "a");
  Recorder cut;
  ASSERT_EQ(apply_plan(cut, {}).downloads, 1u);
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
  EXPECT_EQ(pairing.value, (Pairing{server_->server_url(), server_->email(), ""}));
}

TEST_F(PassTest, ExcludedPathsTakeNoPartAnywhere) {
  write_text(local("keep.txt"), "k");
  write_text(local("skip.tmp"), "s");
  server_->put_file("cache/x", "x");
  SyncConfig c = config();
  c.excludes = {"*.tmp", " cache "};
  Recorder recorder;
  const Result<SyncSummary> s = sync_once(c, recorder.reporter());
  ASSERT_OK(s);
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"upload keep.txt"}));
  EXPECT_FALSE(server_has("skip.tmp"));
  EXPECT_FALSE(present(local("cache")));
  const Journal journal = load_journal(local_dir()).value;
  EXPECT_EQ(journal.size(), 1u);
  EXPECT_TRUE(journal.contains("keep.txt"));
}

TEST_F(PassTest, AFailingFirstListingEndsThePassBeforeAnyOperation) {
  SyncConfig c = config();
  c.password = "wrong";
  write_text(local("a.txt"), "a");
  Recorder recorder;
  const Result<SyncSummary> s = sync_once(c, recorder.reporter());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, R"(PROPFIND "": 401)");
  EXPECT_EQ(recorder.statuses, (std::vector<std::string>{"Scanning…"}));
  EXPECT_TRUE(recorder.ops.empty());
  EXPECT_FALSE(present(local(".velto-sync/journal.json")));
}

TEST_F(PassTest, ServerEntriesNamedLikeTheStateFolderAreNeverFetched) {
  server_->put_file(".velto-sync/journal.json", R"({"x":{"type":"file"}})");
  server_->put_file("sub/.velto-sync/conflicts.json", "[]");
  server_->put_file(".DS_Store", "litter");
  const SyncSummary s = pass();
  EXPECT_EQ(s.local_dirs, 1u);  // sub
  EXPECT_EQ(s.downloads, 0u);
  EXPECT_FALSE(present(local(".DS_Store")));
  EXPECT_FALSE(load_journal(local_dir()).value.contains("x"));
  expect_up_to_date();
}

TEST(PassOnTheWire, OneConnectionCarriesAWholePassWithOneConnectionConfigured) {
  ScriptedServer server;
  const std::string root = "/dav/files/e%40example.org/";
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
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace velto::test
