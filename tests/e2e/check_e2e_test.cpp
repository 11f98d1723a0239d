// `check` as a newcomer runs it before a first pass: the built binary against Apache (listing
// whole trees or not, over https with an authority it trusts or not) and against a port where
// nothing listens, with its exact lines, its exit status, and nothing left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sync/core/records.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/loopback.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// The lines that do not depend on the server's settings.
const std::string PLAIN_HTTP =
    "  TLS certificate        not tested  plain HTTP: the password and the files travel "
    "unencrypted\n";
const std::string SIGNED_IN =
    "  sign-in                yes         the server accepted the e-mail address and the "
    "password\n";
const std::string STRONG_TAGS =
    "  entity tags            yes, strong a change on the server shows in its listing, and writes "
    "can be made conditional\n";
const std::string MOVE =
    "  MOVE                   yes         a file or folder renamed on one side can be renamed on "
    "the server with one request\n";
const std::string CONDITIONAL =
    "  conditional requests   yes         a file changed on the server meanwhile is never "
    "overwritten unseen\n";
const std::string FOLDER_BY_FOLDER =
    "  depth-infinity listing no (403)    the tree is listed folder by folder, one request per "
    "folder\n";
const std::string RANGE =
    "  Range downloads        yes         a download cut off can go on from where it stopped\n";
// Apache dates a file by its arrival.
const std::string UPLOAD_TIMES =
    "  upload times           no          the server dates a file by its upload, and other "
    "machines download it with that date\n";
const std::string HTTP_1 =
    "  HTTP/2                 no          requests travel over HTTP/1.1, one at a time on each "
    "connection\n";

// curl reports how long a refused connection took; that number differs from run to run.
std::string without_timing(const std::string& text) {
  return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after # ms");
}

class CheckE2eTest : public BinarySuite {
 protected:
  void SetUp() override {
    BinarySuite::SetUp();
    if (HasFatalFailure()) return;
    route_through_proxy();
    fs::create_directories(local_dir());
    // A file older than a second: servers mark the tags of fresher ones weak.
    server_->put_file("old.txt", "from before");
    fs::last_write_time(server_->data_path("old.txt"),
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  std::string account() const {
    return config().serverUrl + "/dav/files/demo%2Btest%40example.com/";
  }
  std::string head() const {
    return "• Checking " + config().serverUrl + " as " + server_->email() + "\n" +
           "  server                 yes         it answers at " + config().serverUrl + "\n";
  }

  // Every request that could change something went to the test folder, and nothing is left
  // of it: the server holds what it held before.
  void expect_only_the_test_folder_touched(const std::set<std::string>& before) const {
    for (const ProxiedRequest& r : proxy_->requests()) {
      if (r.method == "PROPFIND" || r.method == "GET") continue;
      SCOPED_TRACE(r.method + " " + r.target);
      EXPECT_TRUE(r.target.starts_with("/dav/files/demo%2Btest%40example.com/.velto-sync/"));
    }
    EXPECT_EQ(paths_below(server_->data_path()), before);
    EXPECT_FALSE(present(server_->data_path(".velto-sync")));
  }
};

TEST_F(CheckE2eTest, ReportsWhatApacheOffersAndLeavesNothingBehind) {
  const std::set<std::string> before = paths_below(server_->data_path());
  const RunResult r = run({"check"});
  EXPECT_EQ(r.out, head() + PLAIN_HTTP + SIGNED_IN + "  local folder           yes         " +
                       local_dir().string() + "\n" + "  base folder            yes         " +
                       account() + "\n" + STRONG_TAGS + MOVE + CONDITIONAL + FOLDER_BY_FOLDER +
                       RANGE + UPLOAD_TIMES + HTTP_1 + "✓ A pass can run\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expect_only_the_test_folder_touched(before);
  // The tree was asked for once with Depth: infinity, and refused.
  std::size_t whole_tree = 0;
  for (const ProxiedRequest& request : proxy_->requests()) {
    whole_tree += request.method == "PROPFIND" && request.target.ends_with("%40example.com/");
  }
  EXPECT_EQ(whole_tree, 3u);  // the sign-in, the base folder's listing, the whole tree
}

TEST_F(CheckE2eTest, SaysWhatStopsAPassAndExitsWithStatusOne) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
  const std::string untested = "not tested  it needs a server that signs in\n";
  const auto rest_untested = [&] {
    std::string text;
    for (const char* name :
         {"base folder           ", "entity tags           ", "MOVE                  ",
          "conditional requests  ", "depth-infinity listing", "Range downloads       ",
          "upload times          ", "HTTP/2                "}) {
      text += "  " + std::string(name) + " " + untested;
    }
    return text;
  };
  write_text(home_ / "a-file", "not a folder");
  struct Case {
    std::vector<std::string> args;
    std::string out;  // after the line that names the server and the account
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"check", "--password", "wrong"},
       "  server                 yes         it answers at " + config().serverUrl + "\n" +
           PLAIN_HTTP +
           "  sign-in                no          authentication failed (bad email or password)\n" +
           "  local folder           yes         " + local_dir().string() + "\n" + rest_untested(),
       "✗ a pass cannot run: authentication failed (bad email or password)\n"},
      {{"check", "--server", closed},
       "  server                 no          Failed to connect to 127.0.0.1 port " +
           closed.substr(closed.rfind(':') + 1) +
           " after # ms: Couldn't connect to server\n"
           "  TLS certificate        not tested  no connection was made\n"
           "  sign-in                not tested  no connection was made\n"
           "  local folder           yes         " +
           local_dir().string() + "\n" + rest_untested(),
       "✗ a pass cannot run: Failed to connect to 127.0.0.1 port " +
           closed.substr(closed.rfind(':') + 1) + " after # ms: Couldn't connect to server\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const RunResult r = run(c.args);
    const std::string server = c.args[1] == "--server" ? closed : config().serverUrl;
    EXPECT_EQ(without_timing(r.out),
              "• Checking " + server + " as " + server_->email() + "\n" + without_timing(c.out));
    EXPECT_EQ(without_timing(r.err), without_timing(c.err));
    EXPECT_EQ(r.status, 1);
  }

  // A local folder that cannot be one stops a pass too, whatever the server offers.
  const RunResult file = run({"check", "--dir", (home_ / "a-file").string()});
  EXPECT_NE(file.out.find("\n  local folder           no          "), std::string::npos)
      << file.out;
  EXPECT_TRUE(file.err.starts_with("✗ a pass cannot run: ")) << file.err;
  EXPECT_EQ(file.status, 1);
}

TEST_F(CheckE2eTest, AMissingBaseFolderIsOneTheFirstPassMakesAndIsNotMadeNow) {
  const std::set<std::string> before = paths_below(server_->data_path());
  const std::string missing = "not tested  the base folder is not there yet\n";
  const RunResult r = run({"check", "--remote-base", "Photos/2024"});
  EXPECT_EQ(r.out, head() + PLAIN_HTTP + SIGNED_IN + "  local folder           yes         " +
                       local_dir().string() + "\n" + "  base folder            not yet     " +
                       account() + "Photos/2024/ is not there; the first pass makes it\n" +
                       "  entity tags            " + missing + "  MOVE                   " +
                       missing + "  conditional requests   " + missing +
                       "  depth-infinity listing " + missing + "  Range downloads        " +
                       missing + "  upload times           " + missing + HTTP_1 +
                       "✓ A pass can run\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(paths_below(server_->data_path()), before);
}

// Apache told to answer Depth: infinity.
class CheckWholeTreeE2eTest : public CheckE2eTest {
 protected:
  static void SetUpTestSuite() { server_ = new DavServer(Scheme::Http, DepthInfinity::On); }
};

TEST_F(CheckWholeTreeE2eTest, AServerThatListsWholeTreesSaysYes) {
  const std::set<std::string> before = paths_below(server_->data_path());
  const RunResult r = run({"check"});
  EXPECT_EQ(r.out, head() + PLAIN_HTTP + SIGNED_IN + "  local folder           yes         " +
                       local_dir().string() + "\n" + "  base folder            yes         " +
                       account() + "\n" + STRONG_TAGS + MOVE + CONDITIONAL +
                       "  depth-infinity listing yes         the whole tree is listed with one "
                       "request\n" +
                       RANGE + UPLOAD_TIMES + HTTP_1 + "✓ A pass can run\n");
  EXPECT_EQ(r.status, 0);
  expect_only_the_test_folder_touched(before);
}

// Apache over https, its certificate from an authority of the test's own, offering HTTP/2 and
// not.
class CheckTlsE2eTest : public BothProtocols<BinarySuite> {};
INSTANTIATE_TEST_SUITE_P(Apache, CheckTlsE2eTest, BOTH_PROTOCOLS, protocol_name);

TEST_P(CheckTlsE2eTest, TellsATrustedCertificateWithItsEndAndAnUntrustedOneAsAStop) {
  // Trusted through the authority the configuration names: verified, and when it ends.
  const RunResult trusted = run({"check"});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_NE(
      trusted.out.find(GetParam() == Http2::On
                           ? "\n  HTTP/2                 yes         requests travel over HTTP/2\n"
                           : "\n" + HTTP_1),
      std::string::npos)
      << trusted.out;
  std::smatch found;
  const std::regex line(
      R"(\n  TLS certificate        yes         it is trusted and made out for this server; it )"
      R"(expires on ([0-9]{4}-[0-9]{2}-[0-9]{2}) \(in ([0-9]+) days\)\n)");
  ASSERT_TRUE(std::regex_search(trusted.out, found, line)) << trusted.out;
  // The test's certificates are made for 30 days.
  constexpr std::int64_t DAY = 24LL * 3600 * 1000;
  const std::string soon = utc_text(now_ms() + 30 * DAY).substr(0, 10);
  const std::string sooner = utc_text(now_ms() + 30 * DAY - 60'000).substr(0, 10);
  EXPECT_TRUE(found[1] == soon || found[1] == sooner) << found[1];
  EXPECT_TRUE(found[2] == "29" || found[2] == "30") << found[2];

  // Without it, nothing is sent past the handshake, and no pass can run.
  const std::string refused =
      "the certificate of 127.0.0.1 cannot be verified (SSL certificate problem: unable to get "
      "local issuer certificate); if the server uses a private certificate authority, pass its "
      "certificate with --ca-file PATH (login stores it)";
  const RunResult untrusted = run({"check", "--ca-file", ""});
  EXPECT_NE(untrusted.out.find("\n  TLS certificate        no          " + refused +
                               "\n  sign-in                not tested  nothing is sent to a "
                               "server that is not trusted\n"),
            std::string::npos)
      << untrusted.out;
  EXPECT_EQ(untrusted.err, "✗ a pass cannot run: " + refused + "\n");
  EXPECT_EQ(untrusted.status, 1);
}

}  // namespace
}  // namespace velto::test
