/*
 * Runs a private Apache httpd for tests: it writes the configuration, password file and
 * certificates into a temp folder, starts httpd as a child process and changes the served files
 * directly on disk. The constructor calls start(), which prepares all files before it spawns httpd
 * and then waits for an answer; on failure it cleans up through stop() and leaves the reason in
 * error_. What the tests write is handed to the server's user, so that later requests can change
 * it. The access log that httpd writes is what requests() reads back.
 */
#include "tests/support/dav_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace velto::test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MODULE_DIR = "/usr/lib/apache2/modules";

// For "dav_fs" this gives "LoadModule dav_fs_module /usr/lib/apache2/modules/mod_dav_fs.so".
std::string load_module(std::string_view module) {
  return "LoadModule " + std::string(module) + "_module " + std::string(MODULE_DIR) + "/mod_" +
         std::string(module) + ".so\n";
}

// The server certificates, by file name: the host names each is made out for.
struct Certificate {
  std::string_view name;
  std::string_view subject_alt_names;
};
constexpr Certificate SERVER_CERTIFICATE = {"server", "IP:127.0.0.1,DNS:localhost"};
constexpr Certificate WRONG_HOST_CERTIFICATE = {"wrong", "DNS:wrong.example"};

// Runs openssl(1) with `args`; the error quotes what it said.
Result<void> openssl(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> command = {find_program("openssl")};
  command.insert(command.end(), args.begin(), args.end());
  if (run_program(command, log) == 0) return {};
  // `args` must not be empty: its first entry, "req" or "x509" here, names the step that failed.
  return fail("openssl " + args.front() + " failed: " + read_all(log));
}

// In `dir`: the authority (ca.pem, ca.key), and each server certificate it signed (NAME.pem,
// NAME.key). Small elliptic-curve keys: made in milliseconds.
Result<void> make_certificates(const fs::path& dir) {
  if (find_program("openssl").empty()) {
    return fail("openssl is not installed (Debian: apt-get install openssl)");
  }
  const fs::path log = dir / "openssl.log";
  const auto path = [&](std::string_view name, std::string_view ext) {
    return (dir / (std::string(name) + std::string(ext))).string();
  };
  // The keys stay unencrypted, because httpd would otherwise ask for a passphrase when it starts.
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-noenc"};
  std::vector<std::string> authority = {"req", "-x509"};
  authority.insert(authority.end(), new_key.begin(), new_key.end());
  authority.insert(authority.end(), {"-keyout", path("ca", ".key"), "-out", path("ca", ".pem"),
                                     "-days", "30", "-subj", "/CN=velto test authority", "-addext",
                                     "basicConstraints=critical,CA:TRUE", "-addext",
                                     "keyUsage=critical,keyCertSign,cRLSign"});
  if (Result<void> made = openssl(authority, log); !made) return made;

  // Certificates of one authority need distinct serial numbers: "server" gets 1 and "wrong" gets
  // 2.
  int serial = 1;
  for (const Certificate& c : {SERVER_CERTIFICATE, WRONG_HOST_CERTIFICATE}) {
    std::vector<std::string> request = {"req", "-new"};
    request.insert(request.end(), new_key.begin(), new_key.end());
    request.insert(request.end(), {"-keyout", path(c.name, ".key"), "-out", path(c.name, ".csr"),
                                   "-subj", "/CN=" + std::string(c.name)});
    if (Result<void> made = openssl(request, log); !made) return made;
    // The request carries only a common name. The host names that clients check come from this
    // extension file, which the signing step below reads.
    write_text(path(c.name, ".ext"), "subjectAltName=" + std::string(c.subject_alt_names) +
                                         "\nbasicConstraints=CA:FALSE\n"
                                         "extendedKeyUsage=serverAuth\n");
    const std::vector<std::string> sign = {"x509",        "-req",
                                           "-in",         path(c.name, ".csr"),
                                           "-CA",         path("ca", ".pem"),
                                           "-CAkey",      path("ca", ".key"),
                                           "-set_serial", std::to_string(serial++),
                                           "-days",       "30",
                                           "-extfile",    path(c.name, ".ext"),
                                           "-out",        path(c.name, ".pem")};
    if (Result<void> made = openssl(sign, log); !made) return made;
  }
  return {};
}

}  // namespace

// A failed start does not throw: the object stays usable for running() and start_error(). Calling
// stop() first also ends a process that was spawned but never answered, and sets pid_ back so that
// running() is false.
DavServer::DavServer(Scheme scheme, DepthInfinity depth, Http2 http2, int most_streams)
    : scheme_(scheme), depth_(depth), http2_(http2), most_streams_(most_streams) {
  if (!start()) {
    stop();
    ADD_FAILURE() << "cannot start the WebDAV server: " << error_;
  }
}

DavServer::~DavServer() { stop(); }

std::string DavServer::server_url() const {
  return (scheme_ == Scheme::Https ? "https" : "http") + std::string("://127.0.0.1:") +
         std::to_string(port_);
}

fs::path DavServer::authority() const { return root_.path() / "tls" / "ca.pem"; }

std::string DavServer::wrong_host_url() const {
  return "https://127.0.0.1:" + std::to_string(wrong_host_port_);
}

WebDavClient DavServer::client(std::string_view remote_base) const {
  WebDavClient client(server_url(), email_, password_, remote_base);
  if (scheme_ == Scheme::Https) client.with_ca_file(authority().string());
  return client;
}

SyncConfig DavServer::config_for(const fs::path& local_dir) const {
  SyncConfig config;
  config.serverUrl = server_url();
  config.email = email_;
  config.password = password_;
  config.localDir = local_dir.string();
  if (scheme_ == Scheme::Https) config.caFile = authority().string();
  return config;
}

fs::path DavServer::account_path(std::string_view email, std::string_view rel) const {
  fs::path p = root_.path() / "data" / std::string(email);
  // Appending an empty path would leave a trailing slash. `rel` must be relative, since appending
  // an absolute path replaces everything before it.
  if (!rel.empty()) p /= std::string(rel);
  return p;
}

fs::path DavServer::data_path(std::string_view rel) const { return account_path(email_, rel); }

// Leaves ownership as it is when server_user() finds no account.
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

void DavServer::put_settled_file(std::string_view rel, std::string_view content) const {
  // 2023-11-14 and on: long enough ago for any test process.
  static std::atomic<std::int64_t> next_second{1'700'000'000};
  // The file is written before its time is set, because writing would set the time to now again.
  put_file(rel, content);
  // The counter is shared by all servers in the process, and being atomic it gives concurrent
  // calls different seconds: the first takes 1700000000, the next 1700000001.
  const std::int64_t second = next_second++;
  const timespec times[2] = {{second, 0}, {second, 0}};
  if (::utimensat(AT_FDCWD, data_path(rel).c_str(), times, 0) != 0) {
    ADD_FAILURE() << "cannot set the time of " << data_path(rel) << ": " << std::strerror(errno);
  }
}

void DavServer::make_folder(std::string_view rel) const {
  const fs::path path = data_path(rel);
  make_folders(path);
  give_to_server(path);
}

void DavServer::remove_path(std::string_view rel) const { remove_tree(data_path(rel)); }

void DavServer::move_path(std::string_view from, std::string_view to) const {
  const fs::path target = data_path(to);
  make_folders(target.parent_path());
  // Only the folders are handed over; the moved entry keeps the owner it had, as a rename does not
  // change it.
  give_to_server(target.parent_path());
  fs::rename(data_path(from), target);
}

// With `offset` 0 the file is dated 3600 seconds back, with 5 it is 3605. Give neighbouring files
// different offsets to keep their times apart. Throws when the file does not exist.
void DavServer::date_back(std::string_view rel, int offset) const {
  fs::last_write_time(data_path(rel), fs::file_time_type::clock::now() - std::chrono::hours(1) -
                                          std::chrono::seconds(offset));
}

// The access log lies outside this folder, so requests() still returns the lines of earlier tests.
void DavServer::clear() const { empty_folder(data_path()); }

void DavServer::restart_gracefully() const {
  const fs::path conf = root_.path() / "httpd.conf";
  // This second apache2 only signals the running one, which it finds through the PidFile line of
  // the same configuration.
  if (run_program({find_program("apache2"), "-f", conf.string(), "-k", "graceful"},
                  root_.path() / "graceful.log") != 0) {
    ADD_FAILURE() << "apache2 -k graceful failed: " << read_all(root_.path() / "graceful.log");
  }
}

// Splits the log at newlines and drops empty lines: "a\n\nb" gives "a" and "b". A last line
// without a newline is kept too; `start` then moves past the end of the text, which ends the loop.
std::vector<std::string> DavServer::requests() const {
  std::vector<std::string> lines;
  const std::string text = read_all(root_.path() / "access.log");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void DavServer::set_account(const std::string& email, const std::string& password) const {
  const fs::path file = root_.path() / "htpasswd";
  std::vector<std::string> args = {find_program("htpasswd"), "-b"};
  // With -c, htpasswd starts a new file and would discard the accounts already in it, so it is
  // passed for the first account only.
  if (!fs::exists(file)) args.push_back("-c");
  args.insert(args.end(), {file.string(), email, password});
  if (run_program(args, root_.path() / "htpasswd.log") != 0) {
    ADD_FAILURE() << "htpasswd failed: " << read_all(root_.path() / "htpasswd.log");
  }
  ::chmod(file.c_str(), 0644);  // read by the server's workers, which are not root
  std::error_code ec;
  // An existing folder is no error here, so changing a password keeps the account's files.
  fs::create_directories(account_path(email), ec);
  give_to_server(account_path(email));
}

// Each early return sets error_ first, since the constructor reports it. The order matters: the
// folders, accounts, port and certificates must be there before the configuration that names them
// is tested and used.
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
  // Only httpd started by root switches its workers to another user. Otherwise they run as the
  // test's own user, who already owns these folders.
  if (::geteuid() == 0) {
    const std::optional<Account> user = server_user();
    if (!user) {
      error_ = "the user " + std::string(SERVER_USER) + " is missing";
      return false;
    }
    // The workers write files and locks, so they need these two. The "run" folder stays with root,
    // whose parent process writes the PID file.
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
  conf += "CustomLog \"" + (root / "access.log").string() + "\" \"%H %m %>s %U %{remote}p\"\n";
  // Keep "dav" before "dav_fs", which uses its symbols and cannot load without it.
  for (const char* module : {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file",
                             "auth_basic", "alias", "dav", "dav_fs"}) {
    conf += load_module(module);
  }
  if (scheme_ == Scheme::Https) {
    // Needs port_ to be set already, because the second port must differ from it.
    Result<std::string> tls = tls_configuration();
    if (!tls) {
      error_ = tls.error().message;
      return false;
    }
    conf += *tls;
  }
  if (::geteuid() == 0) conf += "User www-data\nGroup www-data\n";
  // The limits belong together: 2 processes of 8 threads make the 16 workers. A 0 means no limit,
  // so httpd neither closes a connection after a number of requests nor refuses a large upload.
  conf +=
      "StartServers 1\nServerLimit 2\nThreadsPerChild 8\nMaxRequestWorkers 16\n"
      "MinSpareThreads 8\nMaxSpareThreads 16\n"
      "KeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 60\nTimeout 600\n"
      "LimitRequestBody 0\n";
  conf += "DavLockDB \"" + (root / "lock" / "DavLock").string() + "\"\n";
  // Denies the whole file system first; the section for the data folder below is more specific, so
  // it overrides this for the served files.
  conf += "<Directory />\n  Require all denied\n  AllowOverride None\n</Directory>\n";
  // Both sides end in a slash, so "/dav/files/a/x" maps to "a/x" below the data folder.
  conf += "Alias /dav/files/ \"" + data + "/\"\n";
  conf += "<Directory \"" + data + "\">\n";
  conf += "  Dav On\n  AuthType Basic\n  AuthName \"velto test\"\n";
  if (depth_ == DepthInfinity::On) conf += "  DavDepthInfinity On\n";
  conf += "  AuthUserFile \"" + (root / "htpasswd").string() + "\"\n";
  conf += "  Require valid-user\n</Directory>\n";
  const fs::path conf_path = root / "httpd.conf";
  write_text(conf_path, conf);

  const fs::path log = root / "startup.log";
  // Only checks the syntax and exits, so a mistake in the configuration is reported in Apache's
  // own words before anything is spawned.
  if (run_program({apache, "-f", conf_path.string(), "-t"}, log) != 0) {
    error_ = "apache2 rejects its configuration: " + read_all(log);
    return false;
  }

  // In the foreground httpd does not detach, so pid_ is the server itself and not a parent that
  // exits at once. stop() relies on this.
  pid_ = spawn_server({apache, "-f", conf_path.string(), "-k", "start", "-DFOREGROUND"}, log);
  if (pid_ < 0) {
    error_ = std::string("fork failed: ") + std::strerror(errno);
    return false;
  }
  const Result<void> up =
      wait_until_answering(pid_, "apache2", [this] { return client(); }, {log, root / "error.log"});
  if (!up) {
    error_ = up.error().message;
    return false;
  }
  // Apache logs a request once it has answered it: the first test must not see the log line
  // of the request that found the server up.
  const auto deadline = std::chrono::steady_clock::now() + STARTUP_LIMIT;
  // Reaching the deadline is not a failure: the server has answered by then, and start() still
  // returns true.
  while (requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Makes the certificates, then returns the lines that turn on TLS for the main port and add a
// second port with the wrong-host certificate. The paths in these lines must match the names that
// make_certificates() gives its files.
Result<std::string> DavServer::tls_configuration() {
  const fs::path dir = root_.path() / "tls";
  make_folders(dir);
  if (Result<void> made = make_certificates(dir); !made) return std::unexpected(made.error());
  const auto cert_lines = [&](const Certificate& c) {
    const std::string base = (dir / std::string(c.name)).string();
    return "SSLEngine on\nSSLCertificateFile \"" + base + ".pem\"\nSSLCertificateKeyFile \"" +
           base + ".key\"\n";
  };
  // Nothing listens on port_ yet, so free_port() may hand out the same number again.
  do {
    wrong_host_port_ = free_port();
  } while (wrong_host_port_ == port_);
  const std::string wrong_host = "127.0.0.1:" + std::to_string(wrong_host_port_);

  // The first module provides the "shmcb" store that the SSLSessionCache line below asks for.
  std::string conf = load_module("socache_shmcb") + load_module("ssl");
  if (http2_ == Http2::On) {
    // mod_http2 needs a threaded MPM, as the event MPM above is.
    conf += load_module("http2") + "Protocols h2 http/1.1\n";
    // At 0 the line is left out and Apache's own limit applies.
    if (most_streams_ > 0) conf += "H2MaxSessionStreams " + std::to_string(most_streams_) + "\n";
  } else {
    conf += "Protocols http/1.1\n";
  }
  conf += "SSLSessionCache \"shmcb:" + (root_.path() / "run" / "ssl_cache").string() + "\"\n";
  conf += cert_lines(SERVER_CERTIFICATE);
  conf += "Listen " + wrong_host + "\n";
  // This section matches the second port only; requests to the main port fall to the settings
  // outside it, with the certificate for 127.0.0.1.
  conf += "<VirtualHost " + wrong_host + ">\nServerName wrong.example\n" +
          cert_lines(WRONG_HOST_CERTIFICATE) + "</VirtualHost>\n";
  return conf;
}

// Does nothing when no process is running, so the destructor may call it again after a failed
// start.
void DavServer::stop() {
  if (pid_ <= 0) return;
  // Read before the server is stopped, because httpd removes its PID file when it ends. A missing
  // or empty file skips the check.
  const fs::path pid_file = root_.path() / "run" / "httpd.pid";
  // The PID file names the same process, which we started in the foreground.
  if (const std::string text = read_all(pid_file); !text.empty()) {
    // Text that is not a number becomes 0, which the next line ignores.
    const pid_t listed = static_cast<pid_t>(std::atol(text.c_str()));
    if (listed > 0 && listed != pid_) ADD_FAILURE() << "httpd PID file names " << listed;
  }
  stop_server(pid_);
  // Makes running() false and a second stop() harmless: the old number may by then belong to
  // another process.
  pid_ = -1;
}

}  // namespace velto::test
