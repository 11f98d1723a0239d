#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

// How many times `part` occurs in `text`, without overlaps.
std::size_t count_of(const std::string& text, const std::string& part);

// What a finished run of the program printed and how it ended.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when it did not exit normally
};

struct RunOptions {
  // Replaces or adds variables of the inherited environment; an empty optional unsets one.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path cwd;  // empty: the test's own working directory
  std::string stdin_text;     // fed to standard input, which is then closed
  // Standard error is a pseudo-terminal (`err` then holds the raw bytes written to it).
  bool stderr_is_terminal = false;
  // Standard output is a pseudo-terminal (`out` then holds the raw bytes written to it, each
  // line end as the terminal shows it, "\r\n").
  bool stdout_is_terminal = false;
};

// Options with HOME (`root`/home) and XDG_CONFIG_HOME (`root`/xdg) in `root`, run from `root`,
// so no test sees a real account.
RunOptions isolated_options(const std::filesystem::path& root);
// The configuration file the program reads by default under `isolated_options(root)`.
std::filesystem::path default_config(const std::filesystem::path& root);

// Runs the built velto-drive with `args` and waits for it.
RunResult run_binary(const std::vector<std::string>& args, const RunOptions& options = {});

// A velto-drive that keeps running (watch); its output is collected until it is stopped.
class RunningBinary {
 public:
  RunningBinary(const std::vector<std::string>& args, const RunOptions& options = {});
  ~RunningBinary();  // kills the process if it still runs
  RunningBinary(const RunningBinary&) = delete;
  RunningBinary& operator=(const RunningBinary&) = delete;

  // Waits until standard output holds `count` occurrences of `text`, or `limit` passes.
  bool wait_for_output(const std::string& text, int count, std::chrono::seconds limit);
  // Waits until `condition` holds, checking it about every 100 ms while the output is read, or
  // until `limit` passes; false then.
  bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit);
  // Standard output so far.
  const std::string& output() const { return result_.out; }
  // Standard error so far.
  const std::string& errors() const { return result_.err; }
  // Waits until the process ends by itself, `limit` at most (then it is stopped), and returns
  // what it printed and how it ended.
  RunResult finish(std::chrono::seconds limit);
  // Stops the process (SIGTERM, then SIGKILL) and returns what it printed.
  RunResult stop();
  int pid() const { return pid_; }

 private:
  void pump(int timeout_ms);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  RunResult result_;
  bool stopped_ = false;
};

// The path of the built binary.
std::filesystem::path binary_path();

}  // namespace velto::test
