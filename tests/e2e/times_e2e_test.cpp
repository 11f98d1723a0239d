// File times as they travel: the built binary against Apache (which dates a file by its
// arrival) and against a small server kept in memory that keeps the time an upload names, or
// does not. A download is dated as the listing dates the file, an upload names its file's time,
// the passes after are quiet, and no request is added for any of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/state/partials.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/scripted_server.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t IN_2019 = 1'546'345'678;  // 2019-01-01T12:27:58Z
constexpr std::int64_t IN_2020 = 1'600'000'000;  // 2020-09-13T12:26:40Z

// The file's time in milliseconds, as a scan reads it.
std::int64_t mtime_ms_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

void date(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// How many requests of each method, in order of the method's name.
using Counts = std::map<std::string, std::size_t>;

// A second folder on the same account, in a home of its own: another machine.
struct OtherMachine {
  TempDir home;
  fs::path dir() const { return home / "sync" / "here"; }
  fs::path local(std::string_view rel) const { return dir() / rel; }
  void save(SyncConfig config) const {
    config.localDir = dir().string();
    ASSERT_OK(save_config(default_config(home.path()), config));
  }
  RunResult run() const { return run_binary({"run"}, isolated_options(home.path())); }
};

// Apache, through a proxy that counts the requests.
class TimesE2eTest : public BinarySuite {
 protected:
  void SetUp() override {
    BinarySuite::SetUp();
    if (HasFatalFailure()) return;
    route_through_proxy();
    other_.save(config());
  }

  // The time the server's listing gives `rel`, in whole seconds.
  std::int64_t listed_time(std::string_view rel) const {
    WebDavClient client = server_->client();
    const std::string_view folder = rel.find('/') == std::string_view::npos
                                        ? std::string_view()
                                        : rel.substr(0, rel.rfind('/'));
    Result<std::vector<ListedEntry>> listed = client.list_dir(folder);
    EXPECT_TRUE(listed) << listed.error().message;
    if (!listed) return NO_MTIME;
    for (const ListedEntry& entry : *listed) {
      if (entry.path == rel) return entry.mtime_s;
    }
    ADD_FAILURE() << rel << " is not listed";
    return NO_MTIME;
  }

  // The requests the proxy got from `from` on, by method.
  Counts counted_since(std::size_t from) const {
    Counts counts;
    const std::vector<ProxiedRequest> requests = proxy_->requests();
    for (std::size_t i = from; i < requests.size(); ++i) ++counts[requests[i].method];
    return counts;
  }
  // A pass that must succeed, and the requests it sent.
  Counts pass(const std::function<RunResult()>& run_it) const {
    const std::size_t before = proxy_->requests().size();
    const RunResult r = run_it();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    return counted_since(before);
  }
  void expect_quiet(const std::function<RunResult()>& run_it) const {
    const RunResult r = run_it();
    EXPECT_EQ(r.out, UP_TO_DATE);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }

  OtherMachine other_;
};

TEST_F(TimesE2eTest, AFileUploadedHereArrivesThereDatedAsTheServerListsIt) {
  write_text(local("a.txt"), "alpha");
  write_text(local("sub/b.txt"), "beta");
  date(local("a.txt"), IN_2019, 987'654'321);
  date(local("sub/b.txt"), IN_2020);
  const std::int64_t a_here = mtime_ms_of(local("a.txt"));

  // The listings before the work (the whole tree, refused, then the top) and after it (the top
  // and the new folder), the folder, and one PUT a file.
  const Counts up = pass([&] { return run(); });
  EXPECT_EQ(up, (Counts{{"MKCOL", 1}, {"PROPFIND", 4}, {"PUT", 2}}));
  // The upload changes nothing here.
  EXPECT_EQ(mtime_ms_of(local("a.txt")), a_here);

  const Counts down = pass([&] { return other_.run(); });
  for (const std::string rel : {"a.txt", "sub/b.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(read_text(other_.local(rel)), read_text(local(rel)));
    // Apache dates a file by its arrival, and lists that time in whole seconds.
    const std::int64_t listed = listed_time(rel);
    struct stat held {};
    ASSERT_EQ(::stat(server_->data_path(rel).c_str(), &held), 0);
    EXPECT_EQ(listed, held.st_mtim.tv_sec);
    EXPECT_EQ(mtime_ms_of(other_.local(rel)), listed * 1000);
  }

  // Quiet on both sides, and the download sent what an idle pass sends, and one GET a file.
  const std::size_t before_idle = proxy_->requests().size();
  expect_quiet([&] { return other_.run(); });
  Counts idle = counted_since(before_idle);
  expect_quiet([&] { return run(); });
  EXPECT_EQ(mtime_ms_of(local("a.txt")), a_here);
  idle["GET"] += 2;
  EXPECT_EQ(down, idle);
}

TEST_F(TimesE2eTest, ADownloadOverAFileAndAResumedOneAreDatedAsTheServerListsThem) {
  std::string whole;
  for (int i = 0; whole.size() < 4 * RESUME_MIN; ++i) whole += std::to_string(i) + ";";
  server_->put_settled_file("a.txt", "first");
  server_->put_settled_file("big.bin", "small at first");
  pass([&] { return other_.run(); });
  ASSERT_EQ(mtime_ms_of(other_.local("a.txt")), listed_time("a.txt") * 1000);

  // Changed on the server by another client, with a time of its own.
  server_->put_file("a.txt", "second");
  date(server_->data_path("a.txt"), IN_2019);
  const Counts over = pass([&] { return other_.run(); });
  EXPECT_EQ(read_text(other_.local("a.txt")), "second");
  EXPECT_EQ(listed_time("a.txt"), IN_2019);
  EXPECT_EQ(mtime_ms_of(other_.local("a.txt")), IN_2019 * 1000);
  EXPECT_EQ(over.at("GET"), 1u);
  expect_quiet([&] { return other_.run(); });

  // A large file whose first answer is cut at half, and whose copies sent again find no
  // connection: the next pass asks for the rest.
  server_->put_file("big.bin", whole);
  date(server_->data_path("big.bin"), IN_2020);
  const std::string target = server_->client().url("big.bin").substr(server_->server_url().size());
  bool cut = false;
  proxy_->set_rule([&](const ProxiedRequest& r) {
    if (r.method != "GET" || r.target != target) return Fault{};
    if (cut) return Fault{Fault::CloseAtOnce};
    cut = true;
    return Fault{Fault::CutResponse, whole.size() / 2};
  });
  const RunResult failed = other_.run();
  proxy_->set_rule(nullptr);
  ASSERT_TRUE(cut);
  EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
  EXPECT_EQ(read_text(other_.local("big.bin")), "small at first");
  const std::size_t before = proxy_->requests().size();
  const Counts resumed = pass([&] { return other_.run(); });
  EXPECT_EQ(read_text(other_.local("big.bin")), whole);
  EXPECT_EQ(mtime_ms_of(other_.local("big.bin")), IN_2020 * 1000);
  EXPECT_EQ(resumed.at("GET"), 1u);
  const std::vector<ProxiedRequest> requests = proxy_->requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].method == "GET") {
      EXPECT_NE(requests[i].head.find("\r\nRange: bytes="), std::string::npos) << requests[i].head;
    }
  }
  expect_quiet([&] { return other_.run(); });
}

TEST_F(TimesE2eTest, AFirstPassOverTheSameFilesOnBothSidesTouchesNeitherTime) {
  server_->put_file("a.txt", "same");
  date(server_->data_path("a.txt"), IN_2020);
  write_text(local("a.txt"), "same");
  date(local("a.txt"), IN_2019, 250'000'000);

  const RunResult first = run();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("✓ Done — ↑0 ↓0 "), std::string::npos) << first.out;
  EXPECT_EQ(mtime_ms_of(local("a.txt")), IN_2019 * 1000 + 250);
  EXPECT_EQ(mtime_ms_of(server_->data_path("a.txt")), IN_2020 * 1000);
  expect_quiet([&] { return run(); });
}

// What a server does with the time an upload names.
enum class Keeps {
  Nothing,   // dates the file by its arrival
  Silently,  // keeps it, and says nothing of it
  AndSays,   // keeps it, and answers "X-OC-MTime: accepted"
};

// A small WebDAV server kept in memory on the scripted server, for one account: files and
// folders with their bytes, tags and times. It lists folder by folder (a whole-tree listing is
// refused, as Apache refuses it by default) and takes conditional PUTs, GET (whole files),
// MKCOL and DELETE; anything else is 501.
class MemoryDav {
 public:
  // When every upload arrives, for a server that dates files by their arrival.
  static constexpr std::int64_t ARRIVAL = 1'700'000'000;
  inline static const std::string ACCOUNT = "/dav/files/ann%40example.org/";

  explicit MemoryDav(Keeps keeps) : keeps_(keeps) {
    server_.answer_with([this](const RecordedRequest& r) { return answer(r); });
  }

  SyncConfig config_for(const fs::path& local_dir) const {
    SyncConfig config;
    config.serverUrl = server_.url();
    config.email = "ann@example.org";
    config.password = "secret";
    config.localDir = local_dir.string();
    return config;
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The time the server holds for the file `rel`.
  std::int64_t time_of(const std::string& rel) const { return files_.at(rel).mtime_s; }

 private:
  struct File {
    std::string body;
    std::string tag;
    std::int64_t mtime_s = 0;
  };

  static CannedResponse status(int code) {
    CannedResponse r;
    r.status = code;
    return r;
  }
  static std::string http_date(std::int64_t seconds) {
    const std::time_t t = seconds;
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts));
  }
  static std::string parent(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
  }
  std::string response_of(const std::string& rel) const {
    std::string prop;
    if (folders_.contains(rel)) {
      prop = "<d:resourcetype><d:collection/></d:resourcetype>";
    } else {
      const File& f = files_.at(rel);
      prop = "<d:resourcetype/><d:getetag>\"" + f.tag + "\"</d:getetag><d:getcontentlength>" +
             std::to_string(f.body.size()) + "</d:getcontentlength><d:getlastmodified>" +
             http_date(f.mtime_s) + "</d:getlastmodified>";
    }
    return "<d:response><d:href>" + ACCOUNT + rel +
           (folders_.contains(rel) && !rel.empty() ? "/" : "") + "</d:href><d:propstat><d:prop>" +
           prop + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n";
  }

  std::optional<CannedResponse> answer(const RecordedRequest& r) {
    if (!(r.target + "/").starts_with(ACCOUNT)) return status(404);
    std::string rel = r.target.size() > ACCOUNT.size() ? r.target.substr(ACCOUNT.size()) : "";
    while (rel.ends_with('/')) rel.pop_back();
    const bool is_file = files_.contains(rel);
    const bool is_folder = folders_.contains(rel);
    if (r.method == "PROPFIND") {
      const std::string depth = r.header("Depth").value_or("infinity");
      if (depth == "infinity") return status(403);
      if (!is_file && !is_folder) return status(404);
      std::string body = "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\">\n";
      body += response_of(rel);
      if (is_folder && depth == "1") {
        for (const std::string& name : folders_) {
          if (!name.empty() && parent(name) == rel) body += response_of(name);
        }
        for (const auto& [name, file] : files_) {
          if (parent(name) == rel) body += response_of(name);
        }
      }
      CannedResponse listing = status(207);
      listing.body = body + "</d:multistatus>\n";
      return listing;
    }
    if (r.method == "PUT") {
      if (is_folder || !folders_.contains(parent(rel))) return status(409);
      const std::optional<std::string> absent = r.header("If-None-Match");
      const std::optional<std::string> match = r.header("If-Match");
      if ((absent && is_file) ||
          (match && (!is_file || *match != "\"" + files_.at(rel).tag + "\""))) {
        return status(412);
      }
      File& f = files_[rel];
      f.body = r.body;
      f.tag = "v" + std::to_string(++writes_);
      const std::optional<std::string> named = r.header("X-OC-Mtime");
      f.mtime_s = keeps_ != Keeps::Nothing && named ? std::stoll(*named) : ARRIVAL;
      CannedResponse done = status(is_file ? 204 : 201);
      done.headers.emplace_back("ETag", "\"" + f.tag + "\"");
      if (keeps_ == Keeps::AndSays && named) done.headers.emplace_back("X-OC-MTime", "accepted");
      return done;
    }
    if (r.method == "GET") {
      if (!is_file) return status(404);
      CannedResponse got = status(200);
      got.headers.emplace_back("ETag", "\"" + files_.at(rel).tag + "\"");
      got.body = files_.at(rel).body;
      return got;
    }
    if (r.method == "MKCOL") {
      if (is_file || is_folder) return status(405);
      if (!folders_.contains(parent(rel))) return status(409);
      folders_.insert(rel);
      return status(201);
    }
    if (r.method == "DELETE") {
      if (!is_file && !is_folder) return status(404);
      const auto gone = [&](const std::string& name) {
        return name == rel || name.starts_with(rel + "/");
      };
      std::erase_if(folders_, gone);
      std::erase_if(files_, [&](const auto& item) { return gone(item.first); });
      return status(204);
    }
    return status(501);
  }

  const Keeps keeps_;
  std::map<std::string, File> files_;
  std::set<std::string> folders_{""};
  int writes_ = 0;
  // Last: it stops before the state its answers use goes.
  ScriptedServer server_;
};

class KeptTimesE2eTest : public ::testing::TestWithParam<Keeps> {
 protected:
  OtherMachine here_;
  OtherMachine there_;
};

TEST_P(KeptTimesE2eTest, AFileArrivesOnTheNextMachineWithTheTimeTheServerKept) {
  const Keeps keeps = GetParam();
  MemoryDav dav(keeps);
  here_.save(dav.config_for(here_.dir()));
  there_.save(dav.config_for(there_.dir()));
  write_text(here_.local("a.txt"), "alpha");
  write_text(here_.local("sub/b.txt"), "beta");
  date(here_.local("a.txt"), IN_2019, 750'000'000);
  date(here_.local("sub/b.txt"), IN_2020);

  const RunResult up = here_.run();
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  const RunResult down = there_.run();
  ASSERT_EQ(down.status, 0) << down.out << down.err;
  const std::size_t transfers = dav.requests().size();
  EXPECT_EQ(here_.run().out, UP_TO_DATE);
  EXPECT_EQ(there_.run().out, UP_TO_DATE);

  // Every PUT named its file's time in whole seconds.
  const std::map<std::string, std::int64_t> named = {{"a.txt", IN_2019}, {"sub/b.txt", IN_2020}};
  Counts counts;
  for (const RecordedRequest& r : dav.requests()) {
    ++counts[r.method];
    if (r.method != "PUT") continue;
    const std::string rel = r.target.substr(MemoryDav::ACCOUNT.size());
    EXPECT_EQ(r.header("X-OC-Mtime"), std::to_string(named.at(rel))) << rel;
  }
  // One PUT and one GET a file, the folder, and the listings of four passes: a refused
  // whole-tree listing and one a folder, the first pass finding only the top.
  EXPECT_EQ(counts, (Counts{{"GET", 2}, {"MKCOL", 1}, {"PROPFIND", 4 + 3 + 3 + 3}, {"PUT", 2}}));
  EXPECT_EQ(dav.requests().size(), transfers + 6);

  for (const auto& [rel, time] : named) {
    SCOPED_TRACE(rel);
    const std::int64_t held = keeps == Keeps::Nothing ? MemoryDav::ARRIVAL : time;
    EXPECT_EQ(dav.time_of(rel), held);
    EXPECT_EQ(mtime_ms_of(there_.local(rel)), held * 1000);
  }
  EXPECT_EQ(mtime_ms_of(here_.local("a.txt")), IN_2019 * 1000 + 750);
}

INSTANTIATE_TEST_SUITE_P(Servers, KeptTimesE2eTest,
                         ::testing::Values(Keeps::Nothing, Keeps::Silently, Keeps::AndSays),
                         [](const ::testing::TestParamInfo<Keeps>& info) {
                           return info.param == Keeps::Nothing    ? std::string("Ignoring")
                                  : info.param == Keeps::Silently ? std::string("KeepingSilently")
                                                                  : std::string("KeepingAndSaying");
                         });

TEST(KeptTimesCheckE2eTest, CheckSaysWhetherTheServerKeepsTheTimeOfAnUpload) {
  struct Case {
    Keeps keeps;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Keeps::Nothing,
       "  upload times           no          the server dates a file by its upload, and other "
       "machines download it with that date\n"},
      {Keeps::Silently,
       "  upload times           yes         a file keeps its time on the server, and other "
       "machines download it with that time\n"},
      {Keeps::AndSays,
       "  upload times           yes         a file keeps its time on the server, and other "
       "machines download it with that time\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.keeps));
    MemoryDav dav(c.keeps);
    OtherMachine machine;
    machine.save(dav.config_for(machine.dir()));
    const RunResult r = run_binary({"check"}, isolated_options(machine.home.path()));
    EXPECT_NE(r.out.find("\n" + c.line), std::string::npos) << r.out << r.err;
    // The test file's PUTs name a time too.
    std::size_t puts = 0;
    for (const RecordedRequest& request : dav.requests()) {
      if (request.method != "PUT") continue;
      ++puts;
      EXPECT_EQ(request.header("X-OC-Mtime"), "1546300800");
    }
    EXPECT_GT(puts, 0u);
  }
}

}  // namespace
}  // namespace velto::test
