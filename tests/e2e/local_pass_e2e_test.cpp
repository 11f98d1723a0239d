// The watch's local passes as a user meets them: the built binary against Apache, with
// whole-tree listings on and off, every request counted at a proxy in front of the server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string SCANNING = "• Scanning…\n";
const std::string DONE = "✓ Done";
// Far beyond any wait below: a whole pass that comes sooner was called for.
constexpr std::uint64_t LONG_INTERVAL_MS = 600000;
constexpr seconds SOON(30);

class LocalPassE2eTest : public BothListings<BinarySuite> {
 protected:
  void SetUp() override {
    BothListings::SetUp();
    if (HasFatalFailure()) return;
    route_through_proxy();
    configure(LONG_INTERVAL_MS);
    // There from the start: a local folder that appears calls for a second whole pass.
    fs::create_directories(local_dir());
  }
  void configure(std::uint64_t interval_ms) {
    SyncConfig c = config();
    c.intervalMs = interval_ms;
    // One connection, so that requests arrive in the order they are sent.
    c.connections = 1;
    save(c);
  }
  // "METHOD /path depth" of every request since `from`, below the account folder.
  std::vector<std::string> sent_since(std::size_t from) const {
    return request_lines(*proxy_, from);
  }
  bool sent_probe() const {
    for (const std::string& line : sent_since(0)) {
      if (line.starts_with("PUT /.velto-sync")) return true;
    }
    return false;
  }
  // A watch whose first whole pass has ended, and which has asked the server about conditions.
  void start(std::optional<RunningBinary>& watch) {
    watch.emplace(std::vector<std::string>{"watch"}, options());
    ASSERT_TRUE(watch->wait_for_output(DONE, 1, seconds(60))) << watch->output();
    ASSERT_TRUE(watch->wait_until([&] { return sent_probe(); }, SOON));
  }
  bool on_server_is(std::string_view rel, std::string_view content) const {
    const fs::path path = server_->data_path(rel);
    return present(path) && read_text(path) == content;
  }
};

INSTANTIATE_TEST_SUITE_P(Apache, LocalPassE2eTest, BOTH_LISTINGS, listing_name);

TEST_P(LocalPassE2eTest, EachChangeReachesTheServerInOneLocalPassAskingOnlyAboutItsPaths) {
  server_->put_settled_file("a.txt", "a");
  server_->put_settled_file("docs/b.txt", "b");
  server_->put_settled_file("docs/c.txt", "c");
  std::optional<RunningBinary> watch;
  start(watch);
  if (HasFatalFailure()) return;
  struct Step {
    const char* what;
    std::function<void()> change;
    std::function<bool()> arrived;
    std::vector<std::string> requests;
  };
  const std::vector<Step> steps = {
      {"a file saved",
       [&] { write_text(local("docs/b.txt"), "b2"); },
       [&] { return on_server_is("docs/b.txt", "b2"); },
       {"PUT /docs/b.txt", "PROPFIND /docs/b.txt 0"}},
      {"a file deleted",
       [&] { fs::remove(local("docs/c.txt")); },
       [&] { return !present(server_->data_path("docs/c.txt")); },
       {"DELETE /docs/c.txt"}},
      {"a folder made with files",
       [&] {
         write_text(local("new/x.txt"), "x");
         write_text(local("new/y.txt"), "y");
       },
       [&] { return on_server_is("new/x.txt", "x") && on_server_is("new/y.txt", "y"); },
       {"MKCOL /new/", "PUT /new/x.txt", "PUT /new/y.txt", "PROPFIND /new 1"}},
      {"a file renamed",
       [&] { fs::rename(local("a.txt"), local("z.txt")); },
       [&] { return on_server_is("z.txt", "a") && !present(server_->data_path("a.txt")); },
       {"MOVE /a.txt"}},
  };
  int passes = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::size_t from = proxy_->requests().size();
    step.change();
    EXPECT_TRUE(watch->wait_until(step.arrived, SOON)) << watch->output();
    EXPECT_TRUE(watch->wait_for_output(DONE, ++passes, SOON)) << watch->output();
    // No listing of the tree, nor of any folder but the one made: only the paths changed.
    EXPECT_EQ(sent_since(from), step.requests);
  }
  const RunResult r = watch->stop();
  EXPECT_EQ(count_of(r.out, SCANNING), 1u) << r.out;
  EXPECT_EQ(count_of(r.out, "• Local pass over "), 4u) << r.out;
  EXPECT_EQ(r.err, "");
  expect_up_to_date();
}

TEST_P(LocalPassE2eTest, AServerChangeMadeJustBeforeALocalPassSurvivesAsAConflictCopy) {
  server_->put_settled_file("notes.txt", "first");
  std::optional<RunningBinary> watch;
  start(watch);
  if (HasFatalFailure()) return;
  server_->put_settled_file("notes.txt", "theirs, saved there");
  write_text(local("notes.txt"), "mine");
  // The local pass is refused, and the whole pass it calls for keeps both versions.
  EXPECT_TRUE(watch->wait_for_output(SCANNING, 2, SOON)) << watch->output();
  EXPECT_TRUE(watch->wait_for_output(DONE, 3, SOON)) << watch->output();
  const RunResult r = watch->stop();
  EXPECT_NE(r.out.find("• Local pass over 1 changed path(s)\n• Applying 1 change(s)…\n"
                       "  upload       notes.txt\n  error        upload notes.txt: PUT "
                       "\"notes.txt\": the server's copy changed meanwhile; nothing was sent, "
                       "and the next pass keeps both versions\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "✗ 1 operation(s) failed; the error lines above say why\n");
  EXPECT_EQ(read_text(local("notes.txt")), "theirs, saved there");
  EXPECT_EQ(on_server("notes.txt"), "theirs, saved there");
  Files copies;
  for (const auto& [path, content] : files_below(local_dir())) {
    if (path != "notes.txt") copies.emplace(path, content);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies.begin()->second, "mine");
  EXPECT_EQ(on_server(copies.begin()->first), "mine");
}

TEST_P(LocalPassE2eTest, AnOverflowOfChangeNoticesGivesAWholePass) {
  std::optional<RunningBinary> watch;
  start(watch);
  if (HasFatalFailure()) return;
  // While the local pass sends trigger.txt, far more notices come than the kernel keeps.
  proxy_->set_rule([&](const ProxiedRequest& request) {
    if (request.method == "PUT" && request.target.ends_with("/trigger.txt")) {
      for (int i = 0; i < 7000; ++i) {
        write_text(local("storm.txt"), "s");
        fs::remove(local("storm.txt"));
      }
      write_text(local("during.txt"), "during");
    }
    return Fault{};
  });
  write_text(local("trigger.txt"), "t");
  EXPECT_TRUE(watch->wait_until([&] { return on_server_is("during.txt", "during"); }, SOON))
      << watch->output();
  EXPECT_TRUE(watch->wait_for_output(DONE, 3, SOON)) << watch->output();
  const RunResult r = watch->stop();
  EXPECT_EQ(count_of(r.out, SCANNING), 2u) << r.out;
  EXPECT_EQ(r.err,
            "• Local changes may have gone unseen (inotify event queue overflowed); a whole pass "
            "looks at everything\n");
  EXPECT_TRUE(on_server_is("trigger.txt", "t"));
  EXPECT_FALSE(present(server_->data_path("storm.txt")));
}

TEST_P(LocalPassE2eTest, AnIdleWatchLooksAtTheServerEveryIntervalAndPassesOnlyForAChange) {
  configure(300);
  server_->put_settled_file("a.txt", "a");
  std::optional<RunningBinary> watch;
  start(watch);
  if (HasFatalFailure()) return;
  // A whole pass that finds nothing to do, and then, while nothing changes, no other. (Apache
  // marks a tag weak within a second of a change, the folders' too: the tree reads otherwise
  // once they turn strong.)
  ASSERT_TRUE(watch->wait_for_output(SCANNING, 2, SOON)) << watch->output();
  // Long enough for every tag to turn strong, the output read meanwhile.
  watch->wait_until([] { return false; }, seconds(2));
  const int passes = static_cast<int>(count_of(watch->output(), SCANNING));
  ASSERT_TRUE(watch->wait_for_output(DONE, passes, SOON)) << watch->output();
  const std::size_t from = proxy_->requests().size();
  const bool whole_trees = GetParam() == DepthInfinity::On;
  // Three intervals and more.
  EXPECT_EQ(watch->wait_for_output(SCANNING, passes + 1, seconds(3)), !whole_trees)
      << watch->output();
  if (whole_trees) {
    const std::vector<std::string> looks = sent_since(from);
    EXPECT_GE(looks.size(), 2u);
    for (const std::string& look : looks) EXPECT_EQ(look, "PROPFIND / infinity");
  }
  // A change on the server is found at the next interval all the same.
  server_->put_settled_file("b.txt", "b");
  EXPECT_TRUE(watch->wait_until([&] { return present(local("b.txt")); }, SOON)) << watch->output();
  const RunResult r = watch->stop();
  EXPECT_NE(r.out.find("  download     b.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace velto::test
