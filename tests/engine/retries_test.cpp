// Passes through a network that loses answers, stalls and goes away: each request meets its
// fault, is sent again, and the pass ends as if nothing had happened (the right tree, nothing
// twice, no conflict); a server that stops answering stops the pass, which saves what it did.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/core/text.h"
#include "sync/engine/connect.h"
#include "sync/engine/pass.h"
#include "sync/state/activity.h"
#include "sync/state/conflicts.h"
#include "sync/state/journal.h"
#include "sync/state/partials.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/fault_proxy.h"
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
using test::TempDir;
using test::write_text;

// `fault` for the first request of `method` whose target ends with `tail`; the rest pass.
test::FaultRule first_of(std::string method, std::string tail, Fault fault) {
  auto done = std::make_shared<bool>(false);
  return [=](const ProxiedRequest& r) {
    if (*done || r.method != method || !r.target.ends_with(tail)) return Fault{};
    *done = true;
    return fault;
  };
}

Fault reset_after(std::size_t bytes) { return Fault{Fault::Reset, bytes}; }
Fault busy(std::string retry_after) {
  Fault f{Fault::AnswerStatus, 0, 0, 503};
  f.retry_after = std::move(retry_after);
  return f;
}

struct PassResult {
  Result<SyncSummary> summary;
  std::vector<std::string> lines;  // "kind path" for each operation and error
};

class RetriesTest : public test::DavSuite {
 protected:
  void SetUp() override {
    DavSuite::SetUp();
    if (HasFatalFailure()) return;
    proxy_.emplace(server_->port());
    config_ = server_->config_for(local_dir());
    config_.serverUrl = proxy_->url();
  }

  fs::path local_dir() const { return tmp_ / "local"; }
  fs::path local(std::string_view rel) const { return local_dir() / rel; }

  PassResult pass() {
    PassResult out{fail("not run"), {}};
    Reporter reporter;
    reporter.on_op = [&](const std::string& kind, const std::string& path) {
      out.lines.push_back(kind + " " + path);
    };
    out.summary = sync_once(config_, reporter);
    return out;
  }
  // A pass through a healthy network that must finish without an error or a resend.
  PassResult clean_pass() {
    proxy_->set_rule(nullptr);
    PassResult r = pass();
    EXPECT_TRUE(r.summary) << r.summary.error().message;
    if (r.summary) {
      EXPECT_EQ(r.summary->errors, 0u) << ::testing::PrintToString(r.lines);
      EXPECT_EQ(r.summary->retries, 0u);
    }
    return r;
  }
  // Both trees hold `want`, no conflict was recorded, and the next pass finds nothing to do.
  void expect_settled(const Files& want) {
    EXPECT_EQ(files_below(local_dir()), want);
    EXPECT_EQ(files_below(server_->data_path()), want);
    EXPECT_TRUE(load_conflicts(local_dir()).value.empty());
    const PassResult again = clean_pass();
    EXPECT_TRUE(again.lines.empty()) << ::testing::PrintToString(again.lines);
  }
  // The requests from the `since`-th on whose target ends with `tail`.
  std::vector<ProxiedRequest> requests_for(std::string_view tail, std::size_t since) const {
    std::vector<ProxiedRequest> out;
    const std::vector<ProxiedRequest> all = proxy_->requests();
    for (std::size_t i = since; i < all.size(); ++i) {
      if (all[i].target.ends_with(tail)) out.push_back(all[i]);
    }
    return out;
  }

  TempDir tmp_;
  std::optional<test::FaultProxy> proxy_;
  SyncConfig config_;
};

TEST_F(RetriesTest, AFaultOnOneRequestOfEachKindIsSentAgainAndLeavesTheRightTree) {
  std::string big;
  for (int i = 0; big.size() < 3 * RESUME_MIN; ++i) big += std::to_string(i) + ",";
  struct Case {
    const char* name;
    // Makes the agreed start, then the change the pass carries; returns the trees wanted.
    std::function<Files()> prepare;
    std::string method;
    std::string tail;  // of the faulted request's target
    Fault fault;
    // The request sent again carries this header line ("" for none to look for).
    std::string resent_with = "";
  };
  const auto agreed = [&](const Files& files) {
    for (const auto& [path, content] : files) {
      server_->put_settled_file(path, content);
    }
    clean_pass();
  };
  const Case cases[] = {
      {"a PUT of a new file whose answer is lost",
       [&] {
         write_text(local("new.txt"), "new here");
         return Files{{"new.txt", "new here"}};
       },
       "PUT", "/new.txt", reset_after(20), "If-None-Match: *"},
      {"a PUT over a file with a strong tag whose answer is lost",
       [&] {
         agreed({{"doc.txt", "version one"}});
         write_text(local("doc.txt"), "version two, longer");
         return Files{{"doc.txt", "version two, longer"}};
       },
       "PUT", "/doc.txt", reset_after(20), "If-Match: \""},
      {"a PUT without a condition whose answer is lost",
       [&] {
         write_text(local("weak.txt"), "first");
         clean_pass();  // uploaded this second: the listing's tag is weak, no condition
         write_text(local("weak.txt"), "second, longer");
         return Files{{"weak.txt", "second, longer"}};
       },
       "PUT", "/weak.txt", reset_after(20)},
      {"a PUT answered 503 with Retry-After",
       [&] {
         write_text(local("busy.txt"), "busy");
         return Files{{"busy.txt", "busy"}};
       },
       "PUT", "/busy.txt", busy("0"), "If-None-Match: *"},
      {"a DELETE whose answer is lost",
       [&] {
         agreed({{"gone.txt", "gone"}, {"kept.txt", "kept"}});
         fs::remove(local("gone.txt"));
         return Files{{"kept.txt", "kept"}};
       },
       "DELETE", "/gone.txt", reset_after(20), "If-Match: \""},
      {"a MOVE of a file whose answer is lost",
       [&] {
         agreed({{"old.txt", "moving"}});
         fs::rename(local("old.txt"), local("new name.txt"));
         return Files{{"new name.txt", "moving"}};
       },
       "MOVE", "/old.txt", reset_after(20), "If-Match: \""},
      {"a MOVE of a folder whose answer is lost",
       [&] {
         agreed({{"box/a.txt", "a"}, {"box/b.txt", "b"}});
         fs::rename(local("box"), local("crate"));
         return Files{{"crate/a.txt", "a"}, {"crate/b.txt", "b"}};
       },
       "MOVE", "/box/", reset_after(20)},
      {"a MKCOL whose answer is lost",
       [&] {
         write_text(local("made/in.txt"), "in");
         return Files{{"made/in.txt", "in"}};
       },
       "MKCOL", "/made/", reset_after(20)},
      {"a listing cut half way",
       [&] {
         agreed({{"a/x.txt", "x"}, {"b/y.txt", "y"}});
         server_->put_file("b/z.txt", "z");
         return Files{{"a/x.txt", "x"}, {"b/y.txt", "y"}, {"b/z.txt", "z"}};
       },
       "PROPFIND", "/b", reset_after(400)},
      {"a download cut half way",
       [&] {
         server_->put_file("there.bin", std::string(200'000, 't'));
         return Files{{"there.bin", std::string(200'000, 't')}};
       },
       "GET", "/there.bin", reset_after(100'000)},
      {"a large download cut half way goes on from what it has",
       [&] {
         server_->put_settled_file("big.bin", big);
         return Files{{"big.bin", big}};
       },
       "GET", "/big.bin", reset_after(big.size() / 2), "Range: bytes="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->set_rule(nullptr);
    server_->clear();
    fs::remove_all(local_dir());
    fs::create_directories(local_dir());
    const Files want = c.prepare();
    const std::size_t before = proxy_->requests().size();
    proxy_->set_rule(first_of(c.method, c.tail, c.fault));
    const PassResult r = pass();
    ASSERT_TRUE(r.summary) << r.summary.error().message;
    EXPECT_EQ(r.summary->errors, 0u) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(r.summary->retries, 1u);
    EXPECT_EQ(r.summary->conflicts, 0u);
    std::vector<ProxiedRequest> sent;
    for (const ProxiedRequest& request : requests_for(c.tail, before)) {
      if (request.method == c.method) sent.push_back(request);
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].fault, Fault::Forward);
    if (!c.resent_with.empty()) {
      EXPECT_NE(sent[1].head.find("\r\n" + c.resent_with), std::string::npos) << sent[1].head;
    }
    expect_settled(want);
  }
}

TEST_F(RetriesTest, AConnectionThatStopsMovingIsDroppedAndTheFileArrivesInTheSamePass) {
  config_.stallTimeoutMs = 1000;
  const std::string content(300'000, 's');
  server_->put_file("slow.bin", content);
  server_->put_file("quick.txt", "quick");
  proxy_->set_rule(first_of("GET", "/slow.bin", Fault{Fault::StallAnswer, 50'000}));
  const PassResult r = pass();
  ASSERT_TRUE(r.summary) << r.summary.error().message;
  EXPECT_EQ(r.summary->errors, 0u) << ::testing::PrintToString(r.lines);
  EXPECT_EQ(r.summary->downloads, 2u);
  EXPECT_EQ(r.summary->retries, 1u);
  EXPECT_EQ(proxy_->count(Fault::StallAnswer), 1u);
  expect_settled({{"slow.bin", content}, {"quick.txt", "quick"}});
}

TEST_F(RetriesTest, AServerThatStopsMidPassStopsItAndTheNextPassFinishesTheWork) {
  constexpr int FILES = 24;
  Files want;
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    want[name] = "file " + std::to_string(i);
    write_text(local(name), want[name]);
  }
  write_text(local("first.txt"), "first");
  clean_pass();
  want["first.txt"] = "first";
  const std::size_t logged = load_activity(local_dir()).value.size();
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    want[name] += ", edited";
    write_text(local(name), want[name]);
  }
  // The server goes at the eighth upload: that one is lost, and so is every later request.
  stop_at_put(*proxy_, 8);
  const PassResult cut = pass();
  ASSERT_TRUE(cut.summary) << cut.summary.error().message;
  ASSERT_TRUE(cut.summary->stopped);
  EXPECT_TRUE(cut.summary->unreachable);
  EXPECT_TRUE(cut.summary->stopped->starts_with("the server stopped answering: "))
      << *cut.summary->stopped;
  EXPECT_TRUE(cut.summary->stopped->ends_with("; nothing more was sent, the next pass goes on"))
      << *cut.summary->stopped;
  EXPECT_EQ(cut.summary->uploads, 7u);  // those the server did before it went
  // What the pass did was saved: the log keeps what it held and adds the pass's uploads, and
  // their agreements wait in the pending file for the next pass to settle.
  const std::vector<ActivityEntry> log = load_activity(local_dir()).value;
  EXPECT_EQ(log.size(), logged + cut.summary->uploads + cut.summary->errors);
  EXPECT_TRUE(fs::exists(local(".velto-sync/journal.pending")));

  proxy_->refuse(false);
  proxy_->set_rule(nullptr);
  const PassResult next = clean_pass();
  ASSERT_TRUE(next.summary);
  EXPECT_EQ(next.summary->uploads, static_cast<std::uint32_t>(FILES) - cut.summary->uploads);
  EXPECT_EQ(next.summary->conflicts, 0u);
  expect_settled(want);
}

class WholeTreeRetriesTest : public RetriesTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::DavServer(test::Scheme::Http, test::DepthInfinity::On);
  }
};

TEST_F(WholeTreeRetriesTest, AFaultOnTheWholeTreeListingIsSentAgainAndNeverTakenForARefusal) {
  write_text(local("a/x.txt"), "x");
  clean_pass();
  const auto infinity = [](const ProxiedRequest& r) {
    return r.method == "PROPFIND" && r.depth == "infinity";
  };
  const std::vector<Fault> faults = {busy("0"), reset_after(300), Fault{Fault::CloseAtOnce}};
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.kind);
    server_->put_file("a/n" + std::to_string(fault.kind) + ".txt", "n");
    auto done = std::make_shared<bool>(false);
    proxy_->set_rule([=](const ProxiedRequest& r) {
      if (*done || !infinity(r)) return Fault{};
      *done = true;
      return fault;
    });
    const std::size_t before = proxy_->requests().size();
    const PassResult r = pass();
    ASSERT_TRUE(r.summary) << r.summary.error().message;
    EXPECT_EQ(r.summary->errors, 0u);
    EXPECT_EQ(r.summary->downloads, 1u);
    EXPECT_GE(r.summary->retries, 1u);
    // Asked again as a whole tree, and never folder by folder.
    std::size_t whole = 0;
    for (const ProxiedRequest& request : requests_for("", before)) {
      EXPECT_NE(request.depth, "1") << request.target;
      whole += infinity(request);
    }
    EXPECT_GE(whole, 2u);
  }
  // The next pass still asks for the whole tree.
  const std::size_t before = proxy_->requests().size();
  clean_pass();
  const std::vector<ProxiedRequest> next = requests_for("", before);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front().depth, "infinity");
}

}  // namespace
}  // namespace velto
