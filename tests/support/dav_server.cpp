#include "tests/support/dav_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace velto::test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MODULE_DIR = "/usr/lib/apache2/modules";
constexpr std::string_view SERVER_USER = "www-data";

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

std::string find_program(std::string_view name) {
  for (const char* dir :
       {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Runs a program with its output in `log`; returns its exit status (-1 when it did not run).
int run_program(const std::vector<std::string>& args, const fs::path& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

bool is_root() { return ::geteuid() == 0; }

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

fs::path DavServer::account_path(std::string_view email, std::string_view rel) const {
  fs::path p = root_.path() / "data" / std::string(email);
  if (!rel.empty()) p /= std::string(rel);
  return p;
}

fs::path DavServer::data_path(std::string_view rel) const { return account_path(email_, rel); }

void DavServer::give_to_server(const fs::path& path) const {
  if (!is_root()) return;
  const passwd* user = ::getpwnam(std::string(SERVER_USER).c_str());
  if (user == nullptr) return;
  // Everything from the account folder down to `path`, so the server may change it later.
  const fs::path data = root_.path() / "data";
  fs::path at = data;
  for (const fs::path& piece : path.lexically_relative(data)) {
    at /= piece;
    if (::lchown(at.c_str(), user->pw_uid, user->pw_gid) != 0) {
      ADD_FAILURE() << "chown " << at << ": " << std::strerror(errno);
    }
  }
}

void DavServer::put_file(std::string_view rel, std::string_view content) const {
  const fs::path path = data_path(rel);
  write_text(path, content);
  give_to_server(path);
}

void DavServer::make_folder(std::string_view rel) const {
  const fs::path path = data_path(rel);
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "cannot create " << path << ": " << ec.message();
  give_to_server(path);
}

void DavServer::remove_path(std::string_view rel) const {
  std::error_code ec;
  fs::remove_all(data_path(rel), ec);
  if (ec) ADD_FAILURE() << "cannot remove " << data_path(rel) << ": " << ec.message();
}

void DavServer::clear() const {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(data_path(), ec)) {
    fs::remove_all(e.path(), ec);
  }
}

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
  if (is_root()) {
    const passwd* user = ::getpwnam(std::string(SERVER_USER).c_str());
    if (user == nullptr) {
      error_ = "the user www-data is missing";
      return false;
    }
    for (const char* dir : {"data", "lock"}) {
      [[maybe_unused]] const int rc = ::chown((root / dir).c_str(), user->pw_uid, user->pw_gid);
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
  if (is_root()) conf += "User www-data\nGroup www-data\n";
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

  const pid_t pid = ::fork();
  if (pid == 0) {
    // httpd must not outlive the tests, even when they crash.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::setpgid(0, 0);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execl(apache.c_str(), apache.c_str(), "-f", conf_path.c_str(), "-k", "start", "-DFOREGROUND",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) {
    error_ = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;

  // Ready once a PROPFIND gets an answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "apache2 exited: " + read_all(log) + read_all(root / "error.log");
      return false;
    }
    WebDavClient probe = client();
    probe.set_timeout_for_testing(std::chrono::seconds(2));
    if (probe.check_auth()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "apache2 did not answer within 30 seconds: " + read_all(root / "error.log");
  return false;
}

void DavServer::stop() {
  if (pid_ <= 0) return;
  const fs::path pid_file = root_.path() / "run" / "httpd.pid";
  pid_t target = pid_;
  // The PID file names the same process, which we started in the foreground.
  if (const std::string text = read_all(pid_file); !text.empty()) {
    const pid_t listed = static_cast<pid_t>(std::atol(text.c_str()));
    if (listed > 0 && listed != pid_) ADD_FAILURE() << "httpd PID file names " << listed;
  }
  ::kill(target, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = 0;
  while (::waitpid(target, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-target, SIGKILL);  // its whole process group, workers included
      ::waitpid(target, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace velto::test
