// File times on the wire: the dates a listing gives, the time a PUT names, and which of the
// servers people run keep that time (the README's list of servers says what this finds).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/records.h"
#include "sync/transport/http_date.h"
#include "sync/transport/webdav.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/other_servers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::CannedResponse;
using test::RecordedRequest;
using test::ScriptedServer;
using test::TempDir;
using test::write_text;

constexpr std::int64_t IN_2019 = 1'546'345'678;  // 2019-01-01T12:27:58Z

void date(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(HttpDate, ReadsTheFormsHttpAllowsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784'111'777},   // the form of today
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784'111'777},  // the two older forms
      {"Sun Nov  6 08:49:37 1994", 784'111'777},
      {"Tue, 01 Jan 2019 12:27:58 GMT", IN_2019},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1'709'251'199},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:58 GMT", -2},
      {"Mon, 01 Jan 1900 00:00:00 GMT", -2'208'988'800},
      {"Fri, 01 Jan 2100 00:00:00 GMT", 4'102'444'800},
      {"sun, 06 nov 1994 08:49:37 gmt", 784'111'777},  // letter case is the general parser's
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2019", std::nullopt},
      {"2019-01-01T12:27:58Z", std::nullopt},
      {"Tue, 30 Feb 2019 12:27:58 GMT", std::nullopt},  // no such day
      {"Tue, 01 Foo 2019 12:27:58 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http_date_seconds(c.text), c.want);
  }
}

class ScriptedTimes : public ::testing::Test {
 protected:
  WebDavClient client() { return WebDavClient(server_.url(), "ann@example.org", "pw", ""); }

  ScriptedServer server_;
  TempDir dir_;
};

TEST_F(ScriptedTimes, AListingGivesEachFileTheTimeItsDateNames) {
  const std::string root = "/dav/files/ann%40example.org/";
  const auto item = [&](const std::string& name, const std::string& props) {
    return "<d:response><d:href>" + root + name + "</d:href><d:propstat><d:prop>" + props +
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  };
  CannedResponse listing;
  listing.status = 207;
  listing.body =
      "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" +
      item("", "<d:resourcetype><d:collection/></d:resourcetype>") +
      item("dated",
           "<d:getetag>\"1\"</d:getetag><d:getlastmodified> Tue, 01 Jan 2019 12:27:58 "
           "GMT </d:getlastmodified>") +
      item("undated", "<d:getetag>\"2\"</d:getetag>") +
      item("garbled", "<d:getetag>\"3\"</d:getetag><d:getlastmodified>soon</d:getlastmodified>") +
      item("folder/",
           "<d:resourcetype><d:collection/></d:resourcetype><d:getlastmodified>Tue, 01 Jan 2019 "
           "12:27:58 GMT</d:getlastmodified>") +
      "</d:multistatus>";
  server_.set_fallback(listing);
  WebDavClient dav = client();
  Result<std::vector<ListedEntry>> listed = dav.list_dir("");
  ASSERT_OK(listed);
  std::vector<std::pair<std::string, std::int64_t>> times;
  for (const ListedEntry& entry : *listed) times.emplace_back(entry.path, entry.mtime_s);
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"dated", IN_2019}, {"undated", NO_MTIME}, {"garbled", NO_MTIME}, {"folder", NO_MTIME}};
  EXPECT_EQ(times, want);
}

TEST_F(ScriptedTimes, EveryPutNamesTheFilesTimeInWholeSeconds) {
  struct Case {
    std::int64_t seconds;
    long nanoseconds;
    std::string header;
  };
  const Case cases[] = {
      {IN_2019, 0, "1546345678"},
      {IN_2019, 999'999'999, "1546345678"},  // a fraction is dropped, as listings drop it
      {-6, 500'000'000, "-6"},               // 1969-12-31T23:59:54.5Z: the second it falls in
  };
  CannedResponse created;
  created.status = 201;
  server_.set_fallback(created);
  WebDavClient dav = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    write_text(dir_ / "a.txt", "alpha");
    date(dir_ / "a.txt", c.seconds, c.nanoseconds);
    ASSERT_OK(dav.upload("a.txt", dir_ / "a.txt", ""));
    ASSERT_OK(dav.upload_if("a.txt", dir_ / "a.txt", "", Condition::absent()));
  }
  const std::vector<RecordedRequest> got = server_.requests();
  ASSERT_EQ(got.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "PUT");
    EXPECT_EQ(got[i].header("X-OC-Mtime"), cases[i / 2].header) << i;
  }
}

// Whether a server keeps the time a PUT names: none of the four the tests run does.
template <typename Server>
constexpr bool KEEPS_UPLOAD_TIME = false;

template <typename Server>
class UploadTimesTest : public test::EachServerSuite<Server> {
 protected:
  using test::EachServerSuite<Server>::server_;
  TempDir scratch_;
};

TYPED_TEST_SUITE(UploadTimesTest, test::AllServers, test::ServerNames);

TYPED_TEST(UploadTimesTest, KeepsTheTimeAnUploadNamesOrDatesTheFileByItsArrival) {
  write_text(this->scratch_ / "a.txt", "alpha");
  date(this->scratch_ / "a.txt", IN_2019);
  WebDavClient client = this->server_->client();
  ASSERT_OK(client.upload("a.txt", this->scratch_ / "a.txt", "text/plain"));
  Result<std::vector<ListedEntry>> listed = client.list_dir("");
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  const std::int64_t listed_time = listed->front().mtime_s;
  ASSERT_NE(listed_time, NO_MTIME);
  struct stat held {};
  ASSERT_EQ(::stat(this->server_->data_path("a.txt").c_str(), &held), 0);
  // Listed in whole seconds, as the file is dated on the server's disk.
  EXPECT_EQ(listed_time, held.st_mtim.tv_sec);
  EXPECT_EQ(listed_time == IN_2019, KEEPS_UPLOAD_TIME<TypeParam>);
}

}  // namespace
}  // namespace velto
