// Listings and state files written by someone else: crafted server answers and damaged or
// planted local state. None may reach outside the local folder, crash or hang the pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sync/core/files.h"
#include "sync/core/text.h"
#include "sync/engine/connect.h"
#include "sync/engine/listing.h"
#include "sync/engine/pass.h"
#include "sync/engine/resolve.h"
#include "sync/local/scan.h"
#include "sync/state/activity.h"
#include "sync/state/config.h"
#include "sync/state/conflicts.h"
#include "sync/state/journal.h"
#include "sync/state/state_folder.h"
#include "sync/transport/webdav.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::CannedResponse;
using test::paths_below;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr std::string_view EMAIL = "e@x.org";
const std::string TOP = "/dav/files/e%40x.org/";

std::string entry(const std::string& href, bool folder, const std::string& extra = "") {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" +
         (folder ? "<d:resourcetype><d:collection/></d:resourcetype>"
                 : "<d:resourcetype/><d:getetag>\"t\"</d:getetag>") +
         extra + "</d:prop></d:propstat></d:response>";
}

std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + entry(TOP, true) + responses +
         "</d:multistatus>";
}

CannedResponse listing(std::string body) {
  CannedResponse r;
  r.status = 207;
  r.reason = "Multi-Status";
  r.headers = {{"Content-Type", "application/xml"}};
  r.body = std::move(body);
  return r;
}

// A local folder with a sibling that nothing may touch.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(victim(), "victim");
    config_.serverUrl = server_.url();
    config_.email = EMAIL;
    config_.password = "p";
    config_.localDir = local_dir().string();
    // The rules of listings one folder at a time; a test that reads the answers as whole
    // trees says so.
    config_.listing = TreeListing::Folders;
    // A stalled answer fails the pass in seconds instead of hanging it.
    set_request_timeout_for_testing(std::chrono::seconds(20));
  }
  void TearDown() override {
    set_request_timeout_for_testing(std::nullopt);
    EXPECT_EQ(read_text(victim()), "victim");
    std::set<std::string> top;
    for (const auto& item : fs::directory_iterator(tmp_.path())) {
      top.insert(item.path().filename().string());
    }
    EXPECT_EQ(top, (std::set<std::string>{"local", "victim"}));
  }
  fs::path local_dir() const { return tmp_ / "local"; }
  fs::path victim() const { return tmp_ / "victim/victim.txt"; }

  TempDir tmp_;
  test::ScriptedServer server_;
  SyncConfig config_;
};

// Downloads get "PWNED", so a write that escaped the local folder would show in the victim.
CannedResponse pwned() {
  CannedResponse r;
  r.status = 200;
  r.reason = "OK";
  r.headers = {{"ETag", "\"p\""}};
  r.body = "PWNED";
  return r;
}

struct HrefCase {
  const char* name;
  std::string responses;
  std::set<std::string> want;  // what the local folder holds afterwards
  // Names one path twice, differently: read as a whole tree, the answer is refused.
  bool twice = false;
};

std::vector<HrefCase> crafted_hrefs() {
  return {
      {"encoded slash", entry(TOP + "..%2Fvictim%2Fvictim.txt", false), {}},
      {"encoded slash in a folder", entry(TOP + "a%2F..%2F..%2Fvictim/", true), {}},
      // One name with backslashes in it, inside the local folder.
      {"encoded backslash",
       entry(TOP + "..%5Cvictim%5Cvictim.txt", false),
       {"..\\victim\\victim.txt"}},
      {"dot segments", entry(TOP + "../victim/victim.txt", false), {}},
      {"encoded dot segments", entry(TOP + "%2E%2E/victim/victim.txt", false), {}},
      {"dot segment in the middle", entry(TOP + "a/./../../victim/victim.txt", false), {}},
      {"NUL byte", entry(TOP + "a%00b.txt", false), {}},
      {"NUL reference", entry(TOP + "a&#0;b.txt", false), {}},
      {"control characters", entry(TOP + "a%0Ab%01.txt", false), {}},
      {"another host", entry("http://elsewhere.example" + TOP + "far.txt", false), {"far.txt"}},
      {"another account", entry("/dav/files/other/victim.txt", false), {"victim.txt"}},
      {"outside the files root", entry("/etc/passwd", false), {}},
      {"the state folder",
       entry(TOP + ".velto-sync/", true) + entry(TOP + ".velto-sync/journal.json", false),
       {}},
      {"junk names", entry(TOP + "Thumbs.db", false), {}},
      {"empty href", entry("", false) + entry(TOP, false) + entry(TOP + "/", false), {}},
      {"invalid UTF-8", entry(TOP + "%FF%FEx.txt", false), {}},
      {"enormous lengths",
       entry(TOP + "big1", false,
             "<d:getcontentlength>99999999999999999999999</d:getcontentlength>") +
           entry(TOP + "big2", false,
                 "<d:getcontentlength>9223372036854775807</d:getcontentlength>") +
           entry(TOP + "big3", false,
                 "<d:getcontentlength>-9223372036854775808</d:getcontentlength>"),
       {"big1", "big2", "big3"}},
      {"a file and a folder of one name",
       entry(TOP + "same", false) + entry(TOP + "same/", true),
       {"same"},
       true},
  };
}

TEST_F(HostileTest, CraftedHrefsNeverNameAPathOutsideTheLocalFolder) {
  for (const HrefCase& c : crafted_hrefs()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local_dir());
    server_.reply(listing(multistatus(c.responses)));
    server_.set_fallback(pwned());
    const Result<SyncSummary> r = sync_once(config_, {});
    EXPECT_OK(r);
    EXPECT_EQ(read_text(victim()), "victim");
    EXPECT_EQ(paths_below(local_dir()), c.want);
    for (const std::string& path : c.want) {
      if (fs::is_regular_file(local_dir() / path)) {
        EXPECT_EQ(read_text(local_dir() / path), "PWNED");
      }
    }
  }
}

TEST_F(HostileTest, CraftedHrefsInAWholeTreeFollowTheSameRules) {
  config_.listing = TreeListing::Infinity;
  for (const HrefCase& c : crafted_hrefs()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local_dir());
    // There, like it, even when a pass fails before it would make it.
    fs::create_directories(local_dir());
    server_.reply(listing(multistatus(c.responses)));
    // Listings of single folders are empty; downloads get "PWNED".
    server_.set_fallback(pwned());
    const Result<SyncSummary> r = sync_once(config_, {});
    EXPECT_EQ(read_text(victim()), "victim");
    if (c.twice) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message,
                R"(PROPFIND "" (Depth: infinity): the answer names "same" twice, differently)");
      EXPECT_EQ(paths_below(local_dir()), std::set<std::string>{});
      continue;
    }
    EXPECT_OK(r);
    EXPECT_EQ(paths_below(local_dir()), c.want);
  }
}

TEST_F(HostileTest, AListingThatNamesAncestorsAsChildrenEnds) {
  // Every folder lists the top, its ancestors and itself as children.
  const std::string body = multistatus(entry(TOP, true) + entry(TOP + "a/", true) +
                                       entry(TOP + "a/b/", true) + entry(TOP + "a/b/c/", true));
  server_.set_fallback(listing(body));
  const Result<SyncSummary> r = sync_once(config_, {});
  ASSERT_OK(r);
  EXPECT_EQ(paths_below(local_dir()), (std::set<std::string>{"a", "a/b", "a/b/c"}));
  // Each folder listed once by the first walk, and no more: the pass only made local
  // folders, which leaves the server as it was listed.
  std::size_t propfinds = 0;
  for (const auto& request : server_.requests()) propfinds += request.method == "PROPFIND";
  EXPECT_EQ(propfinds, 4u);
}

TEST_F(HostileTest, HugeDeepAndWideListingsFinishAndAnOverlongElementFailsThePass) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t local_paths;
    std::string error;  // "" when the pass succeeds
  };
  std::string deep;
  std::string at = TOP;
  for (int i = 0; i < 500; ++i) {
    at += "d/";
    deep += entry(at, true);
  }
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += entry(TOP + "w/f" + std::to_string(i), false);
  std::string padded = entry(TOP + "p.txt", false,
                             "<d:displayname>" + std::string(50 << 20, 'x') + "</d:displayname>");
  // Fifty megabytes of openings that never close.
  std::string unclosed;
  while (unclosed.size() < (50u << 20)) unclosed += "<d:response><d:href>" + TOP + "u";
  // What a listing holds while it arrives is bounded: one element of that size ends it.
  const std::string too_large = R"(PROPFIND "": the answer holds an element larger than 1 MiB)";
  const Case cases[] = {
      {"500 levels", multistatus(deep), 500, ""},
      {"3000 entries in one folder", multistatus(entry(TOP + "w/", true) + wide), 3001, ""},
      {"a 50 MB entry", multistatus(padded), 0, too_large},
      {"50 MB of unclosed elements", multistatus(unclosed), 0, too_large},
  };
  for (const TreeListing how : {TreeListing::Folders, TreeListing::Infinity}) {
    config_.listing = how;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (how == TreeListing::Folders ? ", folders" : ", whole"));
      fs::remove_all(local_dir());
      fs::create_directories(local_dir());
      server_.reply(listing(c.body));
      // Folder listings below the top are empty; downloads get "PWNED".
      server_.set_fallback(pwned());
      const Result<SyncSummary> r = sync_once(config_, {});
      if (c.error.empty()) {
        ASSERT_OK(r);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
      }
      EXPECT_EQ(paths_below(local_dir()).size(), c.local_paths);
    }
  }
}

// --- Hostile local state -----------------------------------------------------------------

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST_F(HostileTest, DamagedStateFilesLoadAsEmptyWithoutCrashing) {
  const std::string damaged[] = {
      "",
      "{\"a\": {\"type\": \"file\", \"etag\": \"e\", \"si",
      "not json at all",
      "\xEF\xBB\xBF{}",
      nested(1'000'000),
      "{\"a\":" + nested(1'000'000) + "}",
      std::string(1'000'000, '{'),
      std::string("{\"a\":\"\0\"}", 9),
  };
  const fs::path state = state_dir(local_dir());
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    SCOPED_TRACE(i);
    for (const char* file :
         {"journal.json", "pairing.json", "activity.json", "conflicts.json", "journal.pending"}) {
      write_text(state / file, damaged[i]);
    }
    EXPECT_TRUE(load_journal(local_dir()).value.empty());
    EXPECT_NE(load_pairing(local_dir()).state, Stored::Held);
    EXPECT_TRUE(load_activity(local_dir()).value.empty());
    EXPECT_TRUE(load_conflicts(local_dir()).value.empty());
    EXPECT_TRUE(read_stored_state(local_dir(), std::nullopt).journal.empty());
    // A configuration only skips keys it does not know; the rest must be refused.
    write_text(tmp_ / "config.json", damaged[i]);
    const Result<SyncConfig> config = load_config(tmp_ / "config.json");
    EXPECT_EQ(config.has_value(), i == 5);
    fs::remove(tmp_ / "config.json");
  }
}

TEST_F(HostileTest, HugeStateFilesAreReadWholeOrRefusedWhole) {
  // 20 MB each; one bad record at the end spoils the whole file.
  std::string journal = "{";
  for (int i = 0; journal.size() < (20u << 20); ++i) {
    journal += "\"p" + std::to_string(i) + "\":{\"type\":\"file\",\"size\":1},";
  }
  std::string conflicts = "[";
  while (conflicts.size() < (20u << 20)) {
    conflicts += "{\"path\":\"a\",\"conflictCopy\":\"b\",\"detectedMs\":1},";
  }
  const fs::path state = state_dir(local_dir());
  write_text(state / "journal.json", journal + "\"x\":{\"type\":\"folder\"}}");
  write_text(state / "conflicts.json", conflicts + "{\"path\":1}]");
  EXPECT_TRUE(load_journal(local_dir()).value.empty());
  EXPECT_TRUE(load_conflicts(local_dir()).value.empty());
  write_text(state / "journal.json", journal + "\"x\":{\"type\":\"dir\"}}");
  EXPECT_GT(load_journal(local_dir()).value.size(), 500'000u);
}

// A journal and a listing that would walk out of the folder if their paths were trusted.
TEST_F(HostileTest, PlantedJournalPathsNeverReachOutside) {
  struct stat st {};
  ASSERT_EQ(::stat(victim().c_str(), &st), 0);
  const JournalEntry as_victim{NodeType::File, "\"t\"", static_cast<std::int64_t>(st.st_size),
                               to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  const Journal planted = {
      {"../victim/victim.txt", as_victim},
      {"../victim", {NodeType::Dir, "", 0, 0}},
      {"/etc/passwd", as_victim},
      {"a/../../victim/victim.txt", as_victim},
      {"", as_victim},
      {"./x", as_victim},
  };
  ASSERT_OK(save_journal(local_dir(), planted));
  write_text(local_dir() / ".velto-sync/journal.pending",
             "{\"path\":\"../victim/victim.txt\",\"entry\":null}\n"
             "{\"path\":\"../../victim\",\"entry\":{\"type\":\"dir\"}}\n");
  // The server still lists what the journal names, as far as a listing can name it.
  server_.reply(listing(multistatus(entry(TOP + "x", false) + entry(TOP + "victim/", true))));
  server_.set_fallback(pwned());
  const Result<SyncSummary> r = sync_once(config_, {});
  ASSERT_OK(r);
  EXPECT_EQ(paths_below(local_dir()), (std::set<std::string>{"victim", "x"}));
  // Nothing the server was asked to change lies outside the account's folder either.
  for (const auto& request : server_.requests()) {
    SCOPED_TRACE(request.method + " " + request.target);
    EXPECT_TRUE(request.target.starts_with(TOP));
    EXPECT_EQ(request.target.find(".."), std::string::npos);
  }
}

TEST_F(HostileTest, PlantedConflictRecordsCannotResolveOutsideTheFolder) {
  const std::string passwd_before = read_text("/etc/passwd");
  write_text(local_dir() / "inside.txt", "inside");
  const std::vector<Conflict> planted = {
      {"../victim/victim.txt", "inside.txt", 1},
      {"inside.txt", "../victim/victim.txt", 1},
      {"/etc/passwd", "inside.txt", 1},
      {"inside.txt2", "/etc/passwd", 1},
      {"inside.txt3", "a/../../victim/victim.txt", 1},
      {"inside.txt4", ".velto-sync/journal.json", 1},
  };
  ASSERT_OK(save_conflicts(local_dir(), planted));
  CannedResponse no_content;
  no_content.status = 204;
  server_.set_fallback(no_content);
  for (const Conflict& c : planted) {
    for (const Resolution::Value choice :
         {Resolution::KeepLocal, Resolution::KeepRemote, Resolution::KeepBoth}) {
      SCOPED_TRACE(c.path + " / " + c.conflictCopy + " / " + std::to_string(choice));
      const Result<void> r = resolve_conflict(config_, c.path, Resolution{choice});
      EXPECT_FALSE(r);
    }
  }
  EXPECT_EQ(read_text("/etc/passwd"), passwd_before);
  EXPECT_EQ(read_text(local_dir() / "inside.txt"), "inside");
  for (const auto& request : server_.requests()) {
    EXPECT_NE(request.method, "DELETE") << request.target;
    EXPECT_NE(request.method, "PUT") << request.target;
  }
}

}  // namespace
}  // namespace velto
