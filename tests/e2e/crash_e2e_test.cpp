// A pass killed outright at many points, then run again: nothing is lost, no state file is
// damaged, and nothing becomes a conflict merely because the pass was cut off.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sync/core/files.h"
#include "sync/core/json.h"
#include "sync/state/config.h"
#include "sync/state/conflicts.h"
#include "sync/state/journal.h"
#include "sync/state/partials.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::Files;
using test::files_below;
using test::ProxiedRequest;
using test::read_text;
using test::RunOptions;
using test::RunResult;
using test::TempDir;
using test::write_text;

constexpr int AGREED = 20;
constexpr int NEW_EACH_SIDE = 60;
constexpr std::string_view COPY_MARK = " (conflict ";

std::string agreed_name(int i) { return "base/b" + std::to_string(i) + ".txt"; }

int count_of_uploads(const std::string& out) {
  return static_cast<int>(test::count_of(out, "\n  upload "));
}

// Where the process is killed: when the proxy gets its Nth request of the pass (which is held
// back, so the kill falls exactly there), or once it has printed N operation lines.
struct KillPoint {
  int request = 0;
  int op_lines = 0;
};

class CrashE2eTest : public test::DavSuite {
 protected:
  void SetUp() override {
    DavSuite::SetUp();
    if (HasFatalFailure()) return;
    proxy_.emplace(server_->port());
    SyncConfig config = server_->config_for(local_dir());
    config.serverUrl = proxy_->url();
    // Several operations in flight when the kill comes.
    config.connections = 4;
    ASSERT_OK(save_config(test::default_config(home_.path()), config));
  }

  RunOptions options() const { return test::isolated_options(home_.path()); }
  fs::path local_dir() const { return home_ / "here"; }
  fs::path local(std::string_view rel) const { return local_dir() / rel; }

  // Agreed files, then work of every kind on both sides. Returns what both sides must hold
  // in the end, the conflict copies left out.
  Files prepare() {
    server_->clear();
    fs::remove_all(local_dir());
    for (int i = 0; i < AGREED; ++i)
      write_text(local(agreed_name(i)), "agreed " + std::to_string(i));
    proxy_->set_rule(nullptr);
    EXPECT_EQ(test::run_binary({"run"}, options()).status, 0);

    Files want = files_below(local_dir());
    for (int i = 0; i < 5; ++i) {  // deleted here
      fs::remove(local(agreed_name(i)));
      want.erase(agreed_name(i));
    }
    for (int i = 5; i < 10; ++i) {  // deleted there
      server_->remove_path(agreed_name(i));
      want.erase(agreed_name(i));
    }
    for (int i = 10; i < 14; ++i) {  // edited on both sides: real conflicts
      write_text(local(agreed_name(i)), "edited here " + std::to_string(i));
      server_->put_file(agreed_name(i), "edited there " + std::to_string(i));
      want[agreed_name(i)] = "edited there " + std::to_string(i);
    }
    for (int i = 14; i < 17; ++i) {
      want[agreed_name(i)] = "longer edit here " + std::to_string(i);
      write_text(local(agreed_name(i)), want[agreed_name(i)]);
    }
    for (int i = 17; i < AGREED; ++i) {
      want[agreed_name(i)] = "longer edit there " + std::to_string(i);
      server_->put_file(agreed_name(i), want[agreed_name(i)]);
    }
    for (int i = 0; i < NEW_EACH_SIDE; ++i) {
      const std::string up = "up/u" + std::to_string(i) + ".txt";
      want[up] = "new here " + std::string(static_cast<std::size_t>(i) * 500, 'u');
      write_text(local(up), want[up]);
      const std::string down = "down/d" + std::to_string(i) + ".txt";
      want[down] = "new there " + std::string(static_cast<std::size_t>(i) * 500, 'd');
      server_->put_file(down, want[down]);
    }
    return want;
  }

  // Runs a pass and kills it at `point`; false when the pass ended before that.
  bool run_and_kill(const KillPoint& point) {
    std::mutex mutex;
    std::condition_variable reached;
    bool held = false;
    if (point.request > 0) {
      const std::size_t start = proxy_->requests().size();
      proxy_->set_rule([&, start](const ProxiedRequest& r) {
        if (r.index - start < static_cast<std::size_t>(point.request)) return Fault{};
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
        reached.notify_all();
        return Fault{Fault::Stall};
      });
    }
    test::RunningBinary pass({"run"}, options());
    bool killed = false;
    if (point.request > 0) {
      std::unique_lock<std::mutex> lock(mutex);
      killed = reached.wait_for(lock, std::chrono::seconds(60), [&] { return held; });
    } else {
      killed = pass.wait_for_output("\n  ", point.op_lines, std::chrono::seconds(60));
    }
    ::kill(pass.pid(), SIGKILL);
    const RunResult r = pass.stop();
    proxy_->set_rule(nullptr);
    EXPECT_EQ(r.out.find("✓ Done"), std::string::npos) << r.out;
    return killed;
  }

  // Runs a pass on one connection, its requests as `decide` says until it says nothing for
  // one: that request is held back, never reaching the server, and the process is killed
  // there. False when no request was held back in time.
  bool kill_at(const std::function<std::optional<Fault>(const ProxiedRequest&)>& decide) {
    std::mutex mutex;
    std::condition_variable reached;
    bool held = false;
    proxy_->set_rule([&](const ProxiedRequest& r) {
      if (std::optional<Fault> fault = decide(r)) return *fault;
      std::lock_guard<std::mutex> lock(mutex);
      held = true;
      reached.notify_all();
      return Fault{Fault::Stall};
    });
    test::RunningBinary pass({"run", "--connections", "1"}, options());
    bool killed = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      killed = reached.wait_for(lock, std::chrono::seconds(60), [&] { return held; });
    }
    ::kill(pass.pid(), SIGKILL);
    static_cast<void>(pass.stop());
    proxy_->set_rule(nullptr);
    return killed;
  }

  TempDir home_;
  std::optional<test::FaultProxy> proxy_;
};

TEST_F(CrashE2eTest, AKilledPassLosesNothingAndTheNextOneFinishesIt) {
  // The pass sends about 150 requests: three listings, 140 transfers and deletions, then
  // four listings again before the journal is saved.
  const KillPoint points[] = {{3, 0},   {6, 0},   {25, 0}, {70, 0}, {115, 0},
                              {140, 0}, {146, 0}, {0, 12}, {0, 90}, {0, 135}};
  for (const KillPoint& point : points) {
    SCOPED_TRACE("request " + std::to_string(point.request) + ", line " +
                 std::to_string(point.op_lines));
    const Files want = prepare();
    ASSERT_TRUE(run_and_kill(point));

    // The state files are whole: each either missing or readable.
    for (const char* file : {"journal.json", "pairing.json", "conflicts.json", "activity.json"}) {
      const fs::path path = state_dir(local_dir()) / file;
      if (!fs::exists(path)) continue;
      Result<std::string> text = read_file(path);
      ASSERT_TRUE(text);
      EXPECT_TRUE(parse_json_strict(*text)) << file;
    }
    EXPECT_FALSE(load_journal(local_dir()).value.empty());

    const RunResult again = test::run_binary({"run"}, options());
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out.find("  error "), std::string::npos) << again.out;
    const RunResult settled = test::run_binary({"run"}, options());
    EXPECT_NE(settled.out.find("• Up to date\n"), std::string::npos) << settled.out;

    const Files here = files_below(local_dir());
    EXPECT_EQ(files_below(server_->data_path()), here);
    Files copies;
    Files rest;
    for (const auto& [path, content] : here) {
      (path.find(COPY_MARK) != std::string::npos ? copies : rest).emplace(path, content);
    }
    EXPECT_EQ(rest, want);
    // The four real conflicts keep the local edits as copies, each one registered.
    std::vector<std::string> kept;
    for (const auto& [path, content] : copies) kept.push_back(content);
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> edits;
    for (int i = 10; i < 14; ++i) edits.push_back("edited here " + std::to_string(i));
    if (point.request > 0) {
      EXPECT_EQ(kept, edits);
    } else {
      // Killed between two of its own steps, a pass may leave a copy whose content is the
      // same as the file's: a needless copy, never a loss.
      for (const std::string& edit : edits) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), edit), kept.end()) << edit;
      }
    }
    std::vector<Conflict> records = load_conflicts(local_dir()).value;
    EXPECT_EQ(records.size(), copies.size());
    for (const Conflict& record : records) EXPECT_TRUE(copies.contains(record.conflictCopy));
  }
}

TEST_F(CrashE2eTest, AKillWithUploadsInFlightMakesNoConflictOfWhatTheServerKeptOfThem) {
  constexpr int IN_FLIGHT = 4;
  server_->clear();
  fs::remove_all(local_dir());
  for (int i = 0; i < 3; ++i) write_text(local(agreed_name(i)), "agreed " + std::to_string(i));
  ASSERT_EQ(test::run_binary({"run"}, options()).status, 0);
  // New files in folders of their own and in one together, and edits of agreed files.
  Files want = files_below(local_dir());
  for (int i = 0; i < 6; ++i) {
    const std::string name =
        (i < 3 ? "new/n" : "new" + std::to_string(i) + "/n") + std::to_string(i) + ".bin";
    want[name] = std::string(100'000 + static_cast<std::size_t>(i), static_cast<char>('a' + i));
  }
  for (int i = 0; i < 3; ++i)
    want[agreed_name(i)] = std::string(50'000, static_cast<char>('A' + i));
  for (const auto& [path, content] : want) write_text(local(path), content);

  // Every upload is held at the proxy, never reaching the server; the pass is killed once
  // four are out at once.
  const std::string top = server_->client().url("").substr(server_->server_url().size());
  std::mutex mutex;
  std::condition_variable reached;
  std::vector<std::string> sent;
  proxy_->set_rule([&](const ProxiedRequest& r) {
    if (r.method != "PUT") return Fault{};
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back(r.target.substr(top.size()));
    reached.notify_all();
    return Fault{Fault::Stall};
  });
  test::RunningBinary pass({"run", "--connections", "4", "--up-limit", "256"}, options());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        reached.wait_for(lock, std::chrono::seconds(60), [&] { return sent.size() >= IN_FLIGHT; }));
  }
  ::kill(pass.pid(), SIGKILL);
  const RunResult killed = pass.stop();
  proxy_->set_rule(nullptr);
  EXPECT_EQ(killed.out.find("✓ Done"), std::string::npos) << killed.out;
  // A server that keeps what it got of a cut-off upload: the first third of each body.
  ASSERT_GE(sent.size(), static_cast<std::size_t>(IN_FLIGHT));
  for (const std::string& path : sent) {
    ASSERT_TRUE(want.contains(path)) << path;
    server_->put_file(path, want[path].substr(0, want[path].size() / 3));
  }

  const RunResult again = test::run_binary({"run"}, options());
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out.find("  conflict "), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("  error "), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("  download "), std::string::npos) << again.out;
  for (const std::string& path : sent) {
    EXPECT_NE(again.out.find("  upload       " + path + "\n"), std::string::npos) << path;
  }
  const RunResult settled = test::run_binary({"run"}, options());
  EXPECT_NE(settled.out.find("• Up to date\n"), std::string::npos) << settled.out;
  EXPECT_TRUE(load_conflicts(local_dir()).value.empty());
  EXPECT_EQ(files_below(local_dir()), want);
  EXPECT_EQ(files_below(server_->data_path()), want);
}

TEST_F(CrashE2eTest, AKillAfterUploadsWentThroughFetchesNoneOfThemAndKeepsALaterEditAnUpload) {
  constexpr int FILES = 12;
  constexpr int THROUGH = 6;
  server_->clear();
  fs::remove_all(local_dir());
  Files want;
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "up/f" + std::to_string(10 + i) + ".txt";
    want[name] = "new here " + std::to_string(i);
    write_text(local(name), want[name]);
  }
  // One connection, so that the uploads go one after another; the pass is killed while the
  // server holds the next one back, with six through.
  const std::string top = server_->client().url("").substr(server_->server_url().size());
  std::vector<std::string> sent;
  ASSERT_TRUE(kill_at([&](const ProxiedRequest& r) -> std::optional<Fault> {
    if (r.method != "PUT") return Fault{};
    if (sent.size() == THROUGH) return std::nullopt;
    sent.push_back(r.target.substr(top.size()));
    return Fault{};
  }));
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(THROUGH));

  // Edited before the next pass: one of the files that went through.
  const std::string edited = sent[2];
  want[edited] = "edited after the kill, and longer";
  write_text(local(edited), want[edited]);
  const RunResult again = test::run_binary({"run"}, options());
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("  download "), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("  conflict "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("  upload       " + edited + "\n"), std::string::npos) << again.out;
  for (const std::string& path : sent) {
    if (path == edited) continue;
    EXPECT_EQ(again.out.find("  upload       " + path + "\n"), std::string::npos) << path;
  }
  EXPECT_EQ(count_of_uploads(again.out), FILES - THROUGH + 1) << again.out;
  const RunResult settled = test::run_binary({"run"}, options());
  EXPECT_NE(settled.out.find("• Up to date\n"), std::string::npos) << settled.out;
  EXPECT_TRUE(load_conflicts(local_dir()).value.empty());
  EXPECT_EQ(files_below(local_dir()), want);
  EXPECT_EQ(files_below(server_->data_path()), want);
}

TEST_F(CrashE2eTest, ADownloadCutOffByAKilledRunIsGoneOnWithByTheNext) {
  server_->clear();
  fs::remove_all(local_dir());
  std::string whole;
  for (int i = 0; whole.size() < 4 * RESUME_MIN; ++i) whole += std::to_string(i) + ";";
  server_->put_settled_file("big.bin", whole);
  server_->put_file("later/small.txt", "small");

  // The big file's answer is cut at half; the run is killed when it asks again, or for the
  // next file, with the half it got still in the state folder.
  const std::string top = server_->client().url("").substr(server_->server_url().size());
  bool cut = false;
  ASSERT_TRUE(kill_at([&](const ProxiedRequest& r) -> std::optional<Fault> {
    if (r.method != "GET") return Fault{};
    if (r.target == top + "big.bin" && !cut) {
      cut = true;
      return Fault{Fault::CutResponse, whole.size() / 2};
    }
    return std::nullopt;
  }));
  const PartialPlace place = partial_place(local_dir(), "big.bin");
  ASSERT_TRUE(fs::exists(place.record));
  const std::uint64_t kept = fs::file_size(place.body);
  EXPECT_GT(kept, whole.size() / 2 - 1000);

  const std::size_t before = proxy_->requests().size();
  const RunResult again = test::run_binary({"run"}, options());
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.err, "");
  std::vector<std::string> ranges;
  const std::vector<ProxiedRequest> requests = proxy_->requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].target != top + "big.bin") continue;
    const std::size_t at = requests[i].head.find("\r\nRange: ");
    ranges.push_back(
        at == std::string::npos
            ? "none"
            : requests[i].head.substr(at + 2, requests[i].head.find('\r', at + 2) - at - 2));
  }
  EXPECT_EQ(ranges, std::vector<std::string>{"Range: bytes=" + std::to_string(kept) + "-"});
  EXPECT_EQ(read_text(local("big.bin")), whole);
  EXPECT_EQ(read_text(local("later/small.txt")), "small");
  EXPECT_TRUE(fs::is_empty(partials_dir(local_dir())));
}

}  // namespace
}  // namespace velto
