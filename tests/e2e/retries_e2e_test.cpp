// The built binary against Apache through a network that resets connections, sheds load and
// goes away: every run ends well where the faults are transient, a server that stops answering
// ends a run with one line, and a watch waits for it to come back.
// VELTO_FAULTY_FILES and VELTO_FAULTY_FOLDERS make the first test's tree larger (2,000 files in
// 200 folders is the size the benchmark uses).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sync/state/activity.h"
#include "sync/state/config.h"
#include "sync/state/conflicts.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/run_binary.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

int env_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// The texts that change from run to run: port numbers and times in milliseconds.
std::string without_numbers(const std::string& text) {
  return std::regex_replace(std::regex_replace(text, std::regex("port [0-9]+"), "port #"),
                            std::regex("[0-9]+ ms"), "# ms");
}

constexpr const char* STOPPED = "✗ the server stopped answering: ";
constexpr const char* GOES_ON = "; nothing more was sent, the next pass goes on\n";

class RetriesE2eTest : public BinarySuite {
 protected:
  void SetUp() override {
    BinarySuite::SetUp();
    if (HasFatalFailure()) return;
    route_through_proxy();
  }
  // How many answers of the server were a success for each path the client wrote with PUT,
  // from the `since`-th request on.
  std::map<std::string, int> stored_puts(std::size_t since) const {
    std::map<std::string, int> out;
    const std::vector<ProxiedRequest> requests = proxy_->requests();
    for (std::size_t i = since; i < requests.size(); ++i) {
      if (requests[i].method == "PUT" && requests[i].status >= 200 && requests[i].status < 300) {
        ++out[requests[i].target];
      }
    }
    return out;
  }
};

TEST_F(RetriesE2eTest, ThroughAFaultyNetworkEveryRunEndsWellAndBothTreesAgree) {
  const int folders = env_number("VELTO_FAULTY_FOLDERS", 40);
  const int files = env_number("VELTO_FAULTY_FILES", 400);
  Files want;
  for (int i = 0; i < files; ++i) {
    const std::string path = "d" + std::to_string(i % folders) + "/f" + std::to_string(i) + ".txt";
    want[path] = path + " " + std::string(static_cast<std::size_t>(i % 97) * 13, 'x');
    write_text(local(path), want[path]);
  }
  proxy_->set_rule(random_faults(FaultMix{0.05, 0.02, "1", 400, 20261215}));

  // The initial upload: every file stored once.
  std::size_t before = proxy_->requests().size();
  const RunResult up = run();
  EXPECT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_EQ(up.err, "");
  EXPECT_EQ(files_below(server_->data_path()), want);
  std::map<std::string, int> puts = stored_puts(before);
  EXPECT_EQ(puts.size(), want.size());
  for (const auto& [target, count] : puts) EXPECT_EQ(count, 1) << target;
  const std::size_t faulted = proxy_->count(Fault::Reset) + proxy_->count(Fault::AnswerStatus);
  ASSERT_GT(faulted, 0u);
  EXPECT_NE(up.out.find(" retries "), std::string::npos) << up.out;

  // Changes on both sides: edits and new files here and there, a deletion on each side.
  for (int i = 0; i < files; i += 10) {
    const std::string path = "d" + std::to_string(i % folders) + "/f" + std::to_string(i) + ".txt";
    if (i % 20 == 0) {
      want[path] += " edited here";
      write_text(local(path), want[path]);
    } else {
      want[path] += " edited there, and longer";
      server_->put_file(path, want[path]);
    }
  }
  for (int i = 0; i < folders; i += 4) {
    want["d" + std::to_string(i) + "/new here.txt"] = "new here";
    write_text(local("d" + std::to_string(i) + "/new here.txt"), "new here");
    want["d" + std::to_string(i + 1) + "/new there.txt"] = "new there";
    server_->put_file("d" + std::to_string(i + 1) + "/new there.txt", "new there");
  }
  fs::remove(local("d1/f1.txt"));
  want.erase("d1/f1.txt");
  server_->remove_path("d2/f2.txt");
  want.erase("d2/f2.txt");
  before = proxy_->requests().size();
  const RunResult change = run();
  EXPECT_EQ(change.status, 0) << change.out << change.err;
  EXPECT_EQ(change.err, "");
  EXPECT_EQ(change.out.find("  conflict "), std::string::npos) << change.out;
  EXPECT_EQ(files_below(local_dir()), want);
  EXPECT_EQ(files_below(server_->data_path()), want);
  for (const auto& [target, count] : stored_puts(before)) EXPECT_EQ(count, 1) << target;
  EXPECT_TRUE(load_conflicts(local_dir()).value.empty());

  // The initial download into a folder of its own: every file fetched once.
  SyncConfig other = config();
  other.localDir = (home_ / "elsewhere").string();
  save(other);
  const RunResult down = run();
  EXPECT_EQ(down.status, 0) << down.out << down.err;
  EXPECT_EQ(down.err, "");
  EXPECT_EQ(count_of(down.out, "  download "), want.size());
  EXPECT_EQ(files_below(home_ / "elsewhere"), want);

  // Both pairs are in agreement: the next runs, without faults, find nothing to do.
  proxy_->set_rule(nullptr);
  expect_up_to_date();
  save(config());
  expect_up_to_date();
}

TEST_F(RetriesE2eTest, ARequestSentAgainShowsOnlyInTheSummary) {
  // The first upload of each run is shed once, then goes through.
  const auto shed_first_upload = [&] {
    auto done = std::make_shared<bool>(false);
    proxy_->set_rule([done](const ProxiedRequest& r) {
      if (*done || r.method != "PUT") return Fault{};
      *done = true;
      Fault busy{Fault::AnswerStatus, 0, 0, 503};
      busy.retry_after = "0";
      return busy;
    });
  };
  write_text(local("a.txt"), "a");
  shed_first_upload();
  const RunResult r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "• Scanning…\n• Applying 1 change(s)…\n  upload       a.txt\n• Idle\n"
            "✓ Done — ↑1 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0 retries 1\n");

  write_text(local("b.txt"), "b");
  shed_first_upload();
  const RunResult json = run({"run", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out.find("\"type\":\"error\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"conflictCopies\":[],\"retries\":1}"), std::string::npos) << json.out;
  // Without a request sent again, the summaries read as they always have.
  proxy_->set_rule(nullptr);
  write_text(local("c.txt"), "c");
  const RunResult clean = run({"run", "--json"});
  EXPECT_EQ(clean.out.find("retries"), std::string::npos) << clean.out;
  expect_up_to_date();
}

TEST_F(RetriesE2eTest, AServerThatStopsMidRunEndsItWithOneLineAndTheNextRunFinishes) {
  Files want;
  for (int i = 0; i < 20; ++i) {
    const std::string path = "f" + std::to_string(i) + ".txt";
    want[path] = "file " + std::to_string(i);
    write_text(local(path), want[path]);
  }
  write_text(local("first.txt"), "first");
  want["first.txt"] = "first";
  ASSERT_EQ(run().status, 0);
  const std::size_t logged = load_activity(local_dir()).value.size();
  for (auto& [path, content] : want) {
    if (path == "first.txt") continue;
    content += ", edited";
    write_text(local(path), content);
  }
  // The server goes at the eighth upload: it is lost, and nobody answers any more.
  stop_at_put(*proxy_, 8);
  // One connection: the faults come in one order, and so does the line.
  const RunResult cut = run({"run", "--connections", "1"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(without_numbers(cut.err),
            std::string(STOPPED) +
                "Failed to connect to 127.0.0.1 port # after # ms: Couldn't connect to server" +
                GOES_ON)
      << cut.err;
  EXPECT_NE(cut.out.find("✓ Done — ↑7 "), std::string::npos) << cut.out;
  // The log keeps what it held, and adds what the run did.
  const std::vector<ActivityEntry> log = load_activity(local_dir()).value;
  EXPECT_GE(log.size(), logged + 7);

  proxy_->refuse(false);
  proxy_->set_rule(nullptr);
  const RunResult next = run();
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(next.out.find("  conflict "), std::string::npos) << next.out;
  EXPECT_EQ(files_below(local_dir()), want);
  EXPECT_EQ(files_below(server_->data_path()), want);
  expect_up_to_date();
}

TEST_F(RetriesE2eTest, AWatchWaitsForAServerThatStoppedAndGoesOnOnceItIsBack) {
  SyncConfig config = this->config();
  config.intervalMs = 600000;
  save(config);
  Files want;
  for (int i = 0; i < 12; ++i) {
    const std::string path = "f" + std::to_string(i) + ".txt";
    want[path] = "file " + std::to_string(i);
    write_text(local(path), want[path]);
  }
  stop_at_put(*proxy_, 5);
  RunOptions until_idle = options();
  until_idle.env["VELTO_TEST_WATCH_UNTIL_IDLE"] = "1";
  // One connection, as the run above. Over four, the pass now and then meets the server gone
  // without taking it for stopped, and ends on its failed closing listing instead: a fault of
  // the stop's detection, still open, which this test is not about.
  RunningBinary watch({"watch", "--connections", "1"}, until_idle);
  ASSERT_TRUE(watch.wait_until([&] { return watch.errors().find(STOPPED) != std::string::npos; },
                               seconds(60)))
      << watch.output() << watch.errors();
  proxy_->set_rule(nullptr);
  proxy_->refuse(false);
  // The watch finds the server back by itself, passes once more and, with nothing left for
  // the next pass but the interval, ends (the test's setting).
  const RunResult r = watch.finish(seconds(120));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(count_of(r.out, "• Scanning…\n"), 2u) << r.out;
  EXPECT_EQ(count_of(r.out, "✓ Done"), 2u) << r.out;
  const std::size_t stop_line = r.err.find(STOPPED);
  ASSERT_NE(stop_line, std::string::npos) << r.err;
  const std::string rest = r.err.substr(r.err.find(GOES_ON, stop_line));
  EXPECT_EQ(rest, std::string(GOES_ON) + "• The server answers again; the next pass starts now\n")
      << r.err;
  EXPECT_EQ(count_of(r.err, "✗"), 1u) << r.err;
  EXPECT_EQ(files_below(server_->data_path()), want);
}

}  // namespace
}  // namespace velto::test
