// Reads refused, a server that stops, a server that keeps to the letter of conditions: the
// built binary meets them in the middle of a pass or a resolution, and makes nothing a
// conflict that is none, and loses nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/state/conflicts.h"
#include "sync/state/journal.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/entries.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/run_binary.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view COPY_MARK = " (conflict ";

// The conflict copies below `root`.
std::vector<std::string> copies_below(const fs::path& root) {
  std::vector<std::string> copies;
  for (const std::string& path : paths_below(root)) {
    if (path.find(COPY_MARK) != std::string::npos) copies.push_back(path);
  }
  return copies;
}

class FailuresE2eTest : public BinarySuite {
 protected:
  void SetUp() override {
    BinarySuite::SetUp();
    if (!HasFatalFailure()) route_through_proxy();
  }

  // Files that both sides hold alike with no journal: a first pass after login, or after
  // the state folder was removed.
  Files alike(int count) const {
    Files files;
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(100 + i) + ".txt";
      files[name] = "the same on both sides " + std::to_string(i);
      write_text(local(name), files[name]);
      server_->put_file(name, files[name]);
    }
    return files;
  }
};

TEST_F(FailuresE2eTest, AComparisonRefusedIsAnErrorNeverAConflict) {
  const Files both = alike(3);
  const std::string refused = "f101.txt";
  const std::string top = top_target();
  proxy_->set_rule([&](const ProxiedRequest& r) {
    if (r.method == "GET" && r.target == top + refused) {
      return Fault{Fault::AnswerStatus, 0, 0, 403};
    }
    return Fault{};
  });

  const RunResult preview = run({"run", "--dry-run"});
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_NE(preview.out.find("  compare      " + refused + "\n"), std::string::npos) << preview.out;
  EXPECT_EQ(preview.out.find("  conflict "), std::string::npos) << preview.out;

  const RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  error        compare " + refused + ": GET \"" + refused +
                       "\": 403; both files are left as they are, and the next pass compares "
                       "them again\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(count_of(r.out, "  error "), 1u) << r.out;
  EXPECT_EQ(r.out.find("  conflict "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("conflict copies"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" conflicts 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(files_below(local_dir()), both);
  EXPECT_EQ(files_below(server_->data_path()), both);
  EXPECT_TRUE(load_conflicts(local_dir()).value.empty());

  // The next pass compares again, and agrees.
  proxy_->set_rule(nullptr);
  expect_up_to_date();
  EXPECT_EQ(load_journal(local_dir()).value.size(), both.size());
}

TEST_F(FailuresE2eTest, AServerThatStopsDuringAFirstPassMakesNoConflict) {
  Files both = alike(20);
  for (int i = 0; i < 3; ++i) {
    const std::string up = "new/up" + std::to_string(i) + ".txt";
    both[up] = "new here " + std::to_string(i);
    write_text(local(up), both[up]);
    const std::string down = "new/down" + std::to_string(i) + ".txt";
    both[down] = "new there " + std::to_string(i);
    server_->put_file(down, both[down]);
  }
  // The server stops while the pass compares, and nothing reaches it from then on.
  std::atomic<int> reads = 0;
  proxy_->set_rule([&](const ProxiedRequest& r) {
    if (r.method == "GET" && ++reads > 6) return Fault{Fault::CloseAtOnce};
    if (reads > 6) return Fault{Fault::CloseAtOnce};
    return Fault{};
  });
  const RunResult stopped = run();
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out.find("  conflict "), std::string::npos) << stopped.out;
  EXPECT_TRUE(copies_below(local_dir()).empty());
  EXPECT_TRUE(copies_below(server_->data_path()).empty());
  EXPECT_TRUE(load_conflicts(local_dir()).value.empty());

  // Back again: the next pass finishes the work, and nothing was a conflict.
  proxy_->set_rule(nullptr);
  const RunResult again = run();
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("  conflict "), std::string::npos) << again.out;
  expect_up_to_date();
  EXPECT_EQ(files_below(local_dir()), both);
  EXPECT_EQ(files_below(server_->data_path()), both);
  EXPECT_TRUE(load_conflicts(local_dir()).value.empty());
}

// A server that keeps to the letter: a condition on a file it no longer holds is refused
// (412), and a look at the file finds nothing.
TEST(StrictServerE2eTest, KeepRemoteOfACopyTheServerNoLongerHoldsIsDoneAndDoneAgain) {
  ScriptedServer strict;
  const std::string root = "/dav/files/e%40example.org/";
  CannedResponse missing;
  missing.status = 404;
  CannedResponse refused;
  refused.status = 412;
  strict.reply_to(root + "n.copy.txt", "0", missing);
  strict.reply_to_conditioned(root + "n.copy.txt", refused);
  strict.reply_to(root + "n.copy.txt", missing);
  CannedResponse failing;
  failing.status = 503;
  strict.reply_to(root, failing);

  TempDir home;
  const fs::path local_dir = home / "here";
  SyncConfig config;
  config.serverUrl = strict.url();
  config.email = "e@example.org";
  config.password = "p";
  config.localDir = local_dir.string();
  ASSERT_OK(save_config(default_config(home.path()), config));
  write_text(local_dir / "n.txt", "theirs");
  write_text(local_dir / "n.copy.txt", "mine");
  ASSERT_OK(save_journal(local_dir, {{"n.txt", journal_file("2-n", 6, 1)},
                                     {"n.copy.txt", journal_file("3-c", 4, 1)}}));
  ASSERT_OK(save_conflicts(local_dir, {Conflict{"n.txt", "n.copy.txt", 1}}));
  const RunOptions options = isolated_options(home.path());
  const std::vector<std::string> resolve = {"resolve", "--path", "n.txt", "--keep", "remote"};

  // The first attempt stops at the listing after the deletion; the record stays.
  const RunResult first = run_binary(resolve, options);
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_EQ(load_conflicts(local_dir).value.size(), 1u);
  EXPECT_FALSE(present(local_dir / "n.copy.txt"));

  // Again, with the server answering: the copy is gone on both sides, which is what was asked.
  // (The deletion the first attempt found done is no longer conditioned on anything.)
  strict.reply_to(root, dav_listing(root, {"n.txt=2-n"}));
  const RunResult again = run_binary(resolve, options);
  EXPECT_EQ(again.out, "✓ Resolved n.txt (kept remote)\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(load_conflicts(local_dir).value.empty());
  std::vector<std::string> deletions;
  for (const RecordedRequest& r : strict.requests()) {
    if (r.method == "DELETE") deletions.push_back(r.header("If-Match").value_or("-"));
  }
  EXPECT_EQ(deletions, (std::vector<std::string>{"\"3-c\"", "-"}));
}

}  // namespace
}  // namespace velto::test
