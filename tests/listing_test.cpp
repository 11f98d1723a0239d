/*
 * Checks that listing a remote tree ends and asks for each folder once, even when a scripted
 * server gives the same full listing to every request.
 */
#include "sync/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/webdav.h"
#include "tests/support/check.h"
#include "tests/support/scripted_server.h"

namespace velto {
namespace {

TEST(ListRemoteTree, ListsEachFolderOnceWhateverTheServerAnswers) {
  // Every folder's listing names the whole tree again, the listed folder's ancestors too.
  test::ScriptedServer scripted;
  // The "@" of the user name is percent-encoded in the hrefs, so the paths come out right only if
  // the client matches the encoded form with the plain name it was given.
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
  for (const auto& [path, entry] : *tree) keys.push_back(path);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/b", "a/b/f.txt"}));
  // One request each for the top, "a" and "a/b". Queuing a folder again whenever an answer names
  // it would raise this count, or never end, since the fallback answer never runs out.
  EXPECT_EQ(scripted.requests().size(), 3u);
}

}  // namespace
}  // namespace velto
