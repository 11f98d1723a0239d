// The binary with several connections, watched on the wire through a proxy that logs every
// request: requests overlap, yet each waits for what it needs; the server is listed once per
// folder and again only where the pass changed it; an upload cap is one cap for all
// connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/state/config.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/run_binary.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::Files;
using test::files_below;
using test::ProxiedRequest;
using test::RunResult;
using test::write_text;

// A logged request, by its path below the account (no trailing slash).
struct Sent {
  ProxiedRequest request;
  std::string path;
};

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool below(const std::string& path, const std::string& folder) {
  return path.starts_with(folder + "/");
}

class ConnectionsE2eTest : public test::BinarySuite {
 protected:
  void SetUp() override {
    BinarySuite::SetUp();
    if (HasFatalFailure()) return;
    route_through_proxy();
    top_ = server_->client().url("").substr(server_->server_url().size());
  }

  // A pass through the proxy that must end well; returns what it printed.
  std::string clean_run(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("  error "), std::string::npos) << r.out;
    return r.out;
  }

  // The requests the proxy got from the `since`-th on.
  std::vector<Sent> sent_since(std::size_t since) const {
    std::vector<Sent> sent;
    const std::vector<ProxiedRequest> all = proxy_->requests();
    for (std::size_t i = since; i < all.size(); ++i) {
      std::string path = all[i].target.substr(std::min(top_.size(), all[i].target.size()));
      if (path.ends_with('/')) path.pop_back();
      sent.push_back({all[i], path});
    }
    return sent;
  }

  // The folders listed one by one from the `since`-th request on, sorted ("" for the top).
  std::vector<std::string> listed_since(std::size_t since) const {
    std::vector<std::string> folders;
    for (const Sent& s : sent_since(since)) {
      if (s.request.method == "PROPFIND" && s.request.depth == "1") folders.push_back(s.path);
    }
    std::sort(folders.begin(), folders.end());
    return folders;
  }

  static bool overlapped(const std::vector<Sent>& sent) {
    for (const Sent& a : sent) {
      for (const Sent& b : sent) {
        if (a.request.arrived < b.request.arrived && b.request.arrived < a.request.answered) {
          return true;
        }
      }
    }
    return false;
  }

  void expect_in_agreement(const Files& want) {
    EXPECT_EQ(files_below(local_dir()), want);
    EXPECT_EQ(files_below(server_->data_path()), want);
  }

  std::string top_;  // the account's folder as the client sends it
};

TEST_F(ConnectionsE2eTest, RequestsOverlapYetEveryFolderIsMadeBeforeItsContentsAndDeletedAfter) {
  for (int i = 0; i < 3; ++i) write_text(local("old/x/" + std::to_string(i) + ".txt"), "x");
  write_text(local("old/y.txt"), "y");
  clean_run();
  // Deletions of a nested folder, uploads into nested new folders, independent uploads, and
  // downloads into a new local folder.
  fs::remove_all(local("old"));
  Files want;
  for (int i = 0; i < 3; ++i) want["new/a/b/" + std::to_string(i) + ".txt"] = "b";
  want["new/a/g.txt"] = "g";
  for (int i = 0; i < 6; ++i) want["m/h" + std::to_string(i) + ".txt"] = "h";
  for (const auto& [path, content] : want) write_text(local(path), content);
  for (int i = 0; i < 4; ++i) {
    want["there/t" + std::to_string(i) + ".txt"] = "t";
    server_->put_file("there/t" + std::to_string(i) + ".txt", "t");
  }

  // The first upload is held at the proxy until two more requests have come: only a client
  // with several requests out at once gets past it at once.
  const std::size_t start = proxy_->requests().size();
  auto held = std::make_shared<bool>(false);
  proxy_->set_rule([held](const ProxiedRequest& r) {
    if (r.method != "PUT" || *held) return Fault{};
    *held = true;
    return Fault{Fault::Forward, 0, r.index + 2};
  });
  const std::string out = clean_run({"--connections", "4"});
  proxy_->set_rule(nullptr);
  EXPECT_NE(out.find("↑10 ↓4 +dir(1/4) −local 0 −remote 6 conflicts 0"), std::string::npos) << out;

  const std::vector<Sent> sent = sent_since(start);
  EXPECT_TRUE(overlapped(sent));
  std::size_t old_listed = 0;
  for (const Sent& b : sent) {
    old_listed += b.request.method == "PROPFIND" && b.path == "old";
    for (const Sent& a : sent) {
      const auto follows = [&] {
        EXPECT_LT(a.request.answered, b.request.arrived)
            << b.request.method << " " << b.path << " before " << a.request.method << " " << a.path
            << " was answered";
      };
      if (a.request.method == "MKCOL" &&
          (b.request.method == "MKCOL" || b.request.method == "PUT") &&
          parent_of(b.path) == a.path) {
        follows();
      }
      // A folder's deletion comes after every deletion below it, and after the listing sent
      // before it that checks nothing unseen is there.
      if (b.request.method == "DELETE" &&
          ((a.request.method == "DELETE" && below(a.path, b.path)) ||
           (a.request.method == "PROPFIND" && a.path == b.path &&
            a.request.arrived < b.request.arrived))) {
        follows();
      }
    }
  }
  // Listed by the walk, and again just before its deletion.
  EXPECT_GE(old_listed, 2u);
  expect_in_agreement(want);
  expect_up_to_date();
}

TEST_F(ConnectionsE2eTest, OneConnectionNeverHasTwoRequestsOut) {
  for (int i = 0; i < 6; ++i) write_text(local("u/f" + std::to_string(i) + ".txt"), "f");
  for (int i = 0; i < 6; ++i) server_->put_file("d/g" + std::to_string(i) + ".txt", "g");
  const std::size_t start = proxy_->requests().size();
  clean_run({"--connections", "1"});
  const std::vector<Sent> sent = sent_since(start);
  EXPECT_GE(sent.size(), 15u);
  EXPECT_FALSE(overlapped(sent));
}

TEST_F(ConnectionsE2eTest, AnIdlePassListsEachFolderOnceAndABusyOneOnlyWhereTheServerChanged) {
  write_text(local("a/one.txt"), "1");
  write_text(local("a/b/two.txt"), "2");
  write_text(local("c/three.txt"), "3");
  clean_run();
  const std::vector<std::string> each_once = {"", "a", "a/b", "c"};

  std::size_t before = proxy_->requests().size();
  EXPECT_EQ(clean_run(), test::UP_TO_DATE);
  EXPECT_EQ(listed_since(before), each_once);
  // Each run asks for the whole tree first; this server refuses, as Apache does by default.
  const std::vector<Sent> idle = sent_since(before);
  ASSERT_FALSE(idle.empty());
  EXPECT_EQ(idle[0].request.depth, "infinity");
  EXPECT_EQ(idle.size(), each_once.size() + 1);

  // One upload: its folder, and nothing else, is listed again.
  write_text(local("c/four.txt"), "4");
  before = proxy_->requests().size();
  clean_run();
  EXPECT_EQ(listed_since(before), (std::vector<std::string>{"", "a", "a/b", "c", "c"}));

  // Downloads, a local folder made and a local deletion leave the server as it was listed.
  server_->put_file("a/b/five.txt", "5");
  server_->put_file("e/six.txt", "6");
  fs::remove(local("a/one.txt"));
  before = proxy_->requests().size();
  const std::string fetched = clean_run();
  EXPECT_NE(fetched.find("  download     e/six.txt\n"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("  deleteRemote a/one.txt\n"), std::string::npos) << fetched;
  // The deletion on the server is the one change there: only "a" is listed again.
  EXPECT_EQ(listed_since(before), (std::vector<std::string>{"", "a", "a", "a/b", "c", "e"}));

  server_->remove_path("c/three.txt");
  server_->make_folder("g");
  before = proxy_->requests().size();
  const std::string local_only = clean_run();
  EXPECT_NE(local_only.find("  deleteLocal  c/three.txt\n"), std::string::npos) << local_only;
  EXPECT_NE(local_only.find("  mkdirLocal   g\n"), std::string::npos) << local_only;
  EXPECT_EQ(listed_since(before), (std::vector<std::string>{"", "a", "a/b", "c", "e", "g"}));

  // A folder made on the server: its parent and itself are listed again.
  write_text(local("a/b/h/seven.txt"), "7");
  before = proxy_->requests().size();
  clean_run();
  EXPECT_EQ(listed_since(before),
            (std::vector<std::string>{"", "a", "a/b", "a/b", "a/b/h", "c", "e", "g"}));
  expect_in_agreement({{"a/b/two.txt", "2"},
                       {"c/four.txt", "4"},
                       {"a/b/five.txt", "5"},
                       {"e/six.txt", "6"},
                       {"a/b/h/seven.txt", "7"}});
  expect_up_to_date();
}

TEST_F(ConnectionsE2eTest, AnUploadCapHoldsForAllConnectionsTogether) {
  constexpr std::size_t FILE_BYTES = 128 * 1024;
  for (int i = 0; i < 4; ++i) {
    write_text(local("f" + std::to_string(i) + ".bin"), std::string(FILE_BYTES, 'x'));
  }
  // The first upload is answered only once all four are at the proxy: they are out at once.
  const std::size_t start = proxy_->requests().size();
  auto held = std::make_shared<bool>(false);
  proxy_->set_rule([held](const ProxiedRequest& r) {
    if (r.method != "PUT" || *held) return Fault{};
    *held = true;
    return Fault{Fault::Forward, 0, r.index + 3};
  });
  const auto began = std::chrono::steady_clock::now();
  const std::string out = clean_run({"--connections", "4", "--up-limit", "128"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_NE(out.find("↑4 ↓0"), std::string::npos) << out;
  std::vector<Sent> puts;
  for (const Sent& s : sent_since(start)) {
    if (s.request.method == "PUT") puts.push_back(s);
  }
  ASSERT_EQ(puts.size(), 4u);
  for (const Sent& s : puts) EXPECT_LT(s.request.arrived, puts[0].request.answered) << s.path;
  // 512 KiB at 128 KiB/s from an empty bucket take four seconds however many connections
  // carry them; four caps of their own would take one. Only a lower bound: a slow machine
  // can only take longer.
  EXPECT_GE(seconds, 3.5);
}

}  // namespace
}  // namespace velto
