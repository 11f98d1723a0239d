#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "sync/transport/webdav.h"
#include "tests/support/dav_server.h"
#include "tests/support/temp_dir.h"

namespace velto::test {

// The WebDAV servers people run besides Apache.
enum class DavKind { Nginx, Lighttpd, Rclone };

// One of those servers on 127.0.0.1 (a free port), Basic auth, files below
// "/dav/files/<e-mail>/", run from a generated configuration in a temp folder. Started as our
// own child and stopped by its PID in the destructor; it also goes when the test process dies.
// The same helpers as `DavServer`, so one test can run against all of them.
template <DavKind K>
class OtherDav {
 public:
  OtherDav();
  ~OtherDav();
  OtherDav(const OtherDav&) = delete;
  OtherDav& operator=(const OtherDav&) = delete;

  // "nginx", "lighttpd" or "rclone".
  static std::string_view name();

  // False when a package the server needs is missing: its tests are skipped, not failed.
  bool installed() const { return installed_; }
  // False when the server could not be started; `start_error()` says why.
  bool running() const { return pid_ > 0; }
  const std::string& start_error() const { return error_; }

  // "http://127.0.0.1:PORT"
  std::string server_url() const;
  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }
  // A client for the default account.
  WebDavClient client(std::string_view remote_base = "") const;

  // The on-disk path of `rel` below the default account's folder.
  std::filesystem::path data_path(std::string_view rel = "") const;

  // Change the server side directly on disk, as another client would (owned by the server's
  // user, so requests may change them later).
  void put_file(std::string_view rel, std::string_view content) const;
  void make_folder(std::string_view rel) const;
  void remove_path(std::string_view rel) const;
  // Empties the default account's folder.
  void clear() const;

 private:
  bool start();
  void stop();
  void give_to_server(const std::filesystem::path& path) const;

  TempDir root_;
  std::string email_ = "demo+test@example.com";
  std::string password_ = "s3cret:pa55 wörd";
  int port_ = 0;
  pid_t pid_ = -1;
  bool installed_ = true;
  std::string error_;
};

using NginxDav = OtherDav<DavKind::Nginx>;
using LighttpdDav = OtherDav<DavKind::Lighttpd>;
using RcloneDav = OtherDav<DavKind::Rclone>;

// Apache and the three others, for a typed test that runs against each; named as ServerNames
// says.
using AllServers = ::testing::Types<DavServer, NginxDav, LighttpdDav, RcloneDav>;
struct ServerNames {
  template <typename Server>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<Server, DavServer>) {
      return "apache";
    } else {
      return std::string(Server::name());
    }
  }
};

// Why a server's tests are skipped: the packages it needs are missing. Apache comes with the
// build: "".
inline std::string not_installed(const DavServer&) { return ""; }
template <DavKind K>
std::string not_installed(const OtherDav<K>& server) {
  return server.installed() ? "" : server.start_error();
}

// A typed suite over the servers: one `Server` for all its tests (starting one costs more than
// the tests themselves), cleared before each; a test is skipped where the server is missing.
template <typename Server>
class EachServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (const std::string why = not_installed(*server_); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(server_->running()) << server_->start_error();
    server_->clear();
  }

  inline static Server* server_ = nullptr;
};

extern template class OtherDav<DavKind::Nginx>;
extern template class OtherDav<DavKind::Lighttpd>;
extern template class OtherDav<DavKind::Rclone>;

}  // namespace velto::test
