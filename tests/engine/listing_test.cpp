#include "sync/engine/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sync/engine/connect.h"
#include "sync/transport/pool.h"
#include "sync/transport/webdav.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

constexpr std::string_view ACCOUNT = "u@example.org";
const std::string ROOT = "/dav/files/u%40example.org/";

test::CannedResponse listing(const std::vector<std::string>& items) {
  return test::dav_listing(ROOT, items);
}

ClientPool pool_for(const test::ScriptedServer& server, std::uint64_t connections) {
  SyncConfig config;
  config.serverUrl = server.url();
  config.email = ACCOUNT;
  config.password = "pw";
  config.connections = connections;
  return make_pool(config);
}

// "path=tag" for files, "path/" for folders, sorted.
std::vector<std::string> described(const RemoteTree& tree) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : tree)
    out.push_back(entry.is_dir ? std::string(path) + "/"
                               : std::string(path) + "=" + entry.etag.str());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted_paths(const RemoteTree& tree) {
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
  const auto item = [&](const std::string& href, bool folder) {
    return "<d:response><d:href>" + root + href + "</d:href><d:propstat><d:prop>" +
           (folder ? "<d:resourcetype><d:collection/></d:resourcetype>"
                   : "<d:getetag>\"1\"</d:getetag>") +
           "</d:prop></d:propstat></d:response>\n";
  };
  answer.body = "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\">\n" + item("/", true) +
                item("/a/", true) + item("/a/b/", true) + item("/a/b/f.txt", false) +
                "</d:multistatus>\n";
  scripted.set_fallback(answer);
  WebDavClient client(scripted.url(), "u@example.org", "pw", "");
  const Result<RemoteTree> tree = list_remote_tree(client);
  ASSERT_OK(tree);
  std::vector<std::string> keys;
  for (const auto& [path, entry] : *tree) keys.emplace_back(path);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/b", "a/b/f.txt"}));
  EXPECT_EQ(scripted.requests().size(), 3u);
}

TEST(ListRemoteTree, ListingsOverlapOnFourConnectionsAndFollowEachOtherOnOne) {
  for (const std::uint64_t connections : {1u, 4u}) {
    SCOPED_TRACE(connections);
    test::ScriptedServer server;
    server.reply_to(ROOT, listing({"a/", "b/", "c/", "d/", "top=t"}));
    for (const std::string folder : {"a", "b", "c", "d"}) {
      test::CannedResponse inner = listing({folder + "/f=" + folder});
      // With four connections no folder's answer comes before all four were asked for.
      if (connections == 4) inner.hold_until_requests = 5;
      server.reply_to(ROOT + folder, inner);
    }
    set_request_timeout_for_testing(std::chrono::seconds(60));
    ClientPool pool = pool_for(server, connections);
    const Result<RemoteTree> tree = list_remote_tree(pool);
    set_request_timeout_for_testing(std::nullopt);
    ASSERT_OK(tree);
    EXPECT_EQ(described(*tree), (std::vector<std::string>{"a/", "a/f=a", "b/", "b/f=b", "c/",
                                                          "c/f=c", "d/", "d/f=d", "top=t"}));
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(server.connections(), static_cast<int>(connections));
  }
}

TEST(ListRemoteTree, ATreeDoesNotDependOnTheOrderInWhichListingsArrive) {
  // Each folder names the other's file too, with a tag of its own. Over one connection "b"
  // is met first and "a" last, so "a" has the last word; over four, "b" answers last.
  for (const std::uint64_t connections : {1u, 4u}) {
    SCOPED_TRACE(connections);
    test::ScriptedServer server;
    server.reply_to(ROOT, listing({"a/", "b/"}));
    server.reply_to(ROOT + "a", listing({"a/x=from-a", "b/y=from-a"}));
    test::CannedResponse late = listing({"b/y=from-b", "a/x=from-b"});
    late.hold_until_requests = 3;
    server.reply_to(ROOT + "b", late);
    ClientPool pool = pool_for(server, connections);
    const Result<RemoteTree> tree = list_remote_tree(pool);
    ASSERT_OK(tree);
    EXPECT_EQ(described(*tree), (std::vector<std::string>{"a/", "a/x=from-a", "b/", "b/y=from-a"}));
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
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message, R"(PROPFIND "b": 403)");
}

class ListBothAgainTest : public test::DavSuite {
 protected:
  // The tree as first listed once `files` (each holding its own name) are on the server.
  RemoteTree listed_with(const std::vector<std::string>& files) {
    for (const std::string& file : files) server_->put_file(file, file);
    const Result<RemoteTree> tree = list_remote_tree(pool_);
    EXPECT_TRUE(tree) << tree.error().message;
    return tree ? *tree : RemoteTree{};
  }
  Result<Trees> again(const RemoteTree& before, const std::set<std::string>& changed,
                      const std::vector<std::string>& excludes = {}) {
    return list_both_again(pool_, before, changed, local_.path(), excludes);
  }

  test::TempDir local_;
  ClientPool pool_ = make_pool(server_->config_for(local_.path()));
};

TEST_F(ListBothAgainTest, ListsOnlyTheChangedFoldersAndWhatIsNewBelowThem) {
  const RemoteTree before = listed_with({"top.txt", "kept/k.txt", "kept/sub/s.txt", "changed/c.txt",
                                         "gone/g.txt", "gone/deep/d.txt"});
  server_->put_file("kept/k.txt", "k, changed where nobody looks again");
  server_->put_file("top.txt", "top, changed");
  server_->put_file("changed/c2.txt", "c2");
  server_->put_file("new/inner/n.txt", "n");
  server_->put_file("skipped/x.txt", "x");
  server_->remove_path("gone");
  const Result<Trees> now = again(before, {"", "changed", "gone/deep"}, {"skipped"});
  ASSERT_OK(now);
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
  EXPECT_EQ(sorted_paths(now->server), (std::vector<std::string>{"a", "a/stays.txt"}));
}

}  // namespace
}  // namespace velto
