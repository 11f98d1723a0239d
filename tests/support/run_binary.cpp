/*
 * Runs the built program as a child with its standard streams on pipes or pseudo-terminals and
 * collects what it prints. `spawn()` forks and hands back our ends, and `drain()` reads both
 * outputs, setting a descriptor to -1 at its end; both at -1 means that the output is over.
 * `run_binary()` does all this in one call. `RunningBinary` keeps the descriptors and reads only
 * inside its waiting and stopping calls, so between them a program that prints a lot can block on
 * a full pipe.
 */
#include "tests/support/run_binary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velto::test {

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec leaves the program only the copies that `dup2` puts at 0, 1 and 2. If it kept
    // the write end of its own input, that input would never end.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
};

std::vector<std::string> build_env(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Starts the binary with three pipes; returns the pid and the parent's ends.
int spawn(const std::vector<std::string>& args, const RunOptions& options, int& in_w, int& out_r,
          int& err_r) {
  Pipe in, out, err;
  // A pseudo-terminal in place of a pipe: our end and the program's.
  const auto open_terminal = [](bool wanted, int& near, int& far) {
    // -1 stands both for a terminal that was not asked for and for one that could not be opened;
    // `spawn()` uses the pipe in either case.
    near = far = -1;
    if (!wanted) return;
    if (::openpty(&near, &far, nullptr, nullptr, nullptr) == 0) {
      ::fcntl(near, F_SETFD, FD_CLOEXEC);
      ::fcntl(far, F_SETFD, FD_CLOEXEC);
    } else {
      near = far = -1;
    }
  };
  int terminal = -1, terminal_far = -1, out_terminal = -1, out_terminal_far = -1;
  open_terminal(options.stderr_is_terminal, terminal, terminal_far);
  open_terminal(options.stdout_is_terminal, out_terminal, out_terminal_far);
  // The strings are built before the fork and must outlive `argv` and `envp`, which only point
  // into them. The child of a process with threads should do no more than plain system calls
  // before `execve`.
  const std::vector<std::string> env = build_env(options);
  std::vector<char*> argv;
  const std::string bin = binary_path().string();
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in.r, 0);
    ::dup2(out_terminal_far >= 0 ? out_terminal_far : out.w, 1);
    ::dup2(terminal_far >= 0 ? terminal_far : err.w, 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    // The caller sees 126 or 127 as the exit status. `_exit` skips the exit handlers and buffered
    // output that the child copied from the test process.
    _exit(127);
  }
  ::close(in.r);
  ::close(out.w);
  ::close(err.w);
  // The child's ends are closed by now; while we held a write end ourselves, reading would never
  // reach end of file.
  in_w = in.w;
  out_r = out.r;
  err_r = err.r;
  if (terminal >= 0) {
    // The program's side is its own now; reading ours ends (EIO) once it has exited.
    ::close(terminal_far);
    ::close(err.r);
    err_r = terminal;
  }
  if (out_terminal >= 0) {
    ::close(out_terminal_far);
    ::close(out.r);
    out_r = out_terminal;
  }
  return pid;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      // Only an interrupted write is tried again; any other failure, such as a program that no
      // longer reads, quietly drops the rest.
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Reads whatever is ready on the two descriptors; closes and clears one at end of file.
void drain(int& out_fd, int& err_fd, RunResult& result, int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
  if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
  if (n == 0) return;
  if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    // `revents` also reports a hang-up, not just data, and the read below is what turns that into
    // the end of the stream.
    if (fds[i].revents == 0) continue;
    char buf[65536];
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    // Told by descriptor, not by index: once standard output is closed, standard error is at index
    // 0.
    const bool is_out = fds[i].fd == out_fd;
    if (got > 0) {
      (is_out ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
    } else {
      ::close(fds[i].fd);
      (is_out ? out_fd : err_fd) = -1;
    }
  }
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// `part` must not be empty, or the search would step by 0 and never end. "aaaa" holds "aa" twice,
// at 0 and at 2.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

std::filesystem::path binary_path() { return VELTO_BINARY; }

// `root` itself must exist, or the child cannot change into it and ends with 126.
RunOptions isolated_options(const std::filesystem::path& root) {
  RunOptions o;
  o.env["HOME"] = (root / "home").string();
  o.env["XDG_CONFIG_HOME"] = (root / "xdg").string();
  o.cwd = root;
  return o;
}

std::filesystem::path default_config(const std::filesystem::path& root) {
  return root / "xdg" / "velto-sync" / "config.json";
}

RunResult run_binary(const std::vector<std::string>& args, const RunOptions& options) {
  int in_w = -1, out_r = -1, err_r = -1;
  const pid_t pid = spawn(args, options, in_w, out_r, err_r);
  // A closed pipe must not kill the test when the program exits before reading its input.
  ::signal(SIGPIPE, SIG_IGN);
  write_all(in_w, options.stdin_text);
  ::close(in_w);
  RunResult result;
  while (out_r >= 0 || err_r >= 0) drain(out_r, err_r, result, 1000);
  // Asked for only after both outputs have ended: a program blocked on a full pipe would never
  // exit if we waited first.
  result.status = wait_status(pid);
  return result;
}

RunningBinary::RunningBinary(const std::vector<std::string>& args, const RunOptions& options) {
  int in_w = -1;
  pid_ = spawn(args, options, in_w, out_fd_, err_fd_);
  ::close(in_w);
}

RunningBinary::~RunningBinary() {
  if (!stopped_) stop();
}

void RunningBinary::pump(int timeout_ms) { drain(out_fd_, err_fd_, result_, timeout_ms); }

bool RunningBinary::wait_for_output(const std::string& text, int count,
                                    std::chrono::seconds limit) {
  // Counts over everything printed since the start, so waiting for one more occurrence takes a
  // higher `count`.
  return wait_until([&] { return count_of(result_.out, text) >= static_cast<std::size_t>(count); },
                    limit);
}

bool RunningBinary::wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Nothing more can arrive. The condition was checked after the last read, so output that came
    // just before the end still counts.
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    pump(100);
  }
}

RunResult RunningBinary::finish(std::chrono::seconds limit) {
  // The output ends when the process does.
  wait_until([] { return false; }, limit);
  // An output still open here means that `limit` has passed. After an earlier stop, `stop()` just
  // returns the stored result.
  if (stopped_ || out_fd_ >= 0 || err_fd_ >= 0) return stop();
  stopped_ = true;
  result_.status = wait_status(pid_);
  return result_;
}

RunResult RunningBinary::stop() {
  if (stopped_) return result_;
  stopped_ = true;
  ::kill(pid_, SIGTERM);
  // Keeps reading during the grace period, so that a program printing its last lines does not
  // block on a full pipe.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < deadline) pump(100);
  ::kill(pid_, SIGKILL);
  while (out_fd_ >= 0 || err_fd_ >= 0) pump(100);
  // Reaped last: until then the PID still belongs to the child, even one that has exited, so
  // SIGKILL cannot hit another process.
  wait_status(pid_);
  result_.status = -1;
  return result_;
}

}  // namespace velto::test
