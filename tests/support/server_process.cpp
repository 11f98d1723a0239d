/*
 * Runs programs as child processes for the tests: one-off commands that are waited for, and
 * servers that stay up until stopped. A server goes through spawn_server, wait_until_answering and
 * stop_server in that order, and the caller carries its pid between them. Output is appended to
 * log files, which wait_until_answering quotes when a server fails to start.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace velto::test {

namespace fs = std::filesystem;

namespace {

// Sends the child's standard output and error to `log`.
void output_to(const fs::path& log) {
  // The copies made by dup2 stay open across exec, while O_CLOEXEC closes this descriptor.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
}

// The pointers lead into `args`, which must stay alive and unchanged until exec. The null marks
// the end for execv.
std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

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

int run_program(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv = argv_of(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    output_to(log);
    ::execv(argv[0], argv.data());
    // A failed exec shows up as status 127, not as -1; _exit keeps the child from running the test
    // program's exit handlers.
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<Account> server_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* user = ::getpwnam(std::string(SERVER_USER).c_str());
  if (user == nullptr) return std::nullopt;
  return Account{user->pw_uid, user->pw_gid};
}

// With `top` /t and `path` /t/a/b this changes /t/a, then /t/a/b, but not /t. A link is changed
// itself, not its target.
void give_path(const fs::path& top, const fs::path& path, const Account& account) {
  fs::path at = top;
  for (const fs::path& piece : path.lexically_relative(top)) {
    if (piece == ".") continue;
    at /= piece;
    if (::lchown(at.c_str(), account.uid, account.gid) != 0) {
      ADD_FAILURE() << "chown " << at << ": " << std::strerror(errno);
    }
  }
}

pid_t spawn_server(const std::vector<std::string>& args, const fs::path& log,
                   const std::optional<Account>& account) {
  std::vector<char*> argv = argv_of(args);
  // Taken before the fork, so that the child can tell whether its parent has died since.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  output_to(log);
  if (account) {
    // The user goes last: once root is given up, the group calls would be refused.
    if (::setgroups(0, nullptr) != 0 || ::setgid(account->gid) != 0 ||
        ::setuid(account->uid) != 0) {
      _exit(126);
    }
  }
  // Set after the change of user, which would clear it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl, no death signal would come and the server would outlive the
  // test.
  if (::getppid() != parent) _exit(125);
  ::execv(argv[0], argv.data());
  _exit(127);
}

Result<void> wait_until_answering(pid_t& pid, std::string_view name,
                                  const std::function<WebDavClient()>& client,
                                  const std::vector<fs::path>& logs) {
  auto with_logs = [&](std::string text) {
    for (const fs::path& log : logs) text += read_all(log);
    return text;
  };
  const auto deadline = std::chrono::steady_clock::now() + STARTUP_LIMIT;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // A reaped pid may be reused, so the caller must not signal it any more.
      pid = -1;
      return fail(with_logs(std::string(name) + " exited: "));
    }
    WebDavClient probe = client();
    // A server that accepts the connection but stays silent costs one short probe, not the whole
    // wait.
    probe.set_timeout_for_testing(std::chrono::seconds(2));
    if (probe.check_auth()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail(with_logs(std::string(name) + " did not answer within " +
                        std::to_string(STARTUP_LIMIT.count()) + " seconds: "));
}

void stop_server(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = 0;
  // 0 means still running. SIGTERM went to the server alone; SIGKILL can reach its workers because
  // spawn_server gave it a process group of its own.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);  // its whole process group, workers included
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void make_folders(const fs::path& path) {
  std::error_code ec;
  // A folder that already exists is no error.
  fs::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "cannot create " << path << ": " << ec.message();
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) ADD_FAILURE() << "cannot remove " << path << ": " << ec.message();
}

void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    fs::remove_all(e.path(), ec);
  }
}

}  // namespace velto::test
