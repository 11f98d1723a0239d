/*
 * Checks the pass that handles only paths reported as changed locally, without listing the whole
 * server. The fixture first brings four files into agreement on both sides; a test then changes
 * files, runs the local pass over the paths a watch would report, and compares server, local
 * files, journal and recorded operations. A whole pass often follows, to show that the local one
 * left nothing to do or that what it declined is settled there. Tests that loop over cases call
 * SetUp again or restore the file, so each case starts from agreement.
 */
#include "sync/engine/local_pass.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sync/engine/pass.h"
#include "sync/engine/plan.h"
#include "sync/state/activity.h"
#include "sync/state/journal.h"
#include "sync/state/pending.h"
#include "tests/support/check.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// The header `name` of a request as it arrived ("" without one).
std::string header_of(const ProxiedRequest& request, const std::string& name) {
  // The line break in front ties the name to the start of a header line, so "If-Match" is not
  // found inside another header's name or value. The comparison is case-sensitive.
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = request.head.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return request.head.substr(start, request.head.find("\r\n", start) - start);
}

// Each test starts with a journal written by a whole pass over four files in two folders. The
// local pass is called through one helper, which also checks that the start callback and the
// outcome agree.
class LocalPassTest : public EngineSuite {
 protected:
  void SetUp() override {
    EngineSuite::SetUp();
    if (HasFatalFailure()) return;
    // Files with strong tags from the start, as a server shows them a second after a change.
    server_->put_settled_file("a.txt", "a");
    server_->put_settled_file("docs/b.txt", "b");
    server_->put_settled_file("docs/c.txt", "c");
    server_->put_settled_file("docs/deep/d.txt", "d");
    // This whole pass downloads the files and writes the journal. A local pass needs it as the
    // record of what both sides last agreed on.
    pass();
  }

  // A local pass over `paths` (of which `trees` appeared as folders), as the watch runs it.
  LocalPassOutcome local_pass_over(std::vector<std::string> paths,
                                   std::vector<std::string> trees = {}, bool keeps = true,
                                   Recorder* recorder = nullptr,
                                   std::optional<SyncConfig> with = std::nullopt) {
    // Stands in when the caller does not want the record, so the pass has a reporter to write to
    // either way.
    Recorder quiet;
    Recorder& r = recorder ? *recorder : quiet;
    ServerTraits traits;
    // Says whether the server is known to honour If-Match and If-None-Match. The pass may send a
    // conditional write without looking first only if it is.
    traits.keeps_conditions = keeps;
    bool started = false;
    Result<LocalPassOutcome> outcome =
        local_pass(with.value_or(config()), LocalChanges{std::move(paths), std::move(trees)},
                   r.reporter(), traits, [&] { started = true; });
    EXPECT_TRUE(outcome) << outcome.error().message;
    // The failure is recorded above; returning here avoids dereferencing an empty result, and the
    // outcome handed back reads as a pass that did nothing.
    if (!outcome) return {};
    // The callback must fire exactly when the pass has something to do, so a pass that finds no
    // work must not announce itself.
    EXPECT_EQ(started, outcome->ran);
    return *outcome;
  }
};

TEST_F(LocalPassTest, CarriesEachLocalChangeAsAWholePassWouldAndLeavesItNothingToDo) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> paths, trees;
    std::vector<std::string> ops;
    Files server;  // what the server holds after the local pass
  };
  const Files before{
      {"a.txt", "a"}, {"docs/b.txt", "b"}, {"docs/c.txt", "c"}, {"docs/deep/d.txt", "d"}};
  // Builds the expected server content from the four starting files: `changed` adds or replaces,
  // `gone` removes. A rename needs both, as in z.txt added with "a" and a.txt gone.
  const auto with = [&](std::initializer_list<std::pair<const std::string, std::string>> changed,
                        std::initializer_list<std::string> gone = {}) {
    Files files = before;
    for (const auto& [path, content] : changed) files[path] = content;
    for (const std::string& path : gone) files.erase(path);
    return files;
  };
  // The paths are what a watch would report, not all that changed: for a new folder only
  // "docs/new" is given, and the pass must find the files in it. The operations are compared in
  // order, since a folder has to exist before its files are sent and be empty of them before it is
  // deleted. Renames must become one move without any upload.
  const std::vector<Case> cases = {
      {"a file saved",
       [](const fs::path& d) { write_text(d / "docs/b.txt", "b2"); },
       {"docs/b.txt"},
       {},
       {"upload docs/b.txt"},
       with({{"docs/b.txt", "b2"}})},
      {"a file deleted",
       [](const fs::path& d) { fs::remove(d / "docs/c.txt"); },
       {"docs/c.txt"},
       {},
       {"deleteRemote docs/c.txt"},
       with({}, {"docs/c.txt"})},
      {"a folder made with files",
       [](const fs::path& d) {
         write_text(d / "docs/new/x.txt", "x");
         write_text(d / "docs/new/in/y.txt", "y");
       },
       {"docs/new"},
       {"docs/new"},
       {"mkdirRemote docs/new", "mkdirRemote docs/new/in", "upload docs/new/x.txt",
        "upload docs/new/in/y.txt"},
       with({{"docs/new/x.txt", "x"}, {"docs/new/in/y.txt", "y"}})},
      {"a file renamed",
       [](const fs::path& d) { fs::rename(d / "a.txt", d / "z.txt"); },
       {"a.txt", "z.txt"},
       {},
       {"moveRemote a.txt → z.txt"},
       with({{"z.txt", "a"}}, {"a.txt"})},
      {"a folder renamed",
       [](const fs::path& d) { fs::rename(d / "docs", d / "papers"); },
       {"docs", "papers"},
       {"papers"},
       {"moveRemote docs → papers"},
       Files{{"a.txt", "a"},
             {"papers/b.txt", "b"},
             {"papers/c.txt", "c"},
             {"papers/deep/d.txt", "d"}}},
      {"a folder deleted",
       [](const fs::path& d) { fs::remove_all(d / "docs/deep"); },
       {"docs/deep"},
       {},
       {"deleteRemote docs/deep/d.txt", "deleteRemote docs/deep"},
       with({}, {"docs/deep/d.txt"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->clear();
    fs::remove_all(local_dir());
    // Called by hand to sync the four files anew, after both sides were emptied. Otherwise the
    // second case would start from the first one's changes.
    SetUp();
    c.change(local_dir());
    Recorder recorder;
    const LocalPassOutcome outcome = local_pass_over(c.paths, c.trees, true, &recorder);
    EXPECT_TRUE(outcome.ran);
    EXPECT_FALSE(outcome.wants_whole_pass);
    EXPECT_EQ(outcome.summary.errors, 0u);
    EXPECT_EQ(recorder.ops, c.ops);
    EXPECT_EQ(recorder.statuses.front(),
              "Local pass over " + std::to_string(c.paths.size()) + " changed path(s)");
    EXPECT_EQ(files_below(server_->data_path()), c.server);
    EXPECT_EQ(files_below(local_dir()), c.server);
    // The local pass must leave the journal as a whole pass would, with nothing left to carry
    // over.
    expect_up_to_date();
  }
}

TEST_F(LocalPassTest, WritesAreConditionedOnTheJournalOrLookedAtFirst) {
  FaultProxy proxy(server_->port());
  SyncConfig through = config();
  through.serverUrl = proxy.url();
  // One connection, so that the requests arrive in the order they are sent.
  through.connections = 1;
  struct Case {
    const char* what;
    bool keeps_conditions;
    bool weak_tag;  // the journal holds the tag of b.txt as weak
    std::vector<std::string> requests;
    std::string if_none_match;  // of the PUT of n.txt
  };
  // An existing file with a strong tag is sent at once. A weak tag cannot satisfy If-Match, which
  // compares strongly, so b.txt is looked at first with depth 0. A server not known to honour
  // conditions is asked about both files, including n.txt, which must not exist yet.
  const Case cases[] = {
      {"a server that keeps to conditions",
       true,
       false,
       {"PUT /docs/b.txt", "PUT /docs/n.txt", "PROPFIND /docs 1"},
       "*"},
      {"a weak tag in the journal",
       true,
       true,
       {"PROPFIND /docs/b.txt 0", "PUT /docs/b.txt", "PUT /docs/n.txt", "PROPFIND /docs 1"},
       "*"},
      {"a server not known to keep to them",
       false,
       false,
       {"PROPFIND /docs/b.txt 0", "PROPFIND /docs/n.txt 0", "PUT /docs/b.txt", "PUT /docs/n.txt",
        "PROPFIND /docs 1"},
       "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->clear();
    fs::remove_all(local_dir());
    SetUp();
    // Paired with the server through the proxy from now on.
    ASSERT_TRUE(sync_once(through, Reporter{}));
    const std::string tag = load_journal(local_dir()).value.at("docs/b.txt").etag.str();
    if (c.weak_tag) {
      Journal journal = load_journal(local_dir()).value;
      // The W/ prefix turns the server's tag into a weak one. Only the journal changes, so the
      // file itself is still as agreed.
      journal.find("docs/b.txt")->second.etag = "W/" + tag;
      ASSERT_OK(save_journal(local_dir(), journal));
    }
    write_text(local("docs/b.txt"), "b2");
    write_text(local("docs/n.txt"), "new");
    // The proxy has already logged the pairing pass, so only requests after this position belong
    // to the local pass.
    const std::size_t from = proxy.requests().size();
    const LocalPassOutcome outcome =
        local_pass_over({"docs/b.txt", "docs/n.txt"}, {}, c.keeps_conditions, nullptr, through);
    EXPECT_EQ(outcome.summary.uploads, 2u);
    std::vector<std::string> got = request_lines(proxy, from);
    // The tags of the two files sent come from one listing of their folder, after the writes.
    EXPECT_EQ(got, c.requests);
    for (const ProxiedRequest& request : proxy.requests()) {
      if (request.index <= from || request.method != "PUT") continue;
      if (request.target.ends_with("/b.txt")) {
        // The header holds the strong form in all three cases. With the weak tag in the journal it
        // must therefore come from the look at the file, or the server would refuse the write.
        EXPECT_EQ(header_of(request, "If-Match"), "\"" + std::string(etag_core(tag)) + "\"");
      } else {
        EXPECT_EQ(header_of(request, "If-None-Match"), c.if_none_match);
      }
    }
    EXPECT_EQ(on_server("docs/b.txt"), "b2");
    const Result<SyncSummary> after = sync_once(through, Reporter{});
    ASSERT_TRUE(after);
    // A whole pass compares the journal with the server's tags, so a wrong tag recorded after the
    // uploads would show here as work to do.
    EXPECT_EQ(operations(*after), 0u);
  }
}

TEST_F(LocalPassTest, AServerChangeMadeMeanwhileIsRefusedAndBecomesAConflictInTheNextWholePass) {
  // The edit comes after the fixture's pass, so the journal still has the old tag and a PUT
  // conditioned on it no longer matches.
  server_->put_settled_file("docs/b.txt", "theirs");
  write_text(local("docs/b.txt"), "mine");
  Recorder recorder;
  const LocalPassOutcome outcome = local_pass_over({"docs/b.txt"}, {}, true, &recorder);
  EXPECT_TRUE(outcome.wants_whole_pass);
  EXPECT_EQ(outcome.summary.errors, 1u);
  EXPECT_EQ(recorder.ops,
            (std::vector<std::string>{
                "upload docs/b.txt",
                "error upload docs/b.txt: PUT \"docs/b.txt\": the server's copy changed "
                "meanwhile; nothing was sent, and the next pass keeps both versions"}));
  EXPECT_EQ(on_server("docs/b.txt"), "theirs");
  const SyncSummary whole = pass();
  // The local version moves to the copy and is uploaded under that name, while the server's
  // version takes the original path. Both contents end up on both sides.
  ASSERT_EQ(whole.conflict_copies.size(), 1u);
  EXPECT_EQ(read_text(local_dir() / whole.conflict_copies[0]), "mine");
  EXPECT_EQ(on_server(whole.conflict_copies[0]), "mine");
  EXPECT_EQ(read_text(local("docs/b.txt")), "theirs");
}

TEST_F(LocalPassTest, TheMassDeletionGuardCountsEveryFileTheJournalHolds) {
  for (int i = 0; i < 12; ++i) write_text(local("many/f" + std::to_string(i)), "x");
  pass();
  fs::remove_all(local("many"));
  ServerTraits traits;
  traits.keeps_conditions = true;
  // Called directly because the helper treats an error as a test failure, and here the error is
  // what is expected.
  const Result<LocalPassOutcome> refused =
      local_pass(config(), LocalChanges{{"many"}, {}}, Reporter{}, traits, nullptr);
  ASSERT_FALSE(refused);
  // Twelve of 16 files is 75%, above the limit of 50%. The total has to come from the whole
  // journal: counted over the reported path alone, it would be twelve of twelve.
  EXPECT_EQ(refused.error().message,
            "this pass would delete 12 of the 16 synchronised files on the server, more than "
            "maxDeletePercent (50%) allows; nothing was changed. If that is what you want, run "
            "once: velto-drive run --allow-mass-delete");
  EXPECT_TRUE(server_has("many/f0"));
  // Ten of many more files are no mass deletion.
  for (int i = 0; i < 30; ++i) write_text(local("more/f" + std::to_string(i)), "x");
  fs::create_directories(local("many"));
  for (int i = 0; i < 12; ++i) write_text(local("many/f" + std::to_string(i)), "x");
  pass();
  // Now the journal holds 46 files, the first four plus 30 and 12, so deleting twelve is about 26%
  // and passes.
  fs::remove_all(local("many"));
  // Twelve files and the folder "many" itself. The guard's message above counted files only.
  EXPECT_EQ(local_pass_over({"many"}).summary.remote_deletes, 13u);
  EXPECT_FALSE(server_has("many"));
}

TEST_F(LocalPassTest, ChangesThatReadAsAgreedMakeNoPassAndWriteNothing) {
  const fs::path journal = journal_path(local_dir());
  const auto written = fs::last_write_time(journal);
  const std::size_t logged = load_activity(local_dir()).value.size();
  // Written and changed back, as the journal holds it: size and time.
  const auto time = fs::last_write_time(local("docs/b.txt"));
  // "B" is as long as "b", and the time is put back next, so by size and time the file is
  // unchanged. The differing content is deliberately not noticed: files are not read to find
  // changes.
  write_text(local("docs/b.txt"), "B");
  fs::last_write_time(local("docs/b.txt"), time);
  write_text(local("docs/tmp"), "t");
  fs::remove(local("docs/tmp"));
  const LocalPassOutcome outcome = local_pass_over({"docs/b.txt", "docs/tmp"});
  EXPECT_FALSE(outcome.ran);
  // The journal must not even be rewritten with equal content, and no entry may be added to the
  // activity log.
  EXPECT_EQ(fs::last_write_time(journal), written);
  EXPECT_EQ(load_activity(local_dir()).value.size(), logged);
}

TEST_F(LocalPassTest, TheJournalChangesOnlyAtTheScope) {
  Journal journal = load_journal(local_dir()).value;
  // An entry out of the scope that a whole pass would rewrite: a local pass leaves it be.
  journal.find("docs/deep/d.txt")->second.localMtime += 1;
  ASSERT_OK(save_journal(local_dir(), journal));
  write_text(local("a.txt"), "a2");
  EXPECT_TRUE(local_pass_over({"a.txt"}).ran);
  const Journal after = load_journal(local_dir()).value;
  // The altered time must survive. Rebuilding the journal from a scan would put the real time back
  // and so touch an entry outside the reported paths.
  EXPECT_EQ(after.at("docs/deep/d.txt"), journal.at("docs/deep/d.txt"));
  EXPECT_EQ(after.at("docs/b.txt"), journal.at("docs/b.txt"));
  // "a2" is one byte longer than "a", which proves that the entry in the scope was updated.
  EXPECT_NE(after.at("a.txt").size, journal.at("a.txt").size);
}

TEST_F(LocalPassTest, AFolderMovedOverADeletedFileLosesNothingOfAServerEditInIt) {
  // docs/ moved to where a.txt was; meanwhile docs/c.txt changed on the server.
  fs::remove(local("a.txt"));
  // The name a.txt now belongs to a folder, so the pass sees a file gone, a folder gone and a
  // folder where the journal has a file. Treating docs/ as simply deleted would lose the server's
  // edit.
  fs::rename(local("docs"), local("a.txt"));
  server_->put_settled_file("docs/c.txt", "theirs");
  const LocalPassOutcome outcome = local_pass_over({"docs", "a.txt"}, {"a.txt"});
  EXPECT_TRUE(outcome.wants_whole_pass);
  // Settling this may take more than one whole pass. The loop ends with the first that has nothing
  // to do, and after four at the latest.
  for (int i = 0; i < 4 && operations(pass()) > 0; ++i) {
  }
  expect_up_to_date();
  // Only the contents are compared, because the test leaves open under which path each file ends
  // up.
  std::multiset<std::string> contents;
  for (const auto& [path, content] : files_below(local_dir())) contents.insert(content);
  EXPECT_TRUE(contents.contains("theirs")) << ::testing::PrintToString(files_below(local_dir()));
  EXPECT_TRUE(contents.contains("b"));
  EXPECT_EQ(files_below(local_dir()), files_below(server_->data_path()));
}

TEST_F(LocalPassTest, AFileReplacedByALinkIsNeitherDeletedOnTheServerNorSentThrough) {
  const TempDir outside;
  write_text(outside.path() / "secret", "private");
  fs::remove(local("a.txt"));
  // One link leads to an existing file outside the tree and the next to nothing. Following the
  // first would upload foreign content; taking the second for a missing file would delete the
  // server's copy.
  fs::create_symlink(outside.path() / "secret", local("a.txt"));
  fs::remove(local("docs/c.txt"));
  fs::create_symlink(outside.path() / "gone", local("docs/c.txt"));
  local_pass_over({"a.txt", "docs/c.txt"});
  // The whole pass must treat the links as the local one did, so the checks below cover both.
  pass();
  const auto on_server = files_below(server_->data_path());
  EXPECT_EQ(on_server.at("a.txt"), "a");
  EXPECT_EQ(on_server.at("docs/c.txt"), "c");
  EXPECT_TRUE(fs::is_symlink(local("a.txt")));
  EXPECT_EQ(read_text(outside.path() / "secret"), "private");
}

TEST_F(LocalPassTest, LeavesWhatACutOffPassLeftUnsettledToAWholePass) {
  // What a killed pass left in the pending file is settled against a listing of the server,
  // which only a whole pass makes: a local pass neither sends nor agrees on anything meanwhile.
  const std::vector<std::pair<const char*, std::function<void(PendingLog&)>>> cases = {
      {"an upload started",
       [](PendingLog& p) {
         p.upload_starts("docs/b.txt", {2, 1});
       }},
      {"an upload answered without a tag",
       [](PendingLog& p) {
         p.agree("docs/c.txt", Agreement{JournalEntry{NodeType::File, "", 1, 1}, 1});
       }},
  };
  for (const auto& [what, left] : cases) {
    SCOPED_TRACE(what);
    {
      // The inner block closes the pending file before the local pass opens it, as if the process
      // that wrote it had ended.
      PendingLog pending(local_dir());
      left(pending);
    }
    write_text(local("docs/b.txt"), "b2");
    Recorder recorder;
    const LocalPassOutcome outcome = local_pass_over({"docs/b.txt"}, {}, true, &recorder);
    EXPECT_FALSE(outcome.ran);
    EXPECT_TRUE(outcome.wants_whole_pass);
    EXPECT_TRUE(recorder.ops.empty()) << ::testing::PrintToString(recorder.ops);
    // Holding back covers a path without a pending entry as well: in the second case the entry is
    // for docs/c.txt, and docs/b.txt is still not sent.
    EXPECT_EQ(read_text(server_->data_path() / "docs/b.txt"), "b");
    pass();
    EXPECT_EQ(read_text(server_->data_path() / "docs/b.txt"), "b2");
    expect_up_to_date();
    // Puts the starting content back on both sides, so that the next case can again tell "b" from
    // "b2" on the server.
    write_text(local("docs/b.txt"), "b");
    pass();
  }
}

}  // namespace
}  // namespace velto::test
