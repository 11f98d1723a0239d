#include "tests/support/other_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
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
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace velto::test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SERVER_USER = "www-data";
constexpr std::string_view NGINX_DAV_MODULE = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
constexpr std::string_view LIGHTTPD_DAV_MODULE = "/usr/lib/lighttpd/mod_webdav.so";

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

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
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

// The account a server process runs as, when it is not us.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// nginx and lighttpd are started as www-data when we are root, rather than left to drop
// privileges themselves: a process that changes its user forgets its parent-death signal, and
// would outlive a crashed test. rclone has no such habit and runs as we do.
std::optional<Account> server_account(DavKind kind) {
  if (::geteuid() != 0 || kind == DavKind::Rclone) return std::nullopt;
  const passwd* user = ::getpwnam(std::string(SERVER_USER).c_str());
  if (user == nullptr) return std::nullopt;
  return Account{user->pw_uid, user->pw_gid};
}

// The Debian packages `kind` needs that are not installed, separated by ", "; "" when none.
std::string missing_packages(DavKind kind) {
  std::vector<std::string> missing;
  switch (kind) {
    case DavKind::Nginx:
      if (find_program("nginx").empty()) missing.push_back("nginx-light");
      if (::access(std::string(NGINX_DAV_MODULE).c_str(), R_OK) != 0) {
        missing.push_back("libnginx-mod-http-dav-ext");
      }
      break;
    case DavKind::Lighttpd:
      if (find_program("lighttpd").empty()) missing.push_back("lighttpd");
      if (::access(std::string(LIGHTTPD_DAV_MODULE).c_str(), R_OK) != 0) {
        missing.push_back("lighttpd-mod-webdav");
      }
      break;
    case DavKind::Rclone:
      if (find_program("rclone").empty()) missing.push_back("rclone");
      break;
  }
  if (find_program("htpasswd").empty()) missing.push_back("apache2-utils");
  std::string text;
  for (const std::string& m : missing) text += (text.empty() ? "" : ", ") + m;
  return text;
}

struct Layout {
  fs::path root;      // everything below is ours and goes with the test
  fs::path www;       // served as "/": the accounts are in www/dav/files/<e-mail>/
  fs::path var;       // logs, PID file, request bodies: written by the server process
  fs::path htpasswd;  // the accounts' passwords
  int port = 0;
};

// The program and its arguments that serve `layout` in the foreground.
std::vector<std::string> nginx_command(const Layout& l) {
  const std::string var = l.var.string();
  std::string conf;
  conf += "load_module " + std::string(NGINX_DAV_MODULE) + ";\n";
  conf += "daemon off;\nworker_processes 1;\n";
  conf += "pid \"" + var + "/nginx.pid\";\n";
  conf += "error_log \"" + var + "/error.log\" warn;\n";
  conf += "events { worker_connections 64; }\n";
  conf += "http {\n  access_log off;\n  client_max_body_size 0;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += "  " + std::string(temp) + "_temp_path \"" + var + "/" + temp + "\";\n";
  }
  conf += "  server {\n";
  conf += "    listen 127.0.0.1:" + std::to_string(l.port) + ";\n";
  conf += "    server_name 127.0.0.1;\n";
  conf += "    root \"" + l.www.string() + "\";\n";
  conf += "    location /dav/files/ {\n";
  conf += "      dav_methods PUT DELETE MKCOL COPY MOVE;\n";
  conf += "      dav_ext_methods PROPFIND OPTIONS;\n";
  conf += "      dav_access user:rw group:rw all:r;\n";
  conf += "      auth_basic \"velto test\";\n";
  conf += "      auth_basic_user_file \"" + l.htpasswd.string() + "\";\n";
  conf += "    }\n  }\n}\n";
  const fs::path path = l.root / "nginx.conf";
  write_text(path, conf);
  // -e: the built-in error log under /var/log is not ours to write.
  return {find_program("nginx"), "-p", var + "/", "-e", var + "/error.log", "-c", path.string()};
}

std::vector<std::string> lighttpd_command(const Layout& l) {
  const std::string var = l.var.string();
  std::string conf;
  conf += "server.document-root = \"" + l.www.string() + "\"\n";
  conf += "server.bind = \"127.0.0.1\"\n";
  conf += "server.port = " + std::to_string(l.port) + "\n";
  conf += "server.errorlog = \"" + var + "/error.log\"\n";
  conf += "server.upload-dirs = ( \"" + var + "\" )\n";
  conf += "server.modules = ( \"mod_auth\", \"mod_authn_file\", \"mod_webdav\" )\n";
  conf += "auth.backend = \"htpasswd\"\n";
  conf += "auth.backend.htpasswd.userfile = \"" + l.htpasswd.string() + "\"\n";
  conf +=
      "auth.require = ( \"/dav/files/\" => ( \"method\" => \"basic\", \"realm\" => \"velto "
      "test\", \"require\" => \"valid-user\" ) )\n";
  conf += "$HTTP[\"url\"] =~ \"^/dav/files/\" {\n";
  conf += "  webdav.activate = \"enable\"\n  webdav.is-readonly = \"disable\"\n}\n";
  const fs::path path = l.root / "lighttpd.conf";
  write_text(path, conf);
  return {find_program("lighttpd"), "-D", "-f", path.string()};
}

std::vector<std::string> rclone_command(const Layout& l) {
  const fs::path conf = l.root / "rclone.conf";
  write_text(conf, "");  // an empty configuration of our own, never the user's
  // No directory cache: the tests change the served folder on disk behind rclone's back.
  return {find_program("rclone"),
          "serve",
          "webdav",
          (l.www / "dav" / "files").string(),
          "--config",
          conf.string(),
          "--cache-dir",
          (l.var / "cache").string(),
          "--addr",
          "127.0.0.1:" + std::to_string(l.port),
          "--baseurl",
          "/dav/files",
          "--htpasswd",
          l.htpasswd.string(),
          "--dir-cache-time",
          "0s",
          "--poll-interval",
          "0"};
}

// Starts `args` in its own process group with its output in `log`, as `account` when given.
// The child gets SIGTERM when we die, so no server outlives a crashed test.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log,
            const std::optional<Account>& account) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  if (account) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(account->gid) != 0 ||
        ::setuid(account->uid) != 0) {
      _exit(126);
    }
  }
  // Set after the change of user, which would clear it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) _exit(125);
  ::execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

template <DavKind K>
std::string_view OtherDav<K>::name() {
  switch (K) {
    case DavKind::Nginx:
      return "nginx";
    case DavKind::Lighttpd:
      return "lighttpd";
    case DavKind::Rclone:
      return "rclone";
  }
  return "";
}

template <DavKind K>
OtherDav<K>::OtherDav() {
  if (const std::string missing = missing_packages(K); !missing.empty()) {
    installed_ = false;
    error_ = std::string(name()) + " needs packages that are not installed: " + missing +
             " (scripts/setup installs them)";
    return;
  }
  if (!start()) {
    stop();
    ADD_FAILURE() << "cannot start " << name() << ": " << error_;
  }
}

template <DavKind K>
OtherDav<K>::~OtherDav() {
  stop();
}

template <DavKind K>
std::string OtherDav<K>::server_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

template <DavKind K>
WebDavClient OtherDav<K>::client(std::string_view remote_base) const {
  return WebDavClient(server_url(), email_, password_, remote_base);
}

template <DavKind K>
fs::path OtherDav<K>::data_path(std::string_view rel) const {
  fs::path p = root_.path() / "www" / "dav" / "files" / email_;
  if (!rel.empty()) p /= std::string(rel);
  return p;
}

template <DavKind K>
void OtherDav<K>::give_to_server(const fs::path& path) const {
  const std::optional<Account> account = server_account(K);
  if (!account) return;
  // Everything from the account folder down to `path`, so the server may change it later.
  fs::path at = data_path();
  auto chown_one = [&] {
    if (::lchown(at.c_str(), account->uid, account->gid) != 0) {
      ADD_FAILURE() << "chown " << at << ": " << std::strerror(errno);
    }
  };
  chown_one();
  for (const fs::path& piece : path.lexically_relative(data_path())) {
    if (piece == ".") continue;
    at /= piece;
    chown_one();
  }
}

template <DavKind K>
void OtherDav<K>::put_file(std::string_view rel, std::string_view content) const {
  const fs::path path = data_path(rel);
  write_text(path, content);
  give_to_server(path);
}

template <DavKind K>
void OtherDav<K>::make_folder(std::string_view rel) const {
  const fs::path path = data_path(rel);
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "cannot create " << path << ": " << ec.message();
  give_to_server(path);
}

template <DavKind K>
void OtherDav<K>::remove_path(std::string_view rel) const {
  std::error_code ec;
  fs::remove_all(data_path(rel), ec);
  if (ec) ADD_FAILURE() << "cannot remove " << data_path(rel) << ": " << ec.message();
}

template <DavKind K>
void OtherDav<K>::clear() const {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(data_path(), ec)) {
    fs::remove_all(e.path(), ec);
  }
}

template <DavKind K>
bool OtherDav<K>::start() {
  const std::optional<Account> account = server_account(K);
  if (::geteuid() == 0 && K != DavKind::Rclone && !account) {
    error_ = "the user " + std::string(SERVER_USER) + " is missing";
    return false;
  }
  Layout l;
  l.root = root_.path();
  l.www = l.root / "www";
  l.var = l.root / "var";
  l.htpasswd = l.root / "htpasswd";
  // The server may run as another user and must reach the data below.
  ::chmod(l.root.c_str(), 0755);
  std::error_code ec;
  fs::create_directories(data_path(), ec);
  fs::create_directories(l.var, ec);
  if (ec) {
    error_ = "cannot create " + l.root.string() + ": " + ec.message();
    return false;
  }
  if (account) {
    for (const fs::path& dir : {l.var, l.www, l.www / "dav", l.www / "dav" / "files"}) {
      if (::chown(dir.c_str(), account->uid, account->gid) != 0) {
        error_ = "chown " + dir.string() + ": " + std::strerror(errno);
        return false;
      }
    }
    give_to_server(data_path());
  }

  const fs::path log = l.root / "server.log";
  if (run_program({find_program("htpasswd"), "-c", "-b", l.htpasswd.string(), email_, password_},
                  log) != 0) {
    error_ = "htpasswd failed: " + read_all(log);
    return false;
  }
  ::chmod(l.htpasswd.c_str(), 0644);  // read by a server that may not be root

  port_ = free_port();
  l.port = port_;
  std::vector<std::string> command;
  switch (K) {
    case DavKind::Nginx:
      command = nginx_command(l);
      break;
    case DavKind::Lighttpd:
      command = lighttpd_command(l);
      break;
    case DavKind::Rclone:
      command = rclone_command(l);
      break;
  }
  const pid_t pid = spawn(command, log, account);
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
      error_ = std::string(name()) + " exited: " + read_all(log) + read_all(l.var / "error.log");
      return false;
    }
    WebDavClient probe = client();
    probe.set_timeout_for_testing(std::chrono::seconds(2));
    if (probe.check_auth()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = std::string(name()) + " did not answer within 30 seconds: " + read_all(log) +
           read_all(l.var / "error.log");
  return false;
}

template <DavKind K>
void OtherDav<K>::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);  // its whole process group, workers included
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

template class OtherDav<DavKind::Nginx>;
template class OtherDav<DavKind::Lighttpd>;
template class OtherDav<DavKind::Rclone>;

}  // namespace velto::test
