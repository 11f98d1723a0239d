// The built binary against the WebDAV servers people run: Apache httpd, nginx, lighttpd and
// rclone, each on loopback. They differ in what a listing looks like (weak or missing entity
// tags, how names are escaped, how a folder is marked) and in which URLs they accept for
// folders; every pass must come out the same on all of them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/other_servers.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::RunResult;
using test::TempDir;
using test::write_text;

const std::string UP_TO_DATE =
    "• Scanning…\n• Up to date\n• Idle\n✓ Done — ↑0 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n";

// Every file (with its content) and folder (with a trailing "/") below `root`, keyed by
// relative path; the local state folder is left out.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (rel == ".velto-sync") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      found[rel + "/"] = "";
    } else {
      found[rel] = read_text(it->path());
    }
  }
  EXPECT_FALSE(ec) << root << ": " << ec.message();
  return found;
}

template <typename Server>
class ServersE2eTest : public test::EachServerSuite<Server> {
 protected:
  using test::EachServerSuite<Server>::server_;

  // A pass of the built binary with every setting on its command line; home and configuration
  // folder are temp folders, so no test sees a real account.
  RunResult run() const {
    return test::run_binary({"run", "--server", server_->server_url(), "--email", server_->email(),
                             "--password", server_->password(), "--dir", local_dir().string()},
                            test::isolated_options(home_.path()));
  }
  void expect_pass(const std::string& want) const {
    const RunResult r = run();
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // The servers mark a tag weak, or derive it from a time in whole seconds, while its file
  // was changed within the current second; a pass that starts after that second must still
  // find the two sides in agreement.
  void expect_settled() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    expect_pass(UP_TO_DATE);
    EXPECT_EQ(tree(local_dir()), tree(server_->data_path()));
  }

  fs::path local_dir() const { return home_ / "sync" / "here"; }
  fs::path local(std::string_view rel) const { return local_dir() / rel; }

  // Changes on the server arrive as another client's requests, so every server's own caches
  // see them.
  void server_put(std::string_view rel, std::string_view content) const {
    const fs::path source = scratch_ / "upload";
    write_text(source, content);
    WebDavClient other = server_->client();
    ASSERT_OK(other.upload(rel, source, ""));
  }
  void server_mkdir(std::string_view rel) const {
    WebDavClient other = server_->client();
    ASSERT_OK(other.mkcol(rel));
  }
  void server_delete(std::string_view rel, bool is_dir) const {
    WebDavClient other = server_->client();
    ASSERT_OK(other.remove(rel, is_dir));
  }

  TempDir home_;
  TempDir scratch_;
};

TYPED_TEST_SUITE(ServersE2eTest, test::AllServers, test::ServerNames);

TYPED_TEST(ServersE2eTest, FirstPassCarriesNewFilesAndFoldersBothWays) {
  write_text(this->local("Notes & Ideas/Über café.txt"), "café ☕\n");
  write_text(this->local(" padded "), "blanks at both ends");
  fs::create_directories(this->local("local empty"));
  this->server_mkdir("Q&A");
  this->server_put("Q&A/naïve résumé.txt", "<résumé & co>");
  this->server_mkdir(" spaced folder ");
  this->server_put(" spaced folder /inside.txt", "inside");
  this->server_mkdir("server empty");

  // Folders first, then transfers, each level in byte order of the paths.
  this->expect_pass(
      "• Scanning…\n"
      "• Applying 9 change(s)…\n"
      "  mkdirLocal    spaced folder \n"
      "  mkdirRemote  Notes & Ideas\n"
      "  mkdirLocal   Q&A\n"
      "  mkdirRemote  local empty\n"
      "  mkdirLocal   server empty\n"
      "  upload        padded \n"
      "  download      spaced folder /inside.txt\n"
      "  upload       Notes & Ideas/Über café.txt\n"
      "  download     Q&A/naïve résumé.txt\n"
      "• Idle\n"
      "✓ Done — ↑2 ↓2 +dir(3/2) −local 0 −remote 0 conflicts 0\n");

  const std::map<std::string, std::string> want = {
      {" padded ", "blanks at both ends"},
      {" spaced folder /", ""},
      {" spaced folder /inside.txt", "inside"},
      {"Notes & Ideas/", ""},
      {"Notes & Ideas/Über café.txt", "café ☕\n"},
      {"Q&A/", ""},
      {"Q&A/naïve résumé.txt", "<résumé & co>"},
      {"local empty/", ""},
      {"server empty/", ""},
  };
  EXPECT_EQ(tree(this->server_->data_path()), want);
  EXPECT_EQ(tree(this->local_dir()), want);
  this->expect_settled();
}

TYPED_TEST(ServersE2eTest, EditsOnEitherSideReachTheOtherSide) {
  write_text(this->local("Notes & Ideas/Über café.txt"), "first");
  write_text(this->local(" padded "), "first");
  this->server_put("their notes.txt", "first");
  const RunResult first = this->run();
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  // New lengths: a server whose tag is a time in whole seconds and a length could not tell a
  // same-length edit within the same second, and no client could.
  write_text(this->local("Notes & Ideas/Über café.txt"), "edited here");
  this->server_put(" padded ", "edited on the server");
  // Came down in the first pass: an edit here is only an edit, not a conflict.
  write_text(this->local("their notes.txt"), "edited here too");

  this->expect_pass(
      "• Scanning…\n"
      "• Applying 3 change(s)…\n"
      "  download      padded \n"
      "  upload       their notes.txt\n"
      "  upload       Notes & Ideas/Über café.txt\n"
      "• Idle\n"
      "✓ Done — ↑2 ↓1 +dir(0/0) −local 0 −remote 0 conflicts 0\n");
  EXPECT_EQ(read_text(this->server_->data_path("Notes & Ideas/Über café.txt")), "edited here");
  EXPECT_EQ(read_text(this->server_->data_path("their notes.txt")), "edited here too");
  EXPECT_EQ(read_text(this->local(" padded ")), "edited on the server");
  this->expect_settled();
}

TYPED_TEST(ServersE2eTest, DeletionsOnEitherSideReachTheOtherSide) {
  write_text(this->local("Q&A/naïve résumé.txt"), "stays");
  write_text(this->local(" padded "), "goes here");
  write_text(this->local("a & b.txt"), "goes there");
  write_text(this->local("gone here/x.txt"), "x");
  write_text(this->local("gone there/y.txt"), "y");
  const RunResult first = this->run();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_EQ(tree(this->server_->data_path()), tree(this->local_dir()));

  fs::remove(this->local(" padded "));
  fs::remove_all(this->local("gone here"));
  this->server_delete("a & b.txt", false);
  this->server_delete("gone there", true);

  // Deepest first, so a folder is only removed once it is empty.
  this->expect_pass(
      "• Scanning…\n"
      "• Applying 6 change(s)…\n"
      "  deleteRemote gone here/x.txt\n"
      "  deleteLocal  gone there/y.txt\n"
      "  deleteRemote  padded \n"
      "  deleteLocal  a & b.txt\n"
      "  deleteRemote gone here\n"
      "  deleteLocal  gone there\n"
      "• Idle\n"
      "✓ Done — ↑0 ↓0 +dir(0/0) −local 3 −remote 3 conflicts 0\n");

  const std::map<std::string, std::string> want = {
      {"Q&A/", ""},
      {"Q&A/naïve résumé.txt", "stays"},
  };
  EXPECT_EQ(tree(this->server_->data_path()), want);
  EXPECT_EQ(tree(this->local_dir()), want);
  this->expect_settled();
}

}  // namespace
}  // namespace velto
