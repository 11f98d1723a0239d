/*
 * Runs a real nginx, lighttpd or rclone for the tests. The constructor checks the packages first;
 * then `start()` lays out the temp folder, writes the password file, picks a port, generates the
 * configuration and waits until the spawned server answers a client. The helpers that change files
 * work directly on disk and then hand the result to the server's user. `pid_` is the state they
 * share: it is positive only while there is a child to stop, and `running()` reads nothing else.
 */
#include "tests/support/other_servers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace velto::test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NGINX_DAV_MODULE = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";
constexpr std::string_view LIGHTTPD_DAV_MODULE = "/usr/lib/lighttpd/mod_webdav.so";

// nginx and lighttpd are started as www-data when we are root, rather than left to drop
// privileges themselves: a process that changes its user forgets its parent-death signal, and
// would outlive a crashed test. rclone has no such habit and runs as we do.
std::optional<Account> server_account(DavKind kind) {
  // No account means that the server runs as the test process does; `start()` and
  // `give_to_server()` then leave the owners of files alone.
  if (kind == DavKind::Rclone) return std::nullopt;
  return server_user();
}

// The Debian packages `kind` needs that are not installed, separated by ", "; "" when none.
std::string missing_packages(DavKind kind) {
  // Gathers everything that is missing before it returns, so one skip message names all there is
  // to install.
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
  // Outside the switch because `start()` writes the password file with htpasswd for all three
  // servers.
  if (find_program("htpasswd").empty()) missing.push_back("apache2-utils");
  std::string text;
  // The separator goes before each name but the first: "nginx-light" and "apache2-utils" become
  // "nginx-light, apache2-utils".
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
  // In the foreground nginx stays the child that was spawned, so the PID that `stop()` uses is the
  // right one.
  conf += "daemon off;\nworker_processes 1;\n";
  conf += "pid \"" + var + "/nginx.pid\";\n";
  conf += "error_log \"" + var + "/error.log\" warn;\n";
  conf += "events { worker_connections 64; }\n";
  // 0 turns off the limit on request bodies; with nginx's default, larger uploads would be refused
  // with 413.
  conf += "http {\n  access_log off;\n  client_max_body_size 0;\n";
  // nginx creates these folders as it starts, even for the modules no request uses, so each is
  // moved to where the server's user may write.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += "  " + std::string(temp) + "_temp_path \"" + var + "/" + temp + "\";\n";
  }
  conf += "  server {\n";
  conf += "    listen 127.0.0.1:" + std::to_string(l.port) + ";\n";
  conf += "    server_name 127.0.0.1;\n";
  // nginx appends the whole URL path to the root, so "/dav/files/x" is read from www/dav/files/x,
  // the place `data_path()` points to.
  conf += "    root \"" + l.www.string() + "\";\n";
  conf += "    location /dav/files/ {\n";
  // The built-in DAV module handles these methods; PROPFIND and OPTIONS on the next line come from
  // the module loaded at the top.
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
  // mod_auth stands before mod_webdav so that the password is checked before the request is
  // carried out.
  conf += "server.modules = ( \"mod_auth\", \"mod_authn_file\", \"mod_webdav\" )\n";
  conf += "auth.backend = \"htpasswd\"\n";
  conf += "auth.backend.htpasswd.userfile = \"" + l.htpasswd.string() + "\"\n";
  conf +=
      "auth.require = ( \"/dav/files/\" => ( \"method\" => \"basic\", \"realm\" => \"velto "
      "test\", \"require\" => \"valid-user\" ) )\n";
  // WebDAV is switched on for this prefix only, the same one that `auth.require` protects above.
  conf += "$HTTP[\"url\"] =~ \"^/dav/files/\" {\n";
  conf += "  webdav.activate = \"enable\"\n  webdav.is-readonly = \"disable\"\n}\n";
  const fs::path path = l.root / "lighttpd.conf";
  write_text(path, conf);
  // `-D` keeps lighttpd in the foreground, so that it remains our child under the PID we know.
  return {find_program("lighttpd"), "-D", "-f", path.string()};
}

// Unlike the other two, rclone is given www/dav/files itself as its root, and `--baseurl` puts the
// "/dav/files" prefix back. URLs and paths on disk therefore match for all three servers.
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
  // Missing packages are no test failure: `not_installed()` passes this message on as the reason
  // to skip, and `pid_` stays -1.
  if (const std::string missing = missing_packages(K); !missing.empty()) {
    installed_ = false;
    error_ = std::string(name()) + " needs packages that are not installed: " + missing +
             " (scripts/setup installs them)";
    return;
  }
  // `start()` can also fail after the process was spawned, when it never answers. `stop()` then
  // ends that child and resets `pid_`, so `running()` is false, while `error_` keeps the reason.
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
  // Appending an empty path would end the result in a slash, and `parent_path()` in
  // `give_to_server()` would then yield the account folder instead of the folder above it. `rel`
  // must not start with "/", since an absolute path replaces all that stands before it.
  if (!rel.empty()) p /= std::string(rel);
  return p;
}

template <DavKind K>
void OtherDav<K>::give_to_server(const fs::path& path) const {
  const std::optional<Account> account = server_account(K);
  if (!account) return;
  // Everything from the account folder down to `path`, so the server may change it later.
  give_path(data_path().parent_path(), path, *account);
}

template <DavKind K>
void OtherDav<K>::put_file(std::string_view rel, std::string_view content) const {
  const fs::path path = data_path(rel);
  write_text(path, content);
  // Comes after the write, as the path has to exist before its owner can change.
  give_to_server(path);
}

template <DavKind K>
void OtherDav<K>::make_folder(std::string_view rel) const {
  const fs::path path = data_path(rel);
  make_folders(path);
  give_to_server(path);
}

template <DavKind K>
void OtherDav<K>::remove_path(std::string_view rel) const {
  remove_tree(data_path(rel));
}

template <DavKind K>
void OtherDav<K>::clear() const {
  empty_folder(data_path());
}

template <DavKind K>
bool OtherDav<K>::start() {
  const std::optional<Account> account = server_account(K);
  // As root, nginx and lighttpd need the other account, so its absence ends the start here. For
  // rclone, or when we are not root, having no account is the normal case.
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
    // These folders were just created by root, and the server has to write in them. The root
    // folder is left out: the configuration and the password file in it are written by the test
    // process.
    for (const fs::path& dir : {l.var, l.www, l.www / "dav", l.www / "dav" / "files"}) {
      if (::chown(dir.c_str(), account->uid, account->gid) != 0) {
        error_ = "chown " + dir.string() + ": " + std::strerror(errno);
        return false;
      }
    }
    give_to_server(data_path());
  }

  const fs::path log = l.root / "server.log";
  // `-c` creates the file and `-b` takes the password from the arguments, so htpasswd does not
  // stop to ask for it.
  if (run_program({find_program("htpasswd"), "-c", "-b", l.htpasswd.string(), email_, password_},
                  log) != 0) {
    error_ = "htpasswd failed: " + read_all(log);
    return false;
  }
  ::chmod(l.htpasswd.c_str(), 0644);  // read by a server that may not be root

  // Picked only now, as a port is known to be free just at the moment of asking, yet before the
  // command is built, because the port is written into the configuration or the arguments.
  // `client()` needs `port_` as well.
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
  pid_ = spawn_server(command, log, account);
  if (pid_ < 0) {
    error_ = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  // A successful spawn only means that the process exists; the start counts once a client gets an
  // answer. Of the two logs, var/error.log is the one that the nginx and lighttpd configurations
  // name.
  const Result<void> up =
      wait_until_answering(pid_, name(), [this] { return client(); }, {log, l.var / "error.log"});
  if (!up) error_ = up.error().message;
  return up.has_value();
}

template <DavKind K>
void OtherDav<K>::stop() {
  if (pid_ <= 0) return;
  stop_server(pid_);
  // Makes a second call do nothing: after a failed start both the constructor and the destructor
  // come here.
  pid_ = -1;
}

// The member functions are defined in this file, so other files can link only against the kinds
// instantiated here. A new `DavKind` needs a line here and an `extern template` in the header.
template class OtherDav<DavKind::Nginx>;
template class OtherDav<DavKind::Lighttpd>;
template class OtherDav<DavKind::Rclone>;

}  // namespace velto::test
