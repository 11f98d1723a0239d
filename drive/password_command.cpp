#include "drive/password_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "sync/core/files.h"
#include "sync/core/text.h"

extern char** environ;

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// For tests only: a shorter wait, so that a command that hangs can be tried in a moment.
constexpr const char* TEST_TIMEOUT_VARIABLE = "VELTO_TEST_PASSWORD_COMMAND_TIMEOUT_MS";

// A first line longer than this is no password anyone types; reading stops there.
constexpr std::size_t LONGEST_LINE = 64 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Milliseconds until `deadline`, at least 0, as poll takes them.
int left_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::string duration_text(milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " s";
  return std::to_string(timeout.count()) + " ms";
}

// Waits until the child has ended or `deadline` has passed; true when it ended. Without a
// process descriptor (an old kernel), waits as long as it takes: its output has ended already.
bool ended_by(pid_t pid, Clock::time_point deadline) {
  const UniqueFd process{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  if (!process) return true;
  for (;;) {
    pollfd ready{process.get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, left_until(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<std::vector<std::string>> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun, perhaps with empty quotes
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    const bool began = in_word;
    in_word = true;
    if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return fail("it has an unclosed ' quote");
      word.append(line.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return fail("it has an unclosed \" quote");
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::string_view("\\\"$`\n").find(line[i + 1]) != std::string_view::npos) {
          ++i;
          if (line[i] == '\n') continue;
        }
        word += line[i];
      }
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return fail("it ends with a lone backslash");
      ++i;
      if (line[i] == '\n') {
        in_word = began;  // a line continuation is no part of any word
        continue;
      }
      word += line[i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

Result<std::string> run_password_command(std::string_view line, milliseconds timeout) {
  Result<std::vector<std::string>> words = split_command_line(line);
  if (!words) return fail("passwordCommand cannot be read: " + words.error().message);
  if (words->empty()) return fail("passwordCommand holds no command");
  const std::string program = "passwordCommand: " + quoted(words->front());

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail(program + " cannot be run: " + system_message(errno));
  }
  UniqueFd output{ends[0]};
  UniqueFd output_end{ends[1]};
  std::vector<char*> argv;
  for (std::string& word : *words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child's standard output is taken; the copy it gets is not close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, output_end.get(), STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  output_end = UniqueFd();
  if (spawned != 0) return fail(program + " cannot be run: " + system_message(spawned));

  const Clock::time_point deadline = Clock::now() + timeout;
  std::string first_line;
  bool line_complete = false;
  bool in_time = true;
  // Read to the end, so that a program writing more than one line is never cut off by a
  // closed pipe; only the first line is kept.
  for (char buf[4096];;) {
    pollfd ready{output.get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, left_until(deadline));
    if (n == 0) {
      in_time = false;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t got = ::read(output.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (line_complete) continue;
    const std::string_view piece(buf, static_cast<std::size_t>(got));
    const std::size_t newline = piece.find('\n');
    first_line.append(piece.substr(0, newline));
    line_complete = newline != std::string_view::npos || first_line.size() > LONGEST_LINE;
  }
  output = UniqueFd();
  if (in_time) in_time = ended_by(pid, deadline);
  if (!in_time) ::kill(pid, SIGKILL);
  const int status = reap(pid);

  if (!in_time) {
    return fail(program + " gave no answer within " + duration_text(timeout) + " and was stopped");
  }
  if (WIFSIGNALED(status)) {
    return fail(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(program + " failed with exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (first_line.size() > LONGEST_LINE) {
    return fail(program + " printed a first line longer than any password");
  }
  if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
  if (first_line.empty()) {
    return fail(program + " printed no password (the first line of its output is empty)");
  }
  return first_line;
}

milliseconds password_command_timeout() {
  const char* text = std::getenv(TEST_TIMEOUT_VARIABLE);
  if (text == nullptr) return PASSWORD_COMMAND_TIMEOUT;
  const char* end = text + std::strlen(text);
  long long ms = 0;
  const auto [stop, error] = std::from_chars(text, end, ms);
  if (error != std::errc() || stop != end || ms <= 0) return PASSWORD_COMMAND_TIMEOUT;
  return milliseconds(ms);
}

}  // namespace velto
