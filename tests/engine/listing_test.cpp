/*
 * Checks how a remote tree is listed, in one Depth: infinity request or one request per folder,
 * and how an earlier listing is brought up to date by asking for changed folders only. Scripted
 * servers give exact and sometimes dishonest answers, and can hold an answer back until a number
 * of requests has arrived, which fixes the order of arrival. A real WebDAV server serves as the
 * reference: a fresh or folder-by-folder listing is compared with the result under test. Where the
 * requests themselves matter, a proxy in front of that server logs them, and the tests compare the
 * log from a remembered position on.
 */
#include "sync/engine/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/engine/connect.h"
#include "sync/engine/pass.h"
#include "sync/state/journal.h"
#include "sync/transport/pool.h"
#include "sync/transport/webdav.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

constexpr std::string_view ACCOUNT = "u@example.org";
// The account as it stands in a request target, with "@" written as %40. It ends in a slash so
// that a path below the top can be appended directly: ROOT + "b/c".
const std::string ROOT = "/dav/files/u%40example.org/";

// Items are relative to ROOT: "a/" names a folder, "a/x.txt=x1" a file with the tag x1.
test::CannedResponse listing(const std::vector<std::string>& items) {
  return test::dav_listing(ROOT, items);
}

// The listing mode is a parameter without a default, because it decides which requests a test will
// see.
SyncConfig config_for(const test::ScriptedServer& server, TreeListing how) {
  SyncConfig config;
  config.serverUrl = server.url();
  config.email = ACCOUNT;
  config.password = "pw";
  config.listing = how;
  return config;
}

// Folder by folder: these count the listings of single folders.
ClientPool pool_for(const test::ScriptedServer& server, std::uint64_t connections) {
  // Under Auto a pool would first try one request for the whole tree, which would add to the
  // counts and could meet the hold of an answer too early.
  SyncConfig config = config_for(server, TreeListing::Folders);
  config.connections = connections;
  return make_pool(config);
}

// "path=tag" for files, "path/" for folders, sorted.
std::vector<std::string> described(const RemoteTree& tree) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : tree)
    out.push_back(entry.is_dir ? std::string(path) + "/"
                               : std::string(path) + "=" + entry.etag.str());
  // Sorting comes after the suffixes are added, so expected lists follow the finished strings: "a
  // b/" comes before "a/" because a space is less than a slash, though the bare path "a" comes
  // before "a b".
  std::sort(out.begin(), out.end());
  return out;
}

// The paths of a server or local tree, sorted.
template <typename Tree>
std::vector<std::string> sorted_paths(const Tree& tree) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : tree) out.emplace_back(path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ListRemoteTree, ListsEachFolderOnceWhateverTheServerAnswers) {
  // Every folder's listing names the whole tree again, the listed folder's ancestors too.
  test::ScriptedServer scripted;
  const std::string root = "/dav/files/u%40example.org";
  test::CannedResponse answer;
  answer.status = 207;
  // Hrefs are absolute paths on the server. A folder carries a resourcetype and no tag, a file a
  // tag and no resourcetype, so the walk has to tell them apart by the properties.
  const auto item = [&](const std::string& href, bool folder) {
    return "<d:response><d:href>" + root + href + "</d:href><d:propstat><d:prop>" +
           (folder ? "<d:resourcetype><d:collection/></d:resourcetype>"
                   : "<d:getetag>\"1\"</d:getetag>") +
           "</d:prop></d:propstat></d:response>\n";
  };
  answer.body = "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\">\n" + item("/", true) +
                item("/a/", true) + item("/a/b/", true) + item("/a/b/f.txt", false) +
                "</d:multistatus>\n";
  // The fallback answers any path, so the top, "a" and "a/b" all get this same body.
  scripted.set_fallback(answer);
  WebDavClient client(scripted.url(), "u@example.org", "pw", "");
  client.with_listing(TreeListing::Folders);
  const Result<RemoteTree> tree = list_remote_tree(client);
  ASSERT_OK(tree);
  std::vector<std::string> keys;
  for (const auto& [path, entry] : *tree) keys.emplace_back(path);
  std::sort(keys.begin(), keys.end());
  // The top is named in each answer as "/" but is not an entry of its own tree, so there is no
  // empty key here.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/b", "a/b/f.txt"}));
  // One request each for the top, "a" and "a/b". A walk that queued a folder again whenever an
  // answer named it would send more, or never end.
  EXPECT_EQ(scripted.requests().size(), 3u);
}

TEST(ListRemoteTree, ListingsOverlapOnFourConnectionsAndFollowEachOtherOnOne) {
  // One connection can have only one request under way, so it must work without held answers; four
  // connections must really be used at the same time.
  for (const std::uint64_t connections : {1u, 4u}) {
    SCOPED_TRACE(connections);
    test::ScriptedServer server;
    server.reply_to(ROOT, listing({"a/", "b/", "c/", "d/", "top=t"}));
    for (const std::string folder : {"a", "b", "c", "d"}) {
      // The hold of five used below is the request for the top plus the four for "a" to "d". If
      // the walk waited for one folder's answer before asking for the next, the fifth request
      // would not come and the listing would run into the timeout.
      test::CannedResponse inner = listing({folder + "/f=" + folder});
      // With four connections no folder's answer comes before all four were asked for.
      if (connections == 4) inner.hold_until_requests = 5;
      server.reply_to(ROOT + folder, inner);
    }
    set_request_timeout_for_testing(std::chrono::seconds(60));
    ClientPool pool = pool_for(server, connections);
    const Result<RemoteTree> tree = list_remote_tree(pool);
    // Reset before the assertions, since a failing ASSERT leaves the test at once and the timeout
    // would stay set for the tests after it.
    set_request_timeout_for_testing(std::nullopt);
    ASSERT_OK(tree);
    EXPECT_EQ(described(*tree), (std::vector<std::string>{"a/", "a/f=a", "b/", "b/f=b", "c/",
                                                          "c/f=c", "d/", "d/f=d", "top=t"}));
    EXPECT_EQ(server.requests().size(), 5u);
    // A connection is used again for later requests: with a pool of one, all five requests arrive
    // over the same connection.
    EXPECT_EQ(server.connections(), static_cast<int>(connections));
  }
}

TEST(ListRemoteTree, ATreeDoesNotDependOnTheOrderInWhichListingsArrive) {
  // Each folder names the other's file too, with a tag of its own. Over one connection "a"
  // answers first, over four "b" answers last: either way each file is as its own folder's
  // listing names it.
  for (const std::uint64_t connections : {1u, 4u}) {
    SCOPED_TRACE(connections);
    test::ScriptedServer server;
    server.reply_to(ROOT, listing({"a/", "b/"}));
    server.reply_to(ROOT + "a", listing({"a/x=from-a", "b/y=from-a"}));
    test::CannedResponse late = listing({"b/y=from-b", "a/x=from-b"});
    // Three is the top, "a" and "b". Over one connection the request for "b" is itself the third,
    // so the hold is met as soon as it arrives and cannot block.
    late.hold_until_requests = 3;
    server.reply_to(ROOT + "b", late);
    ClientPool pool = pool_for(server, connections);
    const Result<RemoteTree> tree = list_remote_tree(pool);
    ASSERT_OK(tree);
    // A folder's own listing outranks what another folder's listing says about its files: "a/x"
    // keeps from-a although "b" named it with from-b, and the reverse for "b/y".
    EXPECT_EQ(described(*tree), (std::vector<std::string>{"a/", "a/x=from-a", "b/", "b/y=from-b"}));
  }
}

TEST(ListRemoteTree, AnEntryOnlyOtherFoldersNameIsTheSameWhicheverAnswersFirst) {
  // "c/z" is named by "a" and "b", each with its own tag; its own folder "c" names nothing.
  // Over one connection "a" answers first; over four, the one held answers last.
  struct Case {
    const char* name;
    std::uint64_t connections;
    const char* held;  // answers once all four listings were asked for; "" for none
  };
  const Case cases[] = {{"one connection", 1, ""}, {"a last", 4, "a"}, {"b last", 4, "b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedServer server;
    server.reply_to(ROOT, listing({"a/", "b/", "c/"}));
    for (const std::string folder : {"a", "b"}) {
      test::CannedResponse answer = listing({"c/z=from-" + folder});
      // Four is the top and its three folders. With "" as the held name no folder matches, which
      // the single connection needs: it could not send the remaining requests while an answer is
      // being held.
      if (folder == c.held) answer.hold_until_requests = 4;
      server.reply_to(ROOT + folder, answer);
    }
    // The folder's own listing is empty, yet "c/z" must stay in the tree: an entry is not dropped
    // because its own folder fails to name it.
    server.reply_to(ROOT + "c", listing({}));
    ClientPool pool = pool_for(server, c.connections);
    const Result<RemoteTree> tree = list_remote_tree(pool);
    ASSERT_OK(tree);
    // Neither "a" nor "b" is the folder of "c/z", so their claims are equal and something other
    // than arrival must decide. The expected tag is from-a in all three cases, also when "a"
    // answers last.
    EXPECT_EQ(described(*tree), (std::vector<std::string>{"a/", "b/", "c/", "c/z=from-a"}));
  }
}

TEST(ListRemoteTree, AFailedListingFailsTheWalkWithItsOwnMessage) {
  test::ScriptedServer server;
  server.reply_to(ROOT, listing({"a/", "b/", "c/"}));
  server.reply_to(ROOT + "a", listing({}));
  server.reply_to(ROOT + "c", listing({}));
  test::CannedResponse refused;
  refused.status = 403;
  server.reply_to(ROOT + "b", refused);
  ClientPool pool = pool_for(server, 4);
  const Result<RemoteTree> tree = list_remote_tree(pool);
  // The folders "a" and "c" list well, but no partial tree is returned. A caller that took one
  // would read the missing part as deleted on the server.
  ASSERT_FALSE(tree);
  // The path in the message is relative to the top, and the status is that of the refused request,
  // even though other listings were under way over the same pool.
  EXPECT_EQ(tree.error().message, R"(PROPFIND "b": 403)");
}

// Both trees come back whole and without the excluded paths; a refused listing fails the call
// with its own message.
TEST(ListBoth, GivesBothTreesWithoutTheExcludedPathsOrTheListingsOwnError) {
  // The local side has one file at the top, one in a folder and one in a folder that is excluded.
  // The server has a folder of that last name too, so the exclusion is checked on both sides.
  test::TempDir local;
  test::write_text(local.path() / "here.txt", "h");
  test::write_text(local.path() / "sub" / "deep.txt", "d");
  test::write_text(local.path() / "skipped" / "x.txt", "x");
  struct Case {
    const char* name;
    std::optional<long> b_status;  // the answer to listing "b", when not a listing
  };
  for (const Case& c : {Case{"listed", std::nullopt}, Case{"refused", 403}}) {
    SCOPED_TRACE(c.name);
    test::ScriptedServer server;
    server.reply_to(ROOT, listing({"a/", "b/", "skipped/"}));
    server.reply_to(ROOT + "a", listing({"a/f=t1"}));
    // An answer is ready for the excluded folder as well, so the test does not depend on whether
    // the walk asks for it.
    server.reply_to(ROOT + "skipped", listing({}));
    test::CannedResponse b = listing({});
    // Only the status changes; the body is still a well-formed listing. A refusal must therefore
    // be told from the status and not from a body that cannot be read.
    if (c.b_status) b.status = *c.b_status;
    server.reply_to(ROOT + "b", b);
    ClientPool pool = pool_for(server, 4);
    const Result<Trees> trees = list_both(pool, local.path(), {"skipped"});
    if (c.b_status) {
      ASSERT_FALSE(trees);
      EXPECT_EQ(trees.error().message, R"(PROPFIND "b": 403)");
      // There are no trees to look at after a failure, and the checks below would dereference the
      // empty result.
      continue;
    }
    ASSERT_OK(trees);
    EXPECT_EQ(described(trees->server), (std::vector<std::string>{"a/", "a/f=t1", "b/"}));
    EXPECT_EQ(sorted_paths(trees->local),
              (std::vector<std::string>{"here.txt", "sub", "sub/deep.txt"}));
    EXPECT_TRUE(trees->unreadable.empty());
  }
}

// Lists a tree, lets a test change the server, then lists again from the first result and a set of
// changed folders. The first tree is passed in by the test, so nothing but the pool is carried
// over between the two listings.
class ListBothAgainTest : public test::DavSuite {
 protected:
  // The tree as first listed once `files` (each holding its own name) are on the server.
  RemoteTree listed_with(const std::vector<std::string>& files) {
    for (const std::string& file : files) server_->put_file(file, file);
    const Result<RemoteTree> tree = list_remote_tree(pool_);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
    // empty tree handed on.
    EXPECT_TRUE(tree) << tree.error().message;
    return tree ? *tree : RemoteTree{};
  }
  Result<Trees> again(const RemoteTree& before, const std::set<std::string>& changed,
                      const std::vector<std::string>& excludes = {}) {
    return list_both_again(pool_, before, changed, local_.path(), excludes);
  }

  // Must stay declared above the pool: members are initialised in order of declaration, and the
  // pool's configuration is made from this folder's path.
  test::TempDir local_;
  ClientPool pool_ = make_pool(server_->config_for(local_.path()));
};

TEST_F(ListBothAgainTest, ListsOnlyTheChangedFoldersAndWhatIsNewBelowThem) {
  const RemoteTree before = listed_with({"top.txt", "kept/k.txt", "kept/sub/s.txt", "changed/c.txt",
                                         "gone/g.txt", "gone/deep/d.txt"});
  // "kept" is not among the folders passed as changed below, so this edit has to go unnoticed.
  server_->put_file("kept/k.txt", "k, changed where nobody looks again");
  server_->put_file("top.txt", "top, changed");
  server_->put_file("changed/c2.txt", "c2");
  server_->put_file("new/inner/n.txt", "n");
  server_->put_file("skipped/x.txt", "x");
  server_->remove_path("gone");
  // The empty string is the top. "gone/deep" is passed although its parent is not, and both are
  // gone by now: the top's new listing, which lacks "gone", has to remove them together.
  const Result<Trees> now = again(before, {"", "changed", "gone/deep"}, {"skipped"});
  ASSERT_OK(now);
  // "new" is named by the top's listing and was not there before, so the walk goes down to
  // "new/inner/n.txt" without being told to. "skipped" is just as new but excluded.
  EXPECT_EQ(sorted_paths(now->server),
            (std::vector<std::string>{"changed", "changed/c.txt", "changed/c2.txt", "kept",
                                      "kept/k.txt", "kept/sub", "kept/sub/s.txt", "new",
                                      "new/inner", "new/inner/n.txt", "top.txt"}));
  // Folders not listed again keep what the first listing saw; the others show the change.
  EXPECT_EQ(now->server.at("kept/k.txt").etag, before.at("kept/k.txt").etag);
  EXPECT_NE(now->server.at("top.txt").etag, before.at("top.txt").etag);
  EXPECT_TRUE(now->local.empty());
}

TEST_F(ListBothAgainTest, AFolderFoundGoneTakesItsSubtreeAlongEvenWhereItsParentIsNotListed) {
  const RemoteTree before = listed_with({"a/gone/g.txt", "a/gone/deep/d.txt", "a/stays.txt"});
  server_->remove_path("a/gone");
  const Result<Trees> now = again(before, {"a/gone"});
  ASSERT_OK(now);
  // Only "a/gone" was asked for. Its absence removes the folder itself, "g.txt", "deep" and
  // "deep/d.txt", while "a" and "a/stays.txt" come from the earlier tree.
  EXPECT_EQ(sorted_paths(now->server), (std::vector<std::string>{"a", "a/stays.txt"}));
}

TEST_F(ListBothAgainTest, GivesWhatAFreshListingGivesWhateverChangedInTheFoldersListedAgain) {
  // `change` runs between the first listing and the second, and `changed` holds the folders handed
  // to the second. They must cover the change, since an edit elsewhere would rightly be missed and
  // differ from the fresh listing.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::set<std::string> changed;
  };
  // Several cases turn on what is kept from the old tree. When "a/sub" becomes a file, the old
  // "a/sub/s.txt" and "a/sub/deep" must go with it; when "a-c.txt" becomes a folder, its content
  // must be fetched although only the top was passed.
  const Case cases[] = {
      {"a folder replaced by a file",
       [&] {
         server_->remove_path("a/sub");
         server_->put_file("a/sub", "a file now");
       },
       {"a"}},
      {"a file replaced by a folder",
       [&] {
         server_->remove_path("a-c.txt");
         server_->put_file("a-c.txt/inner/i.txt", "i");
       },
       {""}},
      {"a folder gone, listed again with its folder",
       [&] { server_->remove_path("m/n"); },
       {"m", "m/n"}},
      {"new folders below a folder listed again",
       [&] { server_->put_file("a/new/deeper/x.txt", "x"); },
       {"a"}},
      // "a b" and "a-c.txt" sort between "a" and "a/f.txt", and stay.
      {"a top folder gone", [&] { server_->remove_path("a"); }, {""}},
      {"a file edited in a folder deep down",
       [&] { server_->put_file("a/sub/deep/d.txt", "edited"); },
       {"a/sub/deep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, so each begins by emptying it; otherwise files left by
    // one change would be in the next case's first listing.
    server_->clear();
    const RemoteTree before = listed_with({"a/f.txt", "a/sub/s.txt", "a/sub/deep/d.txt",
                                           "a b/x.txt", "a-c.txt", "top.txt", "m/n/o.txt"});
    c.change();
    const Result<Trees> now = again(before, c.changed);
    ASSERT_OK(now);
    // The reference is a listing made from nothing after the change, over the same pool.
    const Result<RemoteTree> fresh = list_remote_tree(pool_);
    ASSERT_OK(fresh);
    EXPECT_EQ(sorted_paths(now->server), sorted_paths(*fresh));
    for (const auto& [path, entry] : *fresh) {
      const auto at = now->server.find(path);
      // A missing path was already reported by the comparison of the paths above; this only keeps
      // the code below from using the end iterator.
      if (at == now->server.end()) continue;
      SCOPED_TRACE(path);
      EXPECT_EQ(at->second.is_dir, entry.is_dir);
      // A folder's own tag comes from its folder's listing, which may not be listed again.
      if (!entry.is_dir) {
        EXPECT_EQ(at->second.etag, entry.etag);
      }
    }
  }
}

// --- One request for the whole tree ------------------------------------------------------

// The PROPFIND requests a proxy saw from the `since`-th on: "<depth> <path below the top>".
std::vector<std::string> propfinds_since(const test::FaultProxy& proxy, const std::string& top,
                                         std::size_t since) {
  std::vector<std::string> out;
  const std::vector<test::ProxiedRequest> all = proxy.requests();
  for (std::size_t i = since; i < all.size(); ++i) {
    if (all[i].method != "PROPFIND") continue;
    // Cutting off the top leaves the path below it: with the top "/dav/files/u", the target
    // "/dav/files/u/a/b/" becomes "/a/b/" and then "a/b". The minimum matters for a target shorter
    // than the top, where substr would throw. Percent-encoding is left as it was sent.
    std::string path = all[i].target.substr(std::min(top.size(), all[i].target.size()));
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.ends_with('/')) path.pop_back();
    out.push_back(all[i].depth + " " + path);
  }
  return out;
}

using WholeTreeTest = test::BothListings<test::DavSuite>;
INSTANTIATE_TEST_SUITE_P(Apache, WholeTreeTest, test::BOTH_LISTINGS, test::listing_name);

TEST_P(WholeTreeTest, OneRequestGivesTheTreeTheFolderByFolderWalkGives) {
  // Tells whether the server accepts a request for the whole tree. If not, the same pool has to
  // end with the same tree by walking the folders.
  const bool whole = GetParam() == test::DepthInfinity::On;
  // The names hold spaces, two-byte UTF-8 letters and characters with a meaning in URLs or XML (%,
  // #, ?, &). They must come out alike from both ways of listing, whatever escaping the hrefs use.
  const std::vector<std::string> files = {"top.txt",
                                          "a/one.txt",
                                          "a/b/two.txt",
                                          "a/b/c/three.txt",
                                          "sp ace/\xC3\xBC \xC3\xB1.txt",
                                          "pct%/h#sh?.txt",
                                          "amp&'q/x.txt",
                                          "e/f/g.txt"};
  for (const std::string base : {"", "base dir/sub"}) {
    SCOPED_TRACE(base);
    server_->clear();
    const std::string under = base.empty() ? "" : base + "/";
    for (const std::string& file : files) server_->put_file(under + file, file);
    // Folders without files show up in a listing only as entries of their own, so they would be
    // missed by code that derives folders from file paths.
    server_->make_folder(under + "empty");
    server_->make_folder(under + "e/empty too");

    test::TempDir local;
    SyncConfig config = server_->config_for(local.path());
    config.remoteBase = base;
    config.listing = TreeListing::Folders;
    ClientPool walker = make_pool(config);
    const Result<RemoteTree> walked = list_remote_tree(walker);
    ASSERT_OK(walked);
    // The ten are the folders: a, a/b, a/b/c, "sp ace", "pct%", "amp&'q", e, e/f, empty and
    // "e/empty too". With the eight files that makes 18 entries.
    EXPECT_EQ(walked->size(), files.size() + 10);

    test::FaultProxy proxy(server_->port());
    // The reference walk went straight to the server; only the pool under test goes through the
    // proxy, so the log holds nothing but its requests.
    config.serverUrl = proxy.url();
    config.listing = TreeListing::Auto;
    ClientPool pool = make_pool(config);
    // What is left of the top's URL without the proxy's own part is the path that request targets
    // start with, remote base included.
    const std::string top = pool.first().url("").substr(proxy.url().size());
    const Result<RemoteTree> listed = list_remote_tree(pool);
    ASSERT_OK(listed);
    EXPECT_EQ(described(*listed), described(*walked));
    // The requests of a walk: the top, written as "1 " with nothing after it, and the ten folders.
    // The list is in sorted order because the log is sorted before the comparison.
    const std::vector<std::string> folders = {
        "1 ",    "1 a",     "1 a/b",    "1 a/b/c",   "1 amp%26%27q", "1 e", "1 e/empty%20too",
        "1 e/f", "1 empty", "1 pct%25", "1 sp%20ace"};
    std::vector<std::string> sent = propfinds_since(proxy, top, 0);
    ASSERT_FALSE(sent.empty());
    // The deepest entries are files: the answer shows it is whole without another request.
    EXPECT_EQ(sent.front(), "infinity ");
    if (whole) {
      EXPECT_EQ(sent.size(), 1u);
    } else {
      // The refused request for the whole tree goes first and is taken out, leaving the walk. Its
      // requests may arrive in any order over several connections, hence the sorting.
      sent.erase(sent.begin());
      std::sort(sent.begin(), sent.end());
      EXPECT_EQ(sent, folders);
    }

    // A server that refused is not asked again while the process runs.
    const std::size_t before = proxy.requests().size();
    // A new pool, so what is known about the server must outlive the pool that found it out.
    ClientPool again = make_pool(config);
    const Result<RemoteTree> relisted = list_remote_tree(again);
    ASSERT_OK(relisted);
    EXPECT_EQ(described(*relisted), described(*walked));
    sent = propfinds_since(proxy, top, before);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, whole ? std::vector<std::string>{"infinity "} : folders);
  }
}

// A server that lists whole trees, with a logging proxy in front.
class AgainTest : public test::DavSuite {
 protected:
  // Takes the place of the base suite's function of this name, so that the shared server is one
  // that answers Depth: infinity.
  static void SetUpTestSuite() {
    server_ = new test::DavServer(test::Scheme::Http, test::DepthInfinity::On);
  }
  void SetUp() override {
    DavSuite::SetUp();
    // A fatal failure in the base only ends the base's SetUp. Without this check the lines below
    // would go on to use a server that may not have started.
    if (HasFatalFailure()) return;
    proxy_.emplace(server_->port());
    SyncConfig config = server_->config_for(local_.path());
    config.serverUrl = proxy_->url();
    pool_.emplace(make_pool(config));
    top_ = pool_->first().url("").substr(proxy_->url().size());
  }
  RemoteTree listed() {
    const Result<RemoteTree> tree = list_remote_tree(*pool_);
    EXPECT_TRUE(tree) << tree.error().message;
    return tree ? *tree : RemoteTree{};
  }
  std::vector<std::string> sent_since(std::size_t since) {
    std::vector<std::string> sent = propfinds_since(*proxy_, top_, since);
    std::sort(sent.begin(), sent.end());
    return sent;
  }

  test::TempDir local_;
  // Optional because it needs the port of the running server, which is read in SetUp. It is
  // declared before the pool, so it is destroyed after it and outlives the connections that lead
  // to it.
  std::optional<test::FaultProxy> proxy_;
  std::optional<ClientPool> pool_;
  std::string top_;
};

TEST_F(AgainTest, ManyChangedFoldersInASmallTreeAreListedWithTheWholeTree) {
  for (const std::string folder : {"a", "b", "c", "d"}) server_->put_file(folder + "/f", folder);
  // Eight entries, four folders and four files. Four of the five folders, counting the top, are
  // passed as changed below, so single listings would take four requests where one gives
  // everything.
  const RemoteTree before = listed();
  server_->put_file("a/new", "new");
  // Unchanged as far as the caller knows, but seen all the same: the whole tree is listed.
  server_->put_file("d/f", "d, edited");
  const std::size_t since = proxy_->requests().size();
  const Result<Trees> now = list_both_again(*pool_, before, {"", "a", "b", "c"}, local_.path(), {});
  ASSERT_OK(now);
  EXPECT_EQ(sent_since(since), std::vector<std::string>{"infinity "});
  EXPECT_EQ(described(now->server), described(listed()));
  EXPECT_NE(now->server.at("d/f").etag, before.at("d/f").etag);
}

TEST_F(AgainTest, AFewChangedFoldersInALargeTreeAreListedAloneAndNewOnesWhole) {
  // The 250 files make the tree large against the few folders that changed, so fetching all of it
  // again would cost more than a few small listings.
  for (int i = 0; i < 250; ++i) server_->put_file("big/f" + std::to_string(i), "big");
  server_->put_file("a/a.txt", "a");
  const RemoteTree before = listed();
  server_->put_file("a/new.txt", "new");
  server_->put_file("n/m/z.txt", "z");
  server_->put_file("big/f0", "big, edited where nobody looks again");
  const std::size_t since = proxy_->requests().size();
  const Result<Trees> now =
      list_both_again(*pool_, before, {"", "a", "n", "n/m"}, local_.path(), {});
  ASSERT_OK(now);
  // The folders that were there one level deep; the new one with all below it at once.
  EXPECT_EQ(sent_since(since), (std::vector<std::string>{"1 ", "1 a", "infinity n"}));
  EXPECT_TRUE(now->server.contains("a/new.txt"));
  EXPECT_TRUE(now->server.contains("n/m/z.txt"));
  EXPECT_TRUE(now->server.at("n/m").is_dir);
  EXPECT_EQ(now->server.at("big/f0").etag, before.at("big/f0").etag);
  // The four are "a/new.txt", "n", "n/m" and "n/m/z.txt". The first tree had 253 entries, so this
  // one has 257.
  EXPECT_EQ(now->server.size(), before.size() + 4);
}

// --- Answers that are not a whole tree -----------------------------------------------------

// The response elements dav_listing writes for `items`, without the multistatus around them.
std::string responses(const std::vector<std::string>& items) {
  const std::string body = listing(items).body;
  const std::size_t from = body.find("<d:response>");
  // The second argument of substr is a length, hence the subtraction. The result can be put into
  // another listing's body and leaves it well-formed.
  return body.substr(from, body.rfind("</d:multistatus>") - from);
}

// A server with two folders, one with an empty folder inside, and a file at the top, honest
// in its listings of single folders and in its downloads, that answers a whole-tree listing
// with `whole`.
void script_tree(test::ScriptedServer& server, const test::CannedResponse& whole) {
  // Replies are set by path and Depth header together, so the same top can be honest at depth 1
  // and answer with something else at infinity.
  server.reply_to(ROOT, "1", listing({"a/", "b/", "top.txt=t1"}));
  server.reply_to(ROOT + "a", "1", listing({"a/x.txt=x1"}));
  server.reply_to(ROOT + "b", "1", listing({"b/c/", "b/y.txt=y1"}));
  server.reply_to(ROOT + "b/c", "1", listing({}));
  for (const auto& [path, tag] :
       {std::pair{"a/x.txt", "x1"}, {"b/y.txt", "y1"}, {"top.txt", "t1"}}) {
    test::CannedResponse file;
    file.status = 200;
    // The tag is quoted here as HTTP requires, and equals the one the folder listings give for the
    // file, so a download agrees with the listing that led to it.
    file.headers = {{"ETag", std::string("\"") + tag + "\""}};
    file.body = path;
    server.reply_to(ROOT + path, file);
  }
  server.reply_to(ROOT, "infinity", whole);
}

TEST(UnsoundTree, IsNeverTakenAndNothingLocalIsDeleted) {
  struct Case {
    std::string name;
    test::CannedResponse answer;
    std::string error;  // how a pass that must list whole trees fails; "": the answer is taken
  };
  const std::vector<std::string> tree = {"a/",   "a/x.txt=x1", "b/",
                                         "b/c/", "b/y.txt=y1", "top.txt=t1"};
  // Adds elements just before the closing tag: the answer stays well-formed XML and is wrong only
  // in what it says.
  const auto with = [&](const std::string& more) {
    test::CannedResponse r = listing(tree);
    r.body.insert(r.body.rfind("</d:multistatus>"), more);
    return r;
  };
  const auto elsewhere = [](const std::string& href) {
    return "<d:response><d:href>" + href +
           "</d:href><d:propstat><d:prop><d:getetag>\"o\"</d:getetag></d:prop></d:propstat>"
           "</d:response>\n";
  };
  const std::string top = "PROPFIND \"\" (Depth: infinity): ";
  test::CannedResponse refused;
  refused.status = 403;
  refused.headers = {{"Content-Type", "application/xml"}};
  refused.body =
      "<?xml version=\"1.0\"?>\n<d:error xmlns:d=\"DAV:\"><d:propfind-finite-depth/></d:error>\n";
  test::CannedResponse cut = listing(tree);
  // This one breaks off in the transfer, halfway through the body. The next one arrives completely
  // as a response, but its XML lacks the closing tag, so only the parser can notice.
  cut.close_after = cut.body.size() / 2;
  test::CannedResponse unended = listing(tree);
  unended.body.erase(unended.body.rfind("</d:multistatus>"));
  test::CannedResponse big = listing(tree);
  // The filler alone is as long as the limit, and the tags around it take the element above it.
  big.body.insert(big.body.find("</d:prop>"),
                  "<d:displayname>" + std::string(LISTING_ELEMENT_LIMIT, 'x') + "</d:displayname>");
  // Without its first item "a/", the list still names "a/x.txt". The list after it goes further
  // and names "a" as a file, so a check for the mere presence of the parent would not be enough.
  std::vector<std::string> orphan = tree;
  orphan.erase(orphan.begin());
  std::vector<std::string> file_parent = orphan;
  file_parent.insert(file_parent.begin(), "a=z");
  // The first two answers are accepted, because foreign hrefs are left out and a repetition that
  // says the same changes nothing. The others are rejected. Errors are compared by their
  // beginning, so the answer cut off gives only the common prefix and leaves the transport's own
  // wording open.
  const Case cases[] = {
      {"hrefs outside the tree",
       with(elsewhere("/etc/passwd") + elsewhere(ROOT + "../../x.txt") + elsewhere("/dav/files/")),
       ""},
      {"paths named twice alike", with(responses({"a/", "top.txt=t1"})), ""},
      {"a refusal", refused, top + "403"},
      {"a file without its folder", listing(orphan),
       top + "the answer names \"a/x.txt\" without its folder"},
      {"a file below a file", listing(file_parent),
       top + "the answer names \"a/x.txt\" without its folder"},
      {"a path named twice", with(responses({"top.txt=t2"})),
       top + "the answer names \"top.txt\" twice, differently"},
      {"an answer without its end", unended, top + "the answer stops before the listing ends"},
      {"an answer cut off", cut, top},
      {"one level only", listing({"a/", "b/", "top.txt=t1"}),
       top + "the answer leaves out what \"a\" holds"},
      {"the top alone", listing({}), top + "the answer leaves out what \"\" holds"},
      {"an element over the limit", big,
       "PROPFIND \"\": the answer holds an element larger than 1 MiB"},
  };
  const test::Files synced = {
      {"a/x.txt", "a/x.txt"}, {"b/y.txt", "b/y.txt"}, {"top.txt", "top.txt"}};
  set_request_timeout_for_testing(std::chrono::seconds(20));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own: a refusal is remembered by the process.
    test::ScriptedServer server;
    script_tree(server, c.answer);
    test::TempDir tmp;
    SyncConfig config = config_for(server, TreeListing::Folders);
    config.localDir = (tmp / "local").string();
    // The first pass walks the folders, which are scripted honestly, so files and journal are in
    // agreement before the answer under test is first used.
    ASSERT_OK(sync_once(config, {}));
    ASSERT_EQ(test::files_below(config.localDir), synced);
    // Three files and the folders "a", "b" and "b/c".
    ASSERT_EQ(load_journal(config.localDir).value.size(), 6u);

    // Whatever the answer, the pass finds nothing to do: it goes folder by folder instead.
    config.listing = TreeListing::Auto;
    const std::size_t since = server.requests().size();
    Result<SyncSummary> r = sync_once(config, {});
    ASSERT_OK(r);
    // The sum covers deletions on both sides: a tree that lacks entries, if believed, would show
    // here as files to delete.
    EXPECT_EQ(r->uploads + r->downloads + r->local_deletes + r->remote_deletes + r->local_dirs +
                  r->remote_dirs + r->conflicts + r->errors,
              0u);
    EXPECT_EQ(test::files_below(config.localDir), synced);
    // Checked separately because the comparison of files above cannot show that an empty folder
    // has disappeared.
    EXPECT_TRUE(test::paths_below(config.localDir).contains("b/c"));
    EXPECT_EQ(load_journal(config.localDir).value.size(), 6u);
    std::vector<std::string> depths;
    const std::vector<test::RecordedRequest> sent = server.requests();
    for (std::size_t i = since; i < sent.size(); ++i) {
      // Requests without a Depth header, such as downloads, are kept as "-" so that they cannot
      // pass for a listing.
      depths.push_back(sent[i].header("Depth").value_or("-"));
    }
    ASSERT_FALSE(depths.empty());
    EXPECT_EQ(depths.front(), "infinity");
    // Folder by folder: the top, a, b and b/c.
    const bool walked = std::count(depths.begin(), depths.end(), "1") >= 4;
    // The walk must happen exactly when the answer is rejected. For an accepted answer, four
    // listings of single folders would mean that it had been thrown away.
    EXPECT_EQ(walked, !c.error.empty()) << ::testing::PrintToString(depths);

    // Told to list whole trees only, the pass fails instead, before it changes anything.
    config.listing = TreeListing::Infinity;
    r = sync_once(config, {});
    // Checked before looking at the result, since it must hold whether the pass succeeds or fails.
    EXPECT_EQ(test::files_below(config.localDir), synced);
    EXPECT_EQ(load_journal(config.localDir).value.size(), 6u);
    if (c.error.empty()) {
      EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
  }
  set_request_timeout_for_testing(std::nullopt);
}

TEST(MissingTop, FailsWithTheUrlAndTheLayoutWhateverTheListing) {
  test::ScriptedServer server;
  test::CannedResponse missing;
  missing.status = 404;
  // With 404 for any path and depth, each way of listing has to recognise for itself that the top
  // is missing, and must not report an empty tree.
  server.set_fallback(missing);
  for (const TreeListing how : {TreeListing::Auto, TreeListing::Infinity, TreeListing::Folders}) {
    for (const std::string base : {"", "Base"}) {
      SCOPED_TRACE(base);
      SyncConfig config = config_for(server, how);
      config.remoteBase = base;
      ClientPool pool = make_pool(config);
      const Result<RemoteTree> tree = list_remote_tree(pool);
      ASSERT_FALSE(tree);
      // The message gives the full URL that was tried, and mentions the remote base only where one
      // is set, as only then can it be the cause.
      EXPECT_EQ(tree.error().message,
                base.empty()
                    ? "the server has no folder at " + server.url() + ROOT +
                          " (404); it must hold the account's files at "
                          "<server>/dav/files/<email>/, so check the server URL"
                    : "the server has no folder at " + server.url() + ROOT +
                          "Base (404); it must hold the account's files at "
                          "<server>/dav/files/<email>/<remote base>/, so check the server URL "
                          "and the remote base");
    }
  }
}

TEST(MissingTop, AMissingFolderBelowItListsAsEmpty) {
  test::ScriptedServer server;
  server.reply_to(ROOT, listing({"a/", "b/"}));
  // The folder went between its parent's listing and its own.
  test::CannedResponse missing;
  missing.status = 404;
  server.reply_to(ROOT + "a", missing);
  server.reply_to(ROOT + "b", listing({"b/f=1"}));
  ClientPool pool = make_pool(config_for(server, TreeListing::Folders));
  const Result<RemoteTree> tree = list_remote_tree(pool);
  ASSERT_OK(tree);
  // "a" stays as an empty folder because its parent's listing named it. Only a 404 for the top is
  // an error; for a folder below it, the walk goes on with "b".
  EXPECT_EQ(described(*tree), (std::vector<std::string>{"a/", "b/", "b/f=1"}));
}

}  // namespace
}  // namespace velto
