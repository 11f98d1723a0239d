#include "drive/failure_lines.h"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "drive/password_command.h"
#include "sync/core/text.h"

namespace velto {

namespace {

// `text` with every `from` replaced by `to`.
void replace_all(std::string& text, const std::string& from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What two failures must share to be alike: the kind, and the message with the operation's
// paths and curl's timings ("after 3 ms", "after 1500 milliseconds") taken out.
std::string likeness(const OpNotice* op, const std::string& message) {
  std::string key = message;
  key.insert(0, "\x02");
  if (op != nullptr) {
    for (const std::string_view path : {op->path, op->from}) {
      if (path.empty()) continue;
      replace_all(key, quoted(path), "\x01");
      replace_all(key, std::string(path), "\x01");
    }
    key.insert(0, std::string(op->kind));
  }
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    if (!is_digit(key[i])) {
      out += key[i++];
      continue;
    }
    std::size_t end = i;
    while (end < key.size() && is_digit(key[end])) ++end;
    const std::string_view rest = std::string_view(key).substr(end);
    const bool timing = rest.starts_with(" ms") || rest.starts_with(" milliseconds");
    out += timing ? std::string_view("#") : std::string_view(key).substr(i, end - i);
    i = end;
  }
  return out;
}

// `text` as a shell reads it back as one word: as it is when it holds nothing a shell treats
// apart, else in single quotes.
std::string shell_word(const std::string& text) {
  constexpr std::string_view PLAIN =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-@%:,=";
  if (!text.empty() && text.find_first_not_of(PLAIN) == std::string::npos) return text;
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string login_command(const Options& options) {
  std::string command = "velto-drive login";
  if (options.instance) return command + " --instance " + shell_word(*options.instance);
  if (options.config) return command + " --config " + shell_word(*options.config);
  return command;
}

std::string explained(const Error& error, const SyncConfig& config, const std::string& login) {
  if (error.status != 401) return error.message;
  std::string text = error.message + ": authentication failed (bad email or password); ";
  if (!config.passwordCommand.empty()) {
    const Result<std::vector<std::string>> words = split_command_line(config.passwordCommand);
    const std::string program = words && !words->empty() ? " " + quoted(words->front()) : "";
    text += "the password comes from passwordCommand" + program +
            ": check what it prints, or sign in again with " + login;
  } else {
    text += "sign in again with " + login;
  }
  return text;
}

struct FailureRuns::State {
  std::mutex mutex;
  std::string key;       // of the failure that began the open run
  std::size_t more = 0;  // alike failures since, not printed
  std::string second;    // the line of the first of them
  std::function<void(const std::string&, const std::string&)> print;

  // With `mutex` held. One more alike is shown as it is: a line that counts it says no less.
  void end_run() {
    if (more == 1 && print) print("error", second);
    if (more > 1 && print) print("error", "… and " + std::to_string(more) + " more like it");
    more = 0;
    key.clear();
    second.clear();
  }
};

FailureRuns::FailureRuns() : state_(std::make_shared<State>()) {}

Reporter FailureRuns::around(Reporter reporter) const {
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->print = reporter.on_op;
  }
  Reporter out = reporter;
  // Reporter::failure tells a failure through on_op too; here on_failure alone tells it.
  out.on_op = [state, base = reporter.on_op](const std::string& kind, const std::string& path) {
    if (kind != "error" && base) base(kind, path);
  };
  out.on_failure = [state, base = reporter.on_failure](const OpNotice* op,
                                                       const std::string& message) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      std::string key = likeness(op, message);
      if (!state->key.empty() && key == state->key) {
        if (++state->more == 1) state->second = failure_text(op, message);
      } else {
        state->end_run();
        state->key = std::move(key);
        if (state->print) state->print("error", failure_text(op, message));
      }
    }
    if (base) base(op, message);
  };
  out.on_status = [state, base = reporter.on_status](const std::string& message) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->end_run();
    }
    if (base) base(message);
  };
  return out;
}

void FailureRuns::finish() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->end_run();
}

}  // namespace velto
