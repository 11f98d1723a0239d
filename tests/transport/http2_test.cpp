// Requests as streams of one HTTP/2 connection: Apache over https with mod_http2, and a TLS
// server that offers HTTP/2 and fails at it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sync/engine/connect.h"
#include "sync/transport/http.h"
#include "sync/transport/multiplex.h"
#include "sync/transport/pool.h"
#include "sync/transport/retry.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;
using test::DavServer;

struct Logged {
  std::string protocol, method, path, port;
};

// The requests the server logged after the first `skipped` (those of its start, or of an
// earlier part of the test).
std::vector<Logged> logged(const DavServer& server, std::size_t skipped) {
  std::vector<Logged> out;
  const std::vector<std::string> lines = server.requests();
  for (std::size_t i = skipped; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::istringstream words(line);
    Logged l;
    std::string status;
    words >> l.protocol >> l.method >> status >> l.path >> l.port;
    out.push_back(l);
  }
  return out;
}

std::set<std::string> protocols_of(const std::vector<Logged>& requests) {
  std::set<std::string> out;
  for (const Logged& l : requests) out.insert(l.protocol);
  return out;
}

std::set<std::string> ports_of(const std::vector<Logged>& requests) {
  std::set<std::string> out;
  for (const Logged& l : requests) out.insert(l.port);
  return out;
}

class Http2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DavServer(test::Scheme::Https, test::DepthInfinity::Off, test::Http2::On);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->running()) << server_->start_error();
    server_->clear();
    set_request_timeout_for_testing(std::chrono::seconds(60));
  }
  void TearDown() override { set_request_timeout_for_testing(std::nullopt); }

  inline static DavServer* server_ = nullptr;
  test::TempDir dir_;
};

TEST_F(Http2Test, AnAutomaticPoolKeepsManyMoreRequestsInFlightThanConnectionsOnOne) {
  // All of them at once: more than the most connections over HTTP/1.1.
  static_assert(Multiplexer::MOST_STREAMS > MAX_CONNECTIONS);
  constexpr int FOLDERS = static_cast<int>(Multiplexer::MOST_STREAMS);
  for (int i = 0; i < FOLDERS; ++i) server_->make_folder("f" + std::to_string(i));
  const std::size_t before = server_->requests().size();
  ClientPool pool = make_pool(server_->config_for(dir_.path()));
  ASSERT_OK(pool.first().list_dir(""));  // the first answer shows HTTP/2
  EXPECT_EQ(pool.size(Work::Listings), Multiplexer::MOST_STREAMS);
  EXPECT_EQ(pool.size(Work::Transfers), Multiplexer::MOST_STREAMS);

  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool all_met = false;
  bool timed_out = false;
  int listed = 0;
  const Task meet_then_list = [&](WebDavClient& client, TaskQueue&) {
    static std::atomic<int> next{0};
    const std::string folder = "f" + std::to_string(next++ % FOLDERS);
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (++running == FOLDERS) all_met = true;
      changed.notify_all();
      // All of them can only get past this together; a time limit keeps a fault from hanging.
      if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return all_met; })) {
        timed_out = true;
      }
    }
    const bool ok = client.list_dir(folder).has_value();
    std::lock_guard<std::mutex> lock(mutex);
    listed += ok ? 1 : 0;
  };
  TaskQueue queue;
  for (int i = 0; i < FOLDERS; ++i) queue.push(meet_then_list);
  pool.run(queue, Work::Listings);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(listed, FOLDERS);

  // Apache logs a request once it has answered: the last lines may not be written yet.
  const std::vector<Logged> requests = logged(*server_, before);
  EXPECT_GE(requests.size(), FOLDERS / 2u);
  EXPECT_EQ(protocols_of(requests), std::set<std::string>{"HTTP/2.0"});
  EXPECT_LE(ports_of(requests).size(), Multiplexer::CONNECTIONS);  // a few, not one each
}

TEST_F(Http2Test, CapsHoldForAllStreamsTogether) {
  constexpr std::size_t FILE_BYTES = 128 * 1024;
  constexpr std::uint64_t CAP = 256 * 1024;
  constexpr int FILES = 4;
  for (int i = 0; i < FILES; ++i) {
    test::write_text(dir_ / ("f" + std::to_string(i)), std::string(FILE_BYTES, 'a' + i));
  }
  SyncConfig config = server_->config_for(dir_.path());
  config.uploadLimitBps = CAP;
  config.downloadLimitBps = CAP;
  config.connections = FILES;
  const std::size_t before = server_->requests().size();
  std::mutex mutex;
  std::vector<std::string> failures;
  // Each direction with a pool of its own, whose buckets start empty when it is made.
  const auto each_file = [&](const std::function<Result<void>(WebDavClient&, int)>& step) {
    const auto start = Clock::now();
    ClientPool pool = make_pool(config);
    EXPECT_EQ(pool.size(), static_cast<std::size_t>(FILES));
    TaskQueue queue;
    for (int i = 0; i < FILES; ++i) {
      queue.push([&, i](WebDavClient& client, TaskQueue&) {
        Result<void> done = step(client, i);
        std::lock_guard<std::mutex> lock(mutex);
        if (!done) failures.push_back(done.error().message);
      });
    }
    pool.run(queue);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double up = each_file([&](WebDavClient& client, int i) -> Result<void> {
    const std::string name = "f" + std::to_string(i);
    Result<UploadReceipt> sent = client.upload(name, dir_ / name, "");
    if (!sent) return std::unexpected(sent.error());
    return {};
  });
  const double down = each_file([&](WebDavClient& client, int i) -> Result<void> {
    const std::string name = "f" + std::to_string(i);
    Result<DownloadReceipt> got = client.download(name, dir_ / (name + ".back"));
    if (!got) return std::unexpected(got.error());
    return {};
  });
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(test::read_text(dir_ / (name + ".back")), std::string(FILE_BYTES, 'a' + i));
  }
  // 512 KiB each way at 256 KiB/s from empty buckets: two seconds at least, over however many
  // streams.
  EXPECT_GE(up, 1.0 * FILES * FILE_BYTES / CAP);
  EXPECT_GE(down, 1.0 * FILES * FILE_BYTES / CAP);
  EXPECT_LT(up, 60.0);
  EXPECT_LT(down, 60.0);
  const std::vector<Logged> requests = logged(*server_, before);
  EXPECT_EQ(protocols_of(requests), std::set<std::string>{"HTTP/2.0"});
  EXPECT_EQ(ports_of(requests).size(), 2u);  // one connection each way
}

TEST(Http2Faults, ConnectionsTheServerEndsWithAGoawayFailNoRequest) {
  // The server allows 5 streams at once, and restarts gracefully halfway through: the
  // connection carrying the walk gets a GOAWAY with streams in flight.
  DavServer server(test::Scheme::Https, test::DepthInfinity::Off, test::Http2::On, 5);
  ASSERT_TRUE(server.running()) << server.start_error();
  constexpr int FOLDERS = 60;
  for (int i = 0; i < FOLDERS; ++i) server.make_folder("f" + std::to_string(i));
  test::TempDir dir;
  set_request_timeout_for_testing(std::chrono::seconds(60));
  const std::size_t before = server.requests().size();
  ClientPool pool = make_pool(server.config_for(dir.path()));
  ASSERT_OK(pool.first().list_dir(""));
  std::mutex mutex;
  std::vector<std::string> failures;
  int listed = 0;
  TaskQueue queue;
  for (int i = 0; i < FOLDERS; ++i) {
    queue.push([&, i](WebDavClient& client, TaskQueue&) {
      Result<std::vector<ListedEntry>> got = client.list_dir("f" + std::to_string(i));
      std::lock_guard<std::mutex> lock(mutex);
      if (!got) failures.push_back(got.error().message);
      if (++listed == FOLDERS / 2) server.restart_gracefully();
    });
  }
  pool.run(queue, Work::Listings);
  set_request_timeout_for_testing(std::nullopt);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  const std::vector<Logged> requests = logged(server, before);
  EXPECT_GE(requests.size(), FOLDERS / 2u);
  EXPECT_EQ(protocols_of(requests), std::set<std::string>{"HTTP/2.0"});
  EXPECT_GE(ports_of(requests).size(), 2u);
}

// A TLS server of a script in tests/support: h2_pretender.py, which offers HTTP/2 and answers
// its preface in HTTP/1.1, or h2_resetter.py, which resets the stream of its second request.
class Pretender {
 public:
  explicit Pretender(const std::filesystem::path& tls,
                     const std::string& script_name = "h2_pretender.py") {
    // Listening before the script starts, so that a client may connect at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on a loopback port";
      if (fd >= 0) ::close(fd);
      return;
    }
    port_ = ntohs(address.sin_port);
    const std::filesystem::path script =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "support" / script_name;
    pid_ = test::spawn_server({test::find_program("python3"), script.string(), std::to_string(fd),
                               (tls / "server.pem").string(), (tls / "server.key").string(),
                               (dir_ / "protocols").string()},
                              dir_ / "out.log");
    ::close(fd);  // the script has its own
  }
  ~Pretender() {
    if (pid_ > 0) test::stop_server(pid_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // What the script logged: for h2_pretender.py the protocol each connection chose, a line
  // each.
  std::string protocols() const { return test::read_all(dir_ / "protocols"); }

 private:
  test::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(Http2Faults, AServerThatOffersHttp2AndFailsAtItIsSpokenToOverHttp11AfterOneLine) {
  DavServer authority_holder(test::Scheme::Https);
  ASSERT_TRUE(authority_holder.running()) << authority_holder.start_error();
  Pretender server(authority_holder.authority().parent_path());

  const auto mux = std::make_shared<Multiplexer>(HttpVersion::Auto);
  const auto client = [&] {
    WebDavClient c(server.url(), "e@example.org", "p", "");
    c.with_ca_file(authority_holder.authority().string());
    c.share_multiplexer(mux);
    return c;
  };
  WebDavClient first = client();
  WebDavClient second = client();
  ::testing::internal::CaptureStderr();
  for (WebDavClient* c : {&first, &second, &first}) {
    Transfer t;
    Result<long> status = c->probe("GET", "a.txt", false, {}, t);
    ASSERT_OK(status);
    EXPECT_EQ(*status, 200);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The reason is curl's, and depends on how the connection broke.
  EXPECT_TRUE(said.starts_with("• " + server.url() + " offers HTTP/2 but failed with it ("))
      << said;
  EXPECT_TRUE(said.ends_with("); its requests go over HTTP/1.1 from now on\n")) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // One try at HTTP/2, then HTTP/1.1 only.
  EXPECT_EQ(server.protocols().substr(0, 3), "h2\n");
  EXPECT_EQ(server.protocols().find("h2", 1), std::string::npos) << server.protocols();
  EXPECT_FALSE(mux->multiplexing());
  EXPECT_FALSE(mux->carries(server.url() + "/x"));
}

TEST(Http2Faults, AStreamTheServerResetsFailsNoReadAndLeavesHttp2On) {
  DavServer authority_holder(test::Scheme::Https);
  ASSERT_TRUE(authority_holder.running()) << authority_holder.start_error();
  Pretender server(authority_holder.authority().parent_path(), "h2_resetter.py");

  const auto mux = std::make_shared<Multiplexer>(HttpVersion::Auto);
  WebDavClient client(server.url(), "e@example.org", "p", "");
  client.with_ca_file(authority_holder.authority().string());
  client.share_multiplexer(mux);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    Transfer t;
    Result<long> status = client.probe("GET", "a.txt", false, {}, t);
    ASSERT_OK(status);
    EXPECT_EQ(*status, 200);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The second request was reset on the shared connection and sent again on one of its own;
  // the third went back to the shared one.
  EXPECT_EQ(server.protocols(), "1 answered\n1 reset\n2 answered\n1 answered\n");
  EXPECT_TRUE(mux->multiplexing());
  EXPECT_TRUE(mux->carries(server.url() + "/x"));
}

// The copy of a reset stream's request sent at once is one of the request's sends under the
// retry policy: counted among the unit's resends, and not sent where the policy would send the
// request no more (its attempts or the unit's budget spent).
TEST(Http2Faults, ARequestSentAgainAfterAResetStreamIsOneOfThePolicysSends) {
  struct Case {
    const char* name;
    int attempts;
    std::uint32_t budget;
    bool through;           // the reset request got its answer
    std::uint32_t resent;   // the unit's resends
    const char* protocols;  // what the server saw
  };
  const Case cases[] = {
      {"sent again", 6, 20, true, 1, "1 answered\n1 reset\n2 answered\n"},
      {"the pass's budget spent", 6, 0, false, 0, "1 answered\n1 reset\n"},
      {"one send a request", 1, 20, false, 0, "1 answered\n1 reset\n"},
  };
  DavServer authority_holder(test::Scheme::Https);
  ASSERT_TRUE(authority_holder.running()) << authority_holder.start_error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pretender server(authority_holder.authority().parent_path(), "h2_resetter.py");
    RetryPolicy policy;
    policy.attempts = c.attempts;
    policy.budget = c.budget;
    const auto retries = std::make_shared<Retries>(policy);
    WebDavClient client(server.url(), "e@example.org", "p", "");
    client.with_ca_file(authority_holder.authority().string());
    client.share_multiplexer(std::make_shared<Multiplexer>(HttpVersion::Auto));
    client.share_retries(retries);
    std::vector<Result<long>> got;
    for (int i = 0; i < 2; ++i) {
      got.push_back(retries->run("GET", [&](int) {
        Transfer t;
        return client.probe("GET", "a.txt", false, {}, t);
      }));
    }
    ASSERT_OK(got[0]);
    if (c.through) {
      ASSERT_OK(got[1]);
      EXPECT_EQ(*got[1], 200);
    } else {
      ASSERT_FALSE(got[1]);
      EXPECT_EQ(got[1].error().fault, NetFault::Broken) << got[1].error().message;
    }
    EXPECT_EQ(retries->resent(), c.resent);
    EXPECT_EQ(server.protocols(), c.protocols);
  }
}

}  // namespace
}  // namespace velto
