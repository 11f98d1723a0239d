#include "tests/support/dav_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace velto::test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MODULE_DIR = "/usr/lib/apache2/modules";

}  // namespace

DavServer::DavServer() {
  if (!start()) {
    stop();
    ADD_FAILURE() << "cannot start the WebDAV server: " << error_;
  }
}

DavServer::~DavServer() { stop(); }

std::string DavServer::server_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

WebDavClient DavServer::client(std::string_view remote_base) const {
  return WebDavClient(server_url(), email_, password_, remote_base);
}

SyncConfig DavServer::config_for(const fs::path& local_dir) const {
  SyncConfig config;
  config.serverUrl = server_url();
  config.email = email_;
  config.password = password_;
  config.localDir = local_dir.string();
  return config;
}

fs::path DavServer::account_path(std::string_view email, std::string_view rel) const {
  fs::path p = root_.path() / "data" / std::string(email);
  if (!rel.empty()) p /= std::string(rel);
  return p;
}

fs::path DavServer::data_path(std::string_view rel) const { return account_path(email_, rel); }

void DavServer::give_to_server(const fs::path& path) const {
  // Everything from the account folder down to `path`, so the server may change it later.
  if (const std::optional<Account> user = server_user()) {
    give_path(root_.path() / "data", path, *user);
  }
}

void DavServer::put_file(std::string_view rel, std::string_view content) const {
  const fs::path path = data_path(rel);
  write_text(path, content);
  give_to_server(path);
}

void DavServer::make_folder(std::string_view rel) const {
  const fs::path path = data_path(rel);
  make_folders(path);
  give_to_server(path);
}

void DavServer::remove_path(std::string_view rel) const { remove_tree(data_path(rel)); }

void DavServer::clear() const { empty_folder(data_path()); }

void DavServer::set_account(const std::string& email, const std::string& password) const {
  const fs::path file = root_.path() / "htpasswd";
  std::vector<std::string> args = {find_program("htpasswd"), "-b"};
  if (!fs::exists(file)) args.push_back("-c");
  args.insert(args.end(), {file.string(), email, password});
  if (run_program(args, root_.path() / "htpasswd.log") != 0) {
    ADD_FAILURE() << "htpasswd failed: " << read_all(root_.path() / "htpasswd.log");
  }
  ::chmod(file.c_str(), 0644);  // read by the server's workers, which are not root
  std::error_code ec;
  fs::create_directories(account_path(email), ec);
  give_to_server(account_path(email));
}

bool DavServer::start() {
  const std::string apache = find_program("apache2");
  if (apache.empty()) {
    error_ = "apache2 is not installed (Debian: apt-get install apache2 apache2-utils)";
    return false;
  }
  if (find_program("htpasswd").empty()) {
    error_ = "htpasswd is not installed (Debian: apt-get install apache2-utils)";
    return false;
  }
  const fs::path root = root_.path();
  // The server's workers run as another user and must reach the data below.
  ::chmod(root.c_str(), 0755);
  std::error_code ec;
  for (const char* dir : {"data", "lock", "run"}) fs::create_directories(root / dir, ec);
  if (::geteuid() == 0) {
    const std::optional<Account> user = server_user();
    if (!user) {
      error_ = "the user " + std::string(SERVER_USER) + " is missing";
      return false;
    }
    for (const char* dir : {"data", "lock"}) {
      [[maybe_unused]] const int rc = ::chown((root / dir).c_str(), user->uid, user->gid);
    }
  }
  set_account(email_, password_);

  port_ = free_port();
  const std::string data = (root / "data").string();
  std::string conf;
  conf += "ServerRoot \"" + root.string() + "\"\n";
  conf += "ServerName 127.0.0.1\n";
  conf += "Listen 127.0.0.1:" + std::to_string(port_) + "\n";
  conf += "PidFile \"" + (root / "run" / "httpd.pid").string() + "\"\n";
  conf += "DefaultRuntimeDir \"" + (root / "run").string() + "\"\n";
  conf += "ErrorLog \"" + (root / "error.log").string() + "\"\n";
  conf += "LogLevel warn\n";
  for (const char* module : {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file",
                             "auth_basic", "alias", "dav", "dav_fs"}) {
    conf += "LoadModule " + std::string(module) + "_module " + std::string(MODULE_DIR) + "/mod_" +
            module + ".so\n";
  }
  if (::geteuid() == 0) conf += "User www-data\nGroup www-data\n";
  conf +=
      "StartServers 1\nServerLimit 2\nThreadsPerChild 8\nMaxRequestWorkers 16\n"
      "MinSpareThreads 8\nMaxSpareThreads 16\n"
      "KeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 60\nTimeout 600\n"
      "LimitRequestBody 0\n";
  conf += "DavLockDB \"" + (root / "lock" / "DavLock").string() + "\"\n";
  conf += "<Directory />\n  Require all denied\n  AllowOverride None\n</Directory>\n";
  conf += "Alias /dav/files/ \"" + data + "/\"\n";
  conf += "<Directory \"" + data + "\">\n";
  conf += "  Dav On\n  AuthType Basic\n  AuthName \"velto test\"\n";
  conf += "  AuthUserFile \"" + (root / "htpasswd").string() + "\"\n";
  conf += "  Require valid-user\n</Directory>\n";
  const fs::path conf_path = root / "httpd.conf";
  write_text(conf_path, conf);

  const fs::path log = root / "startup.log";
  if (run_program({apache, "-f", conf_path.string(), "-t"}, log) != 0) {
    error_ = "apache2 rejects its configuration: " + read_all(log);
    return false;
  }

  pid_ = spawn_server({apache, "-f", conf_path.string(), "-k", "start", "-DFOREGROUND"}, log);
  if (pid_ < 0) {
    error_ = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  const Result<void> up =
      wait_until_answering(pid_, "apache2", [this] { return client(); }, {log, root / "error.log"});
  if (!up) error_ = up.error().message;
  return up.has_value();
}

void DavServer::stop() {
  if (pid_ <= 0) return;
  const fs::path pid_file = root_.path() / "run" / "httpd.pid";
  // The PID file names the same process, which we started in the foreground.
  if (const std::string text = read_all(pid_file); !text.empty()) {
    const pid_t listed = static_cast<pid_t>(std::atol(text.c_str()));
    if (listed > 0 && listed != pid_) ADD_FAILURE() << "httpd PID file names " << listed;
  }
  stop_server(pid_);
  pid_ = -1;
}

}  // namespace velto::test
