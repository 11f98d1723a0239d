#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "sync/state/config.h"
#include "sync/transport/webdav.h"
#include "tests/support/temp_dir.h"

namespace velto::test {

// What a DavServer speaks.
enum class Scheme { Http, Https };

// Whether a DavServer over https offers HTTP/2 (mod_http2) besides HTTP/1.1.
enum class Http2 { Off, On };

// Whether a DavServer lists a whole tree for one PROPFIND with "Depth: infinity", or refuses
// with 403, as Apache does unless told otherwise.
enum class DepthInfinity { Off, On };

// Apache httpd with mod_dav on 127.0.0.1 (a free port), Basic auth, files below
// "/dav/files/<e-mail>/", run from a generated configuration in a temp folder. Stopped by
// its own PID in the destructor; it also goes when the test process dies.
//
// With Https (mod_ssl), its certificate names 127.0.0.1 and localhost and is signed by an
// authority made with openssl(1) for this server alone, so no system trusts it; a second port
// serves a certificate of the same authority made out for another host, wrong.example.
class DavServer {
 public:
  // With `most_streams` above 0, an HTTP/2 connection carries at most that many requests at
  // once (H2MaxSessionStreams; 100 otherwise).
  explicit DavServer(Scheme scheme = Scheme::Http, DepthInfinity depth = DepthInfinity::Off,
                     Http2 http2 = Http2::Off, int most_streams = 0);
  ~DavServer();
  DavServer(const DavServer&) = delete;
  DavServer& operator=(const DavServer&) = delete;

  // False when httpd could not be started; `start_error()` says why.
  bool running() const { return pid_ > 0; }
  const std::string& start_error() const { return error_; }

  // "http://127.0.0.1:PORT", or "https://..." with Https.
  std::string server_url() const;
  int port() const { return port_; }
  DepthInfinity depth_infinity() const { return depth_; }
  Http2 http2() const { return http2_; }
  // Every request the server answered so far, a line each: "<protocol> <method> <status> <path>
  // <client port>", the protocol as the request came ("HTTP/1.1", "HTTP/2.0"); one client port
  // is one connection. The log is written as each request ends.
  std::vector<std::string> requests() const;
  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }
  // Https only: the authority's certificate (a PEM file), and the URL of the port whose
  // certificate is made out for wrong.example.
  std::filesystem::path authority() const;
  std::string wrong_host_url() const;
  // A client for the default account (trusting the authority with Https).
  WebDavClient client(std::string_view remote_base = "") const;
  // Settings that sync `local_dir` with the default account (trusting the authority with
  // Https; other fields at their defaults).
  SyncConfig config_for(const std::filesystem::path& local_dir) const;

  // The on-disk path of `rel` below the default account's folder.
  std::filesystem::path data_path(std::string_view rel = "") const;
  // The on-disk path of `rel` below another account's folder.
  std::filesystem::path account_path(std::string_view email, std::string_view rel = "") const;

  // Change the server side directly on disk, as another client would (owned by the server's
  // user, so requests may change them later).
  void put_file(std::string_view rel, std::string_view content) const;
  // As put_file, with a time of its own long in the past: Apache lists the tag of a file
  // changed within the current second as weak, and this one's as strong at once. Each call
  // takes another second, so that no two versions share a tag.
  void put_settled_file(std::string_view rel, std::string_view content) const;
  void make_folder(std::string_view rel) const;
  void remove_path(std::string_view rel) const;
  // Renames on disk, making the folders above `to`, as another client's MOVE would: the data
  // keeps its inode and time, and so the server's tag.
  void move_path(std::string_view from, std::string_view to) const;
  // Dates a file back by an hour and `offset` seconds, so that the server's tag of it is strong
  // (it marks tags weak within a second of a change) and differs from its neighbours' tags.
  void date_back(std::string_view rel, int offset = 0) const;
  // Empties the default account's folder.
  void clear() const;
  // Apache's graceful restart: connections finish the requests they carry and close (an HTTP/2
  // one with a GOAWAY frame), and later requests need new ones. Returns once it is asked for.
  void restart_gracefully() const;

  // Adds an account (or changes its password) and creates its folder.
  void set_account(const std::string& email, const std::string& password) const;

 private:
  bool start();
  void stop();
  void give_to_server(const std::filesystem::path& path) const;
  // The mod_ssl part of the configuration, after making the certificates it names.
  [[nodiscard]] Result<std::string> tls_configuration();

  TempDir root_;
  Scheme scheme_;
  DepthInfinity depth_;
  Http2 http2_;
  int most_streams_;
  std::string email_ = "demo+test@example.com";
  std::string password_ = "s3cret:pa55 wörd";
  int port_ = 0;
  int wrong_host_port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// A fixture with one server for the whole suite, emptied before each test. A fixture that adds
// to `SetUp` calls this one first and stops on a fatal failure.
class DavSuite : public ::testing::Test {
 protected:
  // One server per suite: starting httpd costs more than the tests themselves.
  static void SetUpTestSuite() { server_ = new DavServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->running()) << server_->start_error();
    server_->clear();
  }

  inline static DavServer* server_ = nullptr;
};

// The same over https.
class HttpsDavSuite : public DavSuite {
 protected:
  static void SetUpTestSuite() { server_ = new DavServer(Scheme::Https); }
};

// `Suite` (an HttpsDavSuite) with its tests run against a server that offers HTTP/2 and one
// that does not, as the test's parameter says; the server starts with the first test.
// Instantiate with BOTH_PROTOCOLS and protocol_name.
template <typename Suite>
class BothProtocols : public Suite, public ::testing::WithParamInterface<Http2> {
 protected:
  static void SetUpTestSuite() {}
  void SetUp() override {
    DavServer*& server = Suite::server_;
    if (server == nullptr || server->http2() != this->GetParam()) {
      delete server;
      server = new DavServer(Scheme::Https, DepthInfinity::Off, this->GetParam());
    }
    Suite::SetUp();
  }
};

inline void PrintTo(Http2 http2, std::ostream* out) {
  *out << (http2 == Http2::On ? "HTTP/2 offered" : "HTTP/1.1 only");
}

inline const auto BOTH_PROTOCOLS = ::testing::Values(Http2::Off, Http2::On);
inline std::string protocol_name(const ::testing::TestParamInfo<Http2>& info) {
  return info.param == Http2::On ? "Http2" : "Http1";
}

// `Suite` (a DavSuite) with its tests run against a server that lists whole trees and
// against one that refuses to (the client then lists folder by folder), as the test's
// parameter says; the server starts with the first test. Instantiate with BOTH_LISTINGS and
// listing_name.
template <typename Suite>
class BothListings : public Suite, public ::testing::WithParamInterface<DepthInfinity> {
 protected:
  static void SetUpTestSuite() {}
  void SetUp() override {
    DavServer*& server = Suite::server_;
    if (server == nullptr || server->depth_infinity() != this->GetParam()) {
      delete server;
      server = new DavServer(Scheme::Http, this->GetParam());
    }
    Suite::SetUp();
  }
};

// How test names and failures show the setting.
inline void PrintTo(DepthInfinity depth, std::ostream* out) {
  *out << (depth == DepthInfinity::On ? "DavDepthInfinity On" : "DavDepthInfinity Off");
}

inline const auto BOTH_LISTINGS = ::testing::Values(DepthInfinity::Off, DepthInfinity::On);
inline std::string listing_name(const ::testing::TestParamInfo<DepthInfinity>& info) {
  return info.param == DepthInfinity::On ? "WholeTrees" : "FolderByFolder";
}

}  // namespace velto::test
