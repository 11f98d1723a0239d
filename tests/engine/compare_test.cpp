/*
 * Checks how local files are compared with their copies on a WebDAV test server, first one pair at
 * a time through same_content, then for a whole plan through drop_identical. The plan tests list
 * both sides directly, attach those facts to the plan, and only then compare through a proxy that
 * records, delays or breaks requests. Both sides must therefore be written before they are listed.
 * A compared conflict ends in one of three places: still in the plan when the contents differ, in
 * the identical journal, or in the failed list.
 */
#include "sync/engine/compare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/files.h"
#include "sync/engine/connect.h"
#include "sync/engine/listing.h"
#include "sync/local/scan.h"
#include "sync/transport/pool.h"
#include "sync/transport/webdav.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// The scan's view of a local file right now.
LocalEntry scanned(const fs::path& path) {
  // lstat describes a symbolic link itself instead of its target, so the link case below gets the
  // link's own size and time.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return LocalEntry{static_cast<std::uint64_t>(st.st_size),
                    to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), false};
}

using SameContentTest = DavSuite;

TEST_F(SameContentTest, ReadsBothSidesToTheEndAndStopsAtTheFirstDifference) {
  const std::string big(300 * 1024, 'x');  // more than one piece of the transfer
  struct Case {
    const char* name;
    std::string theirs, mine;
    bool same;
  };
  const Case cases[] = {
      {"equal", "hello", "hello", true},
      {"empty", "", "", true},
      {"equal and large", big, big, true},
      {"last byte differs", "hello", "hellO", false},
      {"first byte of a large file differs", "y" + big.substr(1), big, false},
      {"server's longer", "hello!", "hello", false},
      {"server's shorter", "hell", "hello", false},
  };
  TempDir dir;
  WebDavClient client = server_->client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same name on both sides, and the scan is taken after the write so
    // that its size and time match the file being read.
    server_->put_file("f.bin", c.theirs);
    write_text(dir / "f.bin", c.mine);
    Result<bool> same = same_content(client, "f.bin", dir / "f.bin", scanned(dir / "f.bin"));
    // A difference is a successful result holding false; an error here would mean that no
    // comparison was made.
    ASSERT_OK(same);
    EXPECT_EQ(*same, c.same);
  }
}

TEST_F(SameContentTest, NeverTakesAnUntrustworthyComparisonForEquality) {
  TempDir dir;
  WebDavClient client = server_->client();
  server_->put_file("f.txt", "hello");
  write_text(dir / "f.txt", "hello");
  const LocalEntry seen = scanned(dir / "f.txt");

  // The checks below test the Result itself without dereferencing it, so they demand an error, not
  // an answer of false. The contents are equal here, which leaves the time, one second off, as the
  // only mismatch.
  LocalEntry older = seen;
  older.mtime_ms -= 1000;  // the file changed after the scan
  EXPECT_FALSE(same_content(client, "f.txt", dir / "f.txt", older));

  fs::create_symlink(dir / "f.txt", dir / "link");
  EXPECT_FALSE(same_content(client, "f.txt", dir / "link", scanned(dir / "link")));

  EXPECT_FALSE(same_content(client, "missing.txt", dir / "f.txt", seen));  // 404
}

using DropIdenticalTest = DavSuite;

TEST_F(DropIdenticalTest, ComparesOnEveryConnectionAtOnceAndKeepsOnlyRealDifferences) {
  TempDir dir;
  // Growing a deque at its end keeps references to its elements valid, so a path stays usable even
  // where an operation merely refers to it.
  std::deque<std::string> names;
  std::vector<Op> plan;
  std::vector<Op> differ;
  for (int i = 0; i < 8; ++i) {
    const std::string& name = names.emplace_back("c" + std::to_string(i) + ".txt");
    // Odd files differ only in letter case, as in "content 1" and "CONTENT 1". Both are 9 bytes,
    // so only reading them can tell them apart.
    const bool same = i % 2 == 0;
    write_text(dir / name, "content " + std::to_string(i));
    server_->put_file(name, same ? "content " + std::to_string(i) : "CONTENT " + std::to_string(i));
    plan.push_back({name, OpKind::Conflict});
    if (!same) differ.push_back(plan.back());
  }
  // 5 bytes against 16, so the length alone settles this conflict. The upload added below is no
  // conflict and must pass through untouched.
  write_text(dir / "long.txt", "short");
  server_->put_file("long.txt", "longer than that");
  write_text(dir / "up.txt", "up");
  plan.insert(plan.begin() + 3, Op{"long.txt", OpKind::Conflict});
  plan.push_back({"up.txt", OpKind::Upload});
  // The vectors are compared in order, so this follows the plan: c1, long, c3, c5, c7, up.
  differ.insert(differ.begin() + 1, Op{"long.txt", OpKind::Conflict});
  differ.push_back({"up.txt", OpKind::Upload});

  // Listing through a direct client keeps these requests out of the proxy's record.
  WebDavClient direct = server_->client();
  Result<RemoteTree> server = list_remote_tree(direct);
  ASSERT_OK(server);
  const LocalTree local = list_local_tree(dir.path());
  plan = with_facts(std::move(plan), *server, local, {});
  // The expected operations get the same facts as the plan, since the equality check covers whole
  // operations.
  differ = with_facts(std::move(differ), *server, local, {});

  FaultProxy proxy(server_->port());
  SyncConfig config = server_->config_for(dir.path());
  config.serverUrl = proxy.url();
  for (const std::size_t connections : {1u, 4u}) {
    SCOPED_TRACE(connections);
    config.connections = connections;
    ClientPool pool = make_pool(config);
    // With several connections the first comparison is answered only once two more have
    // come, which only a client with several out at once sends.
    const std::size_t start = proxy.requests().size();
    // With one connection the flag starts out true and nothing is held, because the two further
    // requests could not come while the only connection waits. The flag is shared because the rule
    // captures by value and must still remember that it has held one request.
    auto held = std::make_shared<bool>(connections == 1);
    proxy.set_rule([held](const ProxiedRequest& r) {
      if (r.method != "GET" || *held) return Fault{};
      *held = true;
      return Fault{Fault::Forward, 0, r.index + 2};
    });
    // drop_identical edits the vector in place, so each pass needs a fresh copy of the full plan.
    std::vector<Op> left = plan;
    const Compared compared = drop_identical(left, pool, dir.path());
    const Journal& agreed = compared.identical;
    proxy.set_rule(nullptr);

    EXPECT_EQ(left, differ);
    EXPECT_TRUE(compared.failed.empty());
    // The even files: c0, c2, c4 and c6.
    ASSERT_EQ(agreed.size(), 4u);
    for (const auto& [path, entry] : agreed) {
      EXPECT_EQ(entry.etag, server->at(path).etag) << path;
      EXPECT_EQ(entry.size, static_cast<std::int64_t>(local.at(path).size)) << path;
      EXPECT_EQ(entry.localMtime, local.at(path).mtime_ms) << path;
    }
    // Only files of the same length are read, each once.
    std::vector<ProxiedRequest> gets;
    for (const ProxiedRequest& r : proxy.requests()) {
      // The proxy's record grows over both passes; start cuts off what came before this one.
      if (r.index > start && r.method == "GET") gets.push_back(r);
    }
    // c0 to c7. A GET for long.txt or up.txt, or a second read of a file, would raise the count.
    EXPECT_EQ(gets.size(), 8u);
    bool overlapped = false;
    for (const ProxiedRequest& a : gets) {
      for (const ProxiedRequest& b : gets) {
        // Two requests overlap when b arrives after a but before a is answered. Pairing a request
        // with itself never counts, since the first comparison is strict.
        overlapped = overlapped || (a.arrived < b.arrived && b.arrived < a.answered);
      }
    }
    // Checked both ways: a single connection must work strictly one after another, four must not.
    EXPECT_EQ(overlapped, connections > 1);
  }
}

TEST_F(DropIdenticalTest, AComparisonThatFailsTakesThePathOutOfThePlanAndAgreesOnNothing) {
  TempDir dir;
  // Two pairs of identical files whose reads fail, one pair that differs, one that is equal.
  for (const char* name : {"refused.txt", "cut.txt", "equal.txt"}) {
    write_text(dir / name, "same");
    server_->put_file(name, "same");
  }
  // Every file in this test is 4 bytes on both sides, so no pair can be settled by length and each
  // needs a GET.
  write_text(dir / "differs.txt", "mine");
  server_->put_file("differs.txt", "ours");
  std::vector<Op> plan;
  for (const char* name : {"cut.txt", "differs.txt", "equal.txt", "refused.txt"}) {
    plan.push_back({name, OpKind::Conflict});
  }
  WebDavClient direct = server_->client();
  Result<RemoteTree> server = list_remote_tree(direct);
  ASSERT_OK(server);
  const LocalTree local = list_local_tree(dir.path());
  plan = with_facts(std::move(plan), *server, local, {});
  // Copied before the comparison changes the plan; index 1 is differs.txt, with its facts already
  // attached.
  const std::vector<Op> differ = {plan[1]};

  FaultProxy proxy(server_->port());
  proxy.set_rule([](const ProxiedRequest& r) {
    if (r.method != "GET") return Fault{};
    // Two kinds of failure: an HTTP error answer, and a connection closed without any answer.
    if (r.target.ends_with("/refused.txt")) return Fault{Fault::AnswerStatus, 0, 0, 403};
    if (r.target.ends_with("/cut.txt")) return Fault{Fault::CloseAtOnce};
    return Fault{};
  });
  SyncConfig config = server_->config_for(dir.path());
  config.serverUrl = proxy.url();
  config.connections = 2;
  ClientPool pool = make_pool(config);
  const Compared compared = drop_identical(plan, pool, dir.path());

  // The failed paths must be gone from the plan as well as absent from the journal, so nothing
  // later acts on a pair whose contents are unknown.
  EXPECT_EQ(plan, differ);
  ASSERT_EQ(compared.identical.size(), 1u);
  EXPECT_TRUE(compared.identical.contains("equal.txt"));
  ASSERT_EQ(compared.failed.size(), 2u);
  // Failures are expected in plan order, although two connections may finish in either order.
  EXPECT_EQ(compared.failed[0].path, "cut.txt");
  EXPECT_FALSE(compared.failed[0].error.message.empty());
  EXPECT_EQ(compared.failed[1].path, "refused.txt");
  EXPECT_EQ(comparison_failure_text(compared.failed[1].error),
            "GET \"refused.txt\": 403; both files are left as they are, and the next pass "
            "compares them again");
}

}  // namespace
}  // namespace velto::test
