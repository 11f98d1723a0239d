// A whole life of a folder over HTTP/2, as over HTTP/1.1: the built binary against Apache over
// https with mod_http2, once as it chooses and once told to speak HTTP/1.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sync/state/config.h"
#include "sync/state/journal.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::DavServer;
using test::write_text;

// What one life of the folder left: what each pass printed (conflict stamps made alike), both
// trees, the journal without what differs from one upload to the next (tags, times, inodes),
// and the protocols the server saw.
struct Life {
  std::vector<std::string> outputs;
  test::Files local;
  test::Files remote;
  std::map<std::string, std::string> journal;
  std::set<std::string> protocols;
  friend bool operator==(const Life&, const Life&) = default;
};

std::string without_stamps(const std::string& text) {
  static const std::regex STAMP(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)");
  return std::regex_replace(text, STAMP, "<stamp>");
}

class Http2E2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DavServer(test::Scheme::Https, test::DepthInfinity::Off, test::Http2::On);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->running()) << server_->start_error(); }

  // Upload, download, changes both ways, conflicts, moves both ways, over `http`.
  Life live(HttpVersion http) {
    test::TempDir home;
    const fs::path here = home / "Drive";
    server_->clear();
    SyncConfig config = server_->config_for(here);
    config.http = http;
    EXPECT_OK(save_config(test::default_config(home.path()), config));
    const test::RunOptions options = test::isolated_options(home.path());
    const std::size_t logged_before = server_->requests().size();
    Life life;
    const auto pass = [&] {
      const test::RunResult r = test::run_binary({"run"}, options);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      life.outputs.push_back(without_stamps(r.out));
    };

    // Both sides hold files in folders of their own; the first pass brings them together.
    for (int f = 0; f < 6; ++f) {
      for (int i = 0; i < 5; ++i) {
        const std::string name = std::to_string(f) + "/" + std::to_string(i) + ".txt";
        write_text(here / "mine" / name, "local " + name);
        server_->put_file("theirs/" + name, "server " + name);
        server_->date_back("theirs/" + name, f * 5 + i);
      }
    }
    pass();

    // Changes both ways, and the same file changed on both sides.
    write_text(here / "mine/0/0.txt", "changed here");
    server_->put_file("theirs/1/1.txt", "changed there");
    write_text(here / "mine/new.txt", "new here");
    server_->put_file("theirs/new.txt", "new there");
    fs::remove(here / "mine/2/2.txt");
    server_->remove_path("theirs/3/3.txt");
    write_text(here / "theirs/4/4.txt", "both: here");
    server_->put_file("theirs/4/4.txt", "both: there");
    pass();

    // Moves on each side: a folder here, a file there.
    fs::rename(here / "mine/5", here / "mine/five");
    for (int i = 0; i < 5; ++i)
      server_->date_back("theirs/2/" + std::to_string(i) + ".txt", 40 + i);
    pass();
    server_->move_path("theirs/2/0.txt", "theirs/moved/0.txt");
    pass();

    // A folder that arrives whole, and one deleted here.
    for (int i = 0; i < 4; ++i) server_->put_file("later/" + std::to_string(i) + ".bin", "x");
    fs::remove_all(here / "mine/1");
    pass();
    pass();  // nothing left to do

    // Conflict copies are named with the time they were made.
    for (const auto& [path, content] : test::files_below(here)) {
      life.local[without_stamps(path)] = content;
    }
    for (const auto& [path, content] : test::files_below(server_->data_path())) {
      life.remote[without_stamps(path)] = content;
    }
    for (const auto& [path, entry] : load_journal(here).value) {
      life.journal[without_stamps(std::string(path))] =
          std::string(entry.type == NodeType::Dir ? "dir " : "file ") + std::to_string(entry.size) +
          (entry.etag.view().empty() ? "" : " tagged");
    }
    const std::vector<std::string> requests = server_->requests();
    for (std::size_t i = logged_before; i < requests.size(); ++i) {
      life.protocols.insert(requests[i].substr(0, requests[i].find(' ')));
    }
    return life;
  }

  inline static DavServer* server_ = nullptr;
};

TEST_F(Http2E2eTest, AFullLifeOverHttp2GivesWhatHttp11Gives) {
  Life over_1 = live(HttpVersion::One);
  Life over_2 = live(HttpVersion::Auto);
  EXPECT_EQ(over_1.protocols, std::set<std::string>{"HTTP/1.1"});
  EXPECT_EQ(over_2.protocols, std::set<std::string>{"HTTP/2.0"});
  over_2.protocols = over_1.protocols;
  EXPECT_EQ(over_2.outputs, over_1.outputs);
  EXPECT_EQ(over_2.local, over_1.local);
  EXPECT_EQ(over_2.remote, over_1.remote);
  EXPECT_EQ(over_2.journal, over_1.journal);
  // The passes did what they were meant to: a move each way, a conflict, and the end agreed.
  const std::string all = ::testing::PrintToString(over_1.outputs);
  EXPECT_NE(all.find("moveRemote   mine/5 → mine/five"), std::string::npos) << all;
  EXPECT_NE(all.find("moveLocal    theirs/2/0.txt → theirs/moved/0.txt"), std::string::npos) << all;
  EXPECT_NE(all.find("conflict"), std::string::npos) << all;
  EXPECT_EQ(over_1.outputs.back(),
            "• Scanning…\n• Up to date\n• Idle\n"
            "✓ Done — ↑0 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n");
  EXPECT_EQ(over_1.local, over_1.remote);
}

}  // namespace
}  // namespace velto
