// Passes that meet a failing server or a failing local disk: each fault is reported, the
// rest of the pass still runs, nothing already there is lost or cut short, and the next pass
// against a healthy server finishes the work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sync/core/text.h"
#include "sync/engine/connect.h"
#include "sync/engine/listing.h"
#include "sync/engine/pass.h"
#include "sync/engine/resolve.h"
#include "sync/local/scan.h"
#include "sync/state/conflicts.h"
#include "sync/state/journal.h"
#include "sync/state/partials.h"
#include "sync/state/pending.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"
#include "tests/support/without_override.h"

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

// Fault `fault` for the `nth` request of `method` whose target holds `part`; others pass.
test::FaultRule fault_at(std::string method, std::string part, int nth, Fault fault) {
  auto seen = std::make_shared<int>(0);
  return [=](const ProxiedRequest& r) {
    if (r.method != method || r.target.find(part) == std::string::npos) return Fault{};
    return ++*seen == nth ? fault : Fault{};
  };
}

// As fault_at, and the same fault for every copy of that request sent again (the same method
// and target): a fault that lasts, which no resend gets past.
test::FaultRule lasting_fault_at(std::string method, std::string part, int nth, Fault fault) {
  auto seen = std::make_shared<int>(0);
  auto target = std::make_shared<std::string>();
  return [=](const ProxiedRequest& r) {
    if (r.method != method) return Fault{};
    if (!target->empty()) return r.target == *target ? fault : Fault{};
    if (r.target.find(part) == std::string::npos || ++*seen != nth) return Fault{};
    *target = r.target;
    return fault;
  };
}

struct PassResult {
  Result<SyncSummary> summary;
  std::vector<std::string> lines;  // "kind path" for each operation and error

  std::size_t count(const std::string& kind) const {
    std::size_t n = 0;
    for (const std::string& line : lines) n += line.starts_with(kind + " ") ? 1 : 0;
    return n;
  }
};

class FaultsTest : public test::DavSuite {
 protected:
  void SetUp() override {
    DavSuite::SetUp();
    if (HasFatalFailure()) return;
    proxy_.emplace(server_->port());
    config_ = server_->config_for(local_dir());
    config_.serverUrl = proxy_->url();
  }
  void TearDown() override { set_request_timeout_for_testing(std::nullopt); }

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
  // A pass through a healthy server that must finish without an error.
  PassResult clean_pass() {
    proxy_->set_rule(nullptr);
    PassResult r = pass();
    EXPECT_TRUE(r.summary) << r.summary.error().message;
    if (r.summary) {
      EXPECT_EQ(r.summary->errors, 0u) << ::testing::PrintToString(r.lines);
    }
    return r;
  }
  void expect_in_agreement(const Files& want) {
    EXPECT_EQ(files_below(local_dir()), want);
    EXPECT_EQ(files_below(server_->data_path()), want);
    const PassResult again = clean_pass();
    EXPECT_TRUE(again.lines.empty()) << ::testing::PrintToString(again.lines);
  }

  TempDir tmp_;
  std::optional<test::FaultProxy> proxy_;
  SyncConfig config_;
};

// --- What a pass asks of the server -----------------------------------------------------

TEST_F(FaultsTest, AnIdlePassListsEachServerFolderOnceAndABusyPassOnlyWhereItWorked) {
  write_text(local("a/one.txt"), "1");
  write_text(local("a/b/two.txt"), "2");
  write_text(local("c/three.txt"), "3");
  clean_pass();
  // The listed folders of the requests from the `since`-th on, sorted.
  const auto listed_since = [&](std::size_t since) {
    std::vector<std::string> targets;
    const std::vector<ProxiedRequest> requests = proxy_->requests();
    for (std::size_t i = since; i < requests.size(); ++i) {
      if (requests[i].method == "PROPFIND") targets.push_back(requests[i].target);
    }
    std::sort(targets.begin(), targets.end());
    return targets;
  };
  // The account root's path, as the client sends it.
  const std::string top = server_->client().url("").substr(server_->server_url().size());
  const std::size_t before_idle = proxy_->requests().size();
  const PassResult idle = clean_pass();
  EXPECT_TRUE(idle.lines.empty()) << ::testing::PrintToString(idle.lines);
  EXPECT_EQ(listed_since(before_idle),
            (std::vector<std::string>{top, top + "a", top + "a/b", top + "c"}));

  write_text(local("c/four.txt"), "4");
  const std::size_t before_busy = proxy_->requests().size();
  EXPECT_EQ(clean_pass().count("upload"), 1u);
  // The first look, then again only the folder that the upload went into.
  EXPECT_EQ(listed_since(before_busy),
            (std::vector<std::string>{top, top + "a", top + "a/b", top + "c", top + "c"}));

  // A download and a local folder change nothing on the server: nothing is listed again.
  server_->put_file("a/b/five.txt", "5");
  server_->put_file("e/six.txt", "6");
  const std::size_t before_fetch = proxy_->requests().size();
  const PassResult fetched = clean_pass();
  EXPECT_EQ(fetched.lines, (std::vector<std::string>{"mkdirLocal e", "download e/six.txt",
                                                     "download a/b/five.txt"}));
  EXPECT_EQ(listed_since(before_fetch),
            (std::vector<std::string>{top, top + "a", top + "a/b", top + "c", top + "e"}));
  expect_in_agreement({{"a/one.txt", "1"},
                       {"a/b/two.txt", "2"},
                       {"c/three.txt", "3"},
                       {"c/four.txt", "4"},
                       {"a/b/five.txt", "5"},
                       {"e/six.txt", "6"}});
}

// --- Server faults -----------------------------------------------------------------------

TEST_F(FaultsTest, ARefusedConnectionFailsThePassAndTouchesNothing) {
  write_text(local("mine.txt"), "mine");
  const std::string real = config_.serverUrl;
  config_.serverUrl = "http://127.0.0.1:" + std::to_string(test::free_port());
  const PassResult r = pass();
  ASSERT_FALSE(r.summary);
  EXPECT_NE(r.summary.error().message.find("onnect"), std::string::npos)
      << r.summary.error().message;
  EXPECT_EQ(files_below(local_dir()), (Files{{"mine.txt", "mine"}}));
  EXPECT_FALSE(fs::exists(local(".velto-sync/journal.json")));
  config_.serverUrl = real;
  clean_pass();
  expect_in_agreement({{"mine.txt", "mine"}});
}

TEST_F(FaultsTest, EachServerFaultCostsAtMostItsOwnOperationAndTheNextPassFinishes) {
  struct Case {
    const char* name;
    test::FaultRule rule;
    bool pass_fails;         // a listing fault ends the pass; an operation fault does not
    const char* error_path;  // the operation that must report the fault
  };
  const std::string big_a(300'000, 'a');
  const std::string big_b(300'000, 'b');
  // Each fault lasts: a transient one is sent again (retries_test.cpp) and meets it again.
  const Case cases[] = {
      {"listing cut short", lasting_fault_at("PROPFIND", "/", 2, {Fault::CutResponse, 120}), true,
       ""},
      {"listing stalls", lasting_fault_at("PROPFIND", "/", 2, {Fault::Stall}), true, ""},
      {"upload cut short", lasting_fault_at("PUT", "up2", 1, {Fault::CutRequest, 5000}), false,
       "up2.txt"},
      {"500 on one upload", fault_at("PUT", "up3", 1, {Fault::Answer500}), false, "up3.txt"},
      {"download cut short", lasting_fault_at("GET", "there.bin", 1, {Fault::CutResponse, 4000}),
       false, "there.bin"},
      {"download closed at once", lasting_fault_at("GET", "d2", 1, {Fault::CloseAtOnce}), false,
       "down/d2.bin"},
      {"upload stalls", lasting_fault_at("PUT", "up1", 1, {Fault::Stall}), false, "up1.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear();
    fs::remove_all(local_dir());
    // Agreed: two files and a folder.
    write_text(local("base/one.txt"), "one");
    write_text(local("here.txt"), "v1");
    write_text(local("there.bin"), big_a);
    clean_pass();
    // New on each side, and one edit on each side.
    Files want = {{"base/one.txt", "one"}, {"here.txt", "v2, edited here"}, {"there.bin", big_b}};
    for (int i = 1; i <= 4; ++i) {
      const std::string name = "up" + std::to_string(i) + ".txt";
      want[name] = std::string(100'000, static_cast<char>('0' + i));
      write_text(local(name), want[name]);
    }
    for (int i = 1; i <= 3; ++i) {
      const std::string name = "down/d" + std::to_string(i) + ".bin";
      want[name] = std::string(200'000, static_cast<char>('A' + i));
      server_->put_file(name, want[name]);
    }
    write_text(local("here.txt"), want["here.txt"]);
    server_->put_file("there.bin", big_b);
    const Files local_before = files_below(local_dir());

    set_request_timeout_for_testing(std::chrono::milliseconds(1500));
    proxy_->set_rule(c.rule);
    const PassResult r = pass();
    set_request_timeout_for_testing(std::nullopt);
    if (c.pass_fails) {
      EXPECT_FALSE(r.summary);
      EXPECT_TRUE(r.lines.empty()) << ::testing::PrintToString(r.lines);
    } else {
      ASSERT_TRUE(r.summary) << r.summary.error().message;
      EXPECT_EQ(r.summary->errors, 1u);
      ASSERT_EQ(r.count("error"), 1u) << ::testing::PrintToString(r.lines);
      for (const std::string& line : r.lines) {
        if (line.starts_with("error ")) {
          EXPECT_NE(line.find(c.error_path), std::string::npos) << line;
        }
      }
      // Every other transfer ran: 5 uploads and 4 downloads were planned.
      EXPECT_EQ(r.summary->uploads + r.summary->downloads, 8u);
    }
    // Nothing local is lost or cut short: each file holds what it held or what it should.
    for (const auto& [path, content] : files_below(local_dir())) {
      const auto before = local_before.find(path);
      const bool old = before != local_before.end() && before->second == content;
      EXPECT_TRUE(old || want[path] == content) << path;
    }
    for (const auto& [path, content] : local_before) {
      EXPECT_TRUE(fs::exists(local(path))) << path;
    }
    clean_pass();
    expect_in_agreement(want);
  }
}

TEST_F(FaultsTest, ADownloadCutOffIsGoneOnWithOnlyWhileTheServerHoldsTheSameVersion) {
  // Bytes that tell their place, so that a piece joined at the wrong offset shows.
  std::string first_version;
  for (int i = 0; first_version.size() < 3 * RESUME_MIN; ++i) {
    first_version += std::to_string(i) + ",";
  }
  const std::string second_version(2 * RESUME_MIN + 7, 'z');
  struct Case {
    const char* name;
    std::function<void()> between;  // what changes on the server between the two passes
    bool changed_at_the_get;        // the file changes after the listing, before the GET
    bool range_asked;
    std::optional<std::string> expect;  // what the local file holds in the end
  };
  const Case cases[] = {
      {"the same version", [] {}, false, true, first_version},
      {"another version", [&] { server_->put_settled_file("big.bin", second_version); }, false,
       false, second_version},
      {"another version after the listing (200 to If-Range)", [] {}, true, true, second_version},
      {"deleted: no longer planned", [&] { server_->remove_path("big.bin"); }, false, false,
       std::nullopt},
  };
  config_.connections = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear();
    fs::remove_all(local_dir());
    server_->put_settled_file("big.bin", first_version);
    server_->put_file("small.txt", "small");
    // Cut at half, and then closed at once each time it is asked again: the half is kept.
    auto cuts = std::make_shared<int>(0);
    proxy_->set_rule([=](const ProxiedRequest& r) {
      if (r.method != "GET" || !r.target.ends_with("big.bin")) return Fault{};
      return ++*cuts == 1 ? Fault{Fault::CutResponse, first_version.size() / 2}
                          : Fault{Fault::CloseAtOnce};
    });
    const PassResult cut = pass();
    ASSERT_TRUE(cut.summary) << cut.summary.error().message;
    EXPECT_EQ(cut.count("error"), 1u) << ::testing::PrintToString(cut.lines);
    EXPECT_FALSE(fs::exists(local("big.bin")));
    const PartialPlace place = partial_place(local_dir(), "big.bin");
    ASSERT_TRUE(fs::exists(place.record));
    const std::uint64_t held = fs::file_size(place.body);
    EXPECT_GT(held, first_version.size() / 2 - 1000);
    EXPECT_EQ(read_text(place.body), first_version.substr(0, held));

    c.between();
    const std::size_t before = proxy_->requests().size();
    proxy_->set_rule([&](const ProxiedRequest& r) {
      if (c.changed_at_the_get && r.method == "GET") {
        server_->put_settled_file("big.bin", second_version);
      }
      return Fault{};
    });
    const PassResult again = pass();
    ASSERT_TRUE(again.summary) << again.summary.error().message;
    EXPECT_EQ(again.summary->errors, 0u) << ::testing::PrintToString(again.lines);
    std::vector<std::string> gets;
    const std::vector<ProxiedRequest> requests = proxy_->requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].method == "GET") gets.push_back(requests[i].head);
    }
    ASSERT_EQ(gets.size(), c.expect ? 1u : 0u);
    if (c.expect) {
      const std::string range = "\r\nRange: bytes=" + std::to_string(held) + "-\r\n";
      EXPECT_EQ(gets[0].find(range) != std::string::npos, c.range_asked) << gets[0];
      EXPECT_EQ(gets[0].find("\r\nIf-Range: \"") != std::string::npos, c.range_asked) << gets[0];
      EXPECT_EQ(read_text(local("big.bin")), *c.expect);
    } else {
      EXPECT_FALSE(fs::exists(local("big.bin")));
    }
    // Nothing is kept once the download is in place, or no longer planned.
    EXPECT_TRUE(fs::is_empty(partials_dir(local_dir())));
  }
}

// --- Local faults ------------------------------------------------------------------------

TEST_F(FaultsTest, AFileThatCannotBeReadIsReportedAndSentOnceItCanBe) {
  write_text(local("open.txt"), "open");
  write_text(local("locked.txt"), "locked");
  ASSERT_EQ(::chmod(local("locked.txt").c_str(), 0), 0);
  {
    test::WithoutOverride guard;
    ASSERT_TRUE(guard.active());
    const PassResult r = pass();
    ASSERT_TRUE(r.summary) << r.summary.error().message;
    EXPECT_EQ(r.summary->uploads, 1u);
    ASSERT_EQ(r.count("error"), 1u) << ::testing::PrintToString(r.lines);
    // With several connections the error comes once the upload has failed, after its own
    // line but not necessarily right after it.
    const auto at = [&](const std::string& line) {
      return std::find(r.lines.begin(), r.lines.end(), line) - r.lines.begin();
    };
    const std::string error = "error upload locked.txt: PUT \"locked.txt\": cannot open " +
                              quoted(local("locked.txt").string()) + ": Permission denied";
    EXPECT_LT(at("upload locked.txt"), at(error)) << ::testing::PrintToString(r.lines);
    EXPECT_LT(at(error), static_cast<long>(r.lines.size())) << ::testing::PrintToString(r.lines);
  }
  ASSERT_EQ(::chmod(local("locked.txt").c_str(), 0644), 0);
  clean_pass();
  expect_in_agreement({{"open.txt", "open"}, {"locked.txt", "locked"}});
}

TEST_F(FaultsTest, AFolderThatCannotBeWrittenKeepsItsFilesAndTakesTheNewOnesLater) {
  write_text(local("box/kept.txt"), "kept");
  clean_pass();
  server_->put_file("box/new.txt", "new");
  server_->put_file("box/kept.txt", "kept, edited there");
  ASSERT_EQ(::chmod(local("box").c_str(), 0555), 0);
  {
    test::WithoutOverride guard;
    ASSERT_TRUE(guard.active());
    const PassResult r = pass();
    ASSERT_TRUE(r.summary) << r.summary.error().message;
    EXPECT_EQ(r.summary->errors, 2u) << ::testing::PrintToString(r.lines);
  }
  EXPECT_EQ(read_text(local("box/kept.txt")), "kept");
  ASSERT_EQ(::chmod(local("box").c_str(), 0755), 0);
  clean_pass();
  expect_in_agreement({{"box/kept.txt", "kept, edited there"}, {"box/new.txt", "new"}});
}

// The scan cannot see into a locked folder; what it cannot see must not read as deleted.
TEST_F(FaultsTest, AFolderThatCannotBeListedIsNeitherDeletedOnTheServerNorFilled) {
  write_text(local("private/a.txt"), "a");
  write_text(local("private/deep/b.txt"), "b");
  write_text(local("open.txt"), "open");
  clean_pass();
  const Journal agreed = load_journal(local_dir()).value;
  server_->put_file("private/c.txt", "new there");
  write_text(local("open2.txt"), "also open");
  ASSERT_EQ(::chmod(local("private").c_str(), 0), 0);
  {
    test::WithoutOverride guard;
    ASSERT_TRUE(guard.active());
    const PassResult r = pass();
    ASSERT_TRUE(r.summary) << r.summary.error().message;
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"error cannot list " + quoted(local("private").string()) +
                                            ": Permission denied; nothing below it is synchronised",
                                        "upload open2.txt"}));
    EXPECT_EQ(r.summary->errors, 1u);
    // The second pass, still locked, changes nothing either.
    EXPECT_EQ(pass().lines.size(), 1u);
  }
  for (const char* path : {"private/a.txt", "private/deep/b.txt", "private/deep"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(fs::exists(server_->data_path(path)));
    const Journal now = load_journal(local_dir()).value;
    ASSERT_TRUE(now.contains(path));
    EXPECT_EQ(now.at(path), agreed.at(path));
  }
  ASSERT_EQ(::chmod(local("private").c_str(), 0755), 0);
  clean_pass();
  expect_in_agreement({{"private/a.txt", "a"},
                       {"private/deep/b.txt", "b"},
                       {"private/c.txt", "new there"},
                       {"open.txt", "open"},
                       {"open2.txt", "also open"}});
}

// A small file system of its own, so that a download can run out of room.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : where_(where) {
    fs::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (!mounted_) {
      // Without mounting, a file size limit makes writes fail the same way.
      ::getrlimit(RLIMIT_FSIZE, &saved_);
      const rlimit small{512 * 1024, saved_.rlim_max};
      ::signal(SIGXFSZ, SIG_IGN);
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
  }
  ~SmallDisk() { give_room(); }
  void give_room() {
    if (mounted_) {
      ::umount2(where_.c_str(), MNT_DETACH);
    } else if (saved_.rlim_max != 0) {
      ::setrlimit(RLIMIT_FSIZE, &saved_);
    }
    mounted_ = false;
    saved_ = {};
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  rlimit saved_{};
};

TEST_F(FaultsTest, AFullDiskFailsOneDownloadAndLeavesTheOldFile) {
  // One transfer at a time: a file written while another fills the disk would fail as well,
  // and which one does is up to the scheduler.
  config_.connections = 1;
  SmallDisk disk(local_dir());
  write_text(local("small.txt"), "small, v1");
  clean_pass();
  server_->put_file("small.txt", std::string(2'000'000, 's'));
  server_->put_file("fits.txt", "fits");
  const PassResult r = pass();
  ASSERT_TRUE(r.summary) << r.summary.error().message;
  EXPECT_EQ(r.summary->downloads, 1u);
  ASSERT_EQ(r.count("error"), 1u) << ::testing::PrintToString(r.lines);
  EXPECT_TRUE(r.lines[2].starts_with("error download small.txt: GET \"small.txt\": cannot write"))
      << r.lines[2];
  EXPECT_EQ(read_text(local("small.txt")), "small, v1");
  // Nothing of the failed transfer is left behind to fill the disk.
  for (const auto& item : fs::directory_iterator(local(".velto-sync"))) {
    EXPECT_FALSE(item.path().filename().string().ends_with(".part")) << item.path();
  }
  disk.give_room();
  fs::remove_all(local_dir());
  clean_pass();
  expect_in_agreement({{"small.txt", std::string(2'000'000, 's')}, {"fits.txt", "fits"}});
}

TEST_F(FaultsTest, AFileThatChangesSizeWhileItIsSentIsSentAgain) {
  struct Case {
    const char* name;
    std::uint64_t new_size;
  };
  // Large enough that the sender is still reading the file when it changes.
  constexpr std::uint64_t SIZE = 24 << 20;
  for (const Case& c : {Case{"shrinks", 1000}, Case{"grows", SIZE + 1000}}) {
    SCOPED_TRACE(c.name);
    server_->clear();
    fs::remove_all(local_dir());
    write_text(local("big.bin"), std::string(SIZE, 'x'));
    write_text(local("other.txt"), "other");
    const fs::path big = local("big.bin");
    proxy_->set_rule([&](const ProxiedRequest& r) {
      if (r.method == "PUT" && r.target.ends_with("big.bin")) {
        EXPECT_EQ(::truncate(big.c_str(), static_cast<off_t>(c.new_size)), 0);
        struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 10, 0}};
        ::utimensat(AT_FDCWD, big.c_str(), later, 0);
      }
      return Fault{};
    });
    const PassResult r = pass();
    ASSERT_TRUE(r.summary) << r.summary.error().message;
    EXPECT_EQ(r.summary->errors, c.new_size < SIZE ? 1u : 0u) << ::testing::PrintToString(r.lines);
    proxy_->set_rule(nullptr);
    const std::string now = read_text(big);
    ASSERT_EQ(now.size(), c.new_size);
    clean_pass();
    expect_in_agreement({{"big.bin", now}, {"other.txt", "other"}});
  }
}

}  // namespace
}  // namespace velto
