#include "drive/commands.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <iterator>

#include "drive/fatal.h"
#include "sync/core/text.h"
#include "sync/engine/connect.h"
#include "sync/engine/resolve.h"
#include "sync/state/activity.h"
#include "sync/state/conflicts.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view EXAMPLE_SERVER = "https://dav.example.com";

std::string read_trimmed_line() {
  std::string line;
  std::getline(std::cin, line);  // end of input leaves what was read before it
  return std::string(trim_unicode(line));
}

// The terminal's own settings while echo is off, for the handler below.
termios terminal_before_secret{};

// Ctrl-C at the password prompt must not leave the user's shell without echo: the settings
// come back, then the signal ends the program as it would have.
void restore_terminal_and_reraise(int signal_number) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before_secret);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Prompts and reads one line without showing what is typed when standard input is a
// terminal. Echo goes off before the prompt appears, so an answer typed as soon as the prompt
// shows can never be echoed; it comes back without discarding what was typed after Enter.
std::string read_secret_line(const std::string& prompt) {
  termios saved{};
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved) != 0) return ask(prompt);
  terminal_before_secret = saved;
  constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction restore {};
  restore.sa_handler = restore_terminal_and_reraise;
  ::sigemptyset(&restore.sa_mask);
  struct sigaction previous[std::size(ENDING_SIGNALS)]{};
  for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
    ::sigaction(ENDING_SIGNALS[i], nullptr, &previous[i]);
    // A signal the caller chose to ignore stays ignored.
    if (previous[i].sa_handler != SIG_IGN) ::sigaction(ENDING_SIGNALS[i], &restore, nullptr);
  }

  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the Enter key still ends the prompt's line
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::cout << prompt << std::flush;
  std::string line = read_trimmed_line();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);

  for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
    ::sigaction(ENDING_SIGNALS[i], &previous[i], nullptr);
  }
  return line;
}

std::string cap_text(std::uint64_t bytes_per_second) {
  if (bytes_per_second == 0) return "unlimited";
  return std::to_string(bytes_per_second / 1024) + " KiB/s";
}

std::string padded(const std::string& text, std::size_t width) {
  std::string out = text;
  if (out.size() < width) out.resize(width, ' ');
  return out;
}

// A move is logged by its new path, with the old one as its detail.
bool is_move(const ActivityEntry& entry) {
  return entry.kind == label(OpKind::MoveLocal) || entry.kind == label(OpKind::MoveRemote);
}

}  // namespace

std::string ask(const std::string& prompt) {
  std::cout << prompt << std::flush;
  return read_trimmed_line();
}

ConfigFile config_file_or_exit(const Options& options) {
  ConfigFile file = fatal(read_config_file(options));
  if (file.loaded) {
    for (const std::string& warning : file.loaded->warnings) std::cerr << "• " << warning << '\n';
  }
  return file;
}

SyncConfig config_or_exit(const Options& options, bool password_required) {
  const ConfigFile file = config_file_or_exit(options);
  return fatal(resolve_config(options, file, password_required));
}

int login(const Options& options) {
  // Read only to be sure that a file which cannot be read is never replaced unseen.
  const fs::path config_path = config_file_or_exit(options).path;
  const auto given = [](const std::optional<std::string>& value) {
    return value ? *value : std::string();
  };
  const bool interactive = given(options.server).empty() && given(options.email).empty();
  const auto field = [&](const std::optional<std::string>& flag, const std::string& prompt,
                         bool secret) {
    std::string value = given(flag);
    if (!value.empty() || !interactive) return value;
    return secret ? read_secret_line(prompt) : ask(prompt);
  };

  const std::string server = normalize_server_url(
      field(options.server, "Server URL (e.g. " + std::string(EXAMPLE_SERVER) + "): ", false));
  const std::string email = field(options.email, "Email: ", false);
  const std::string password = field(options.password, "Password: ", true);

  const std::optional<fs::path> home = home_folder();
  const std::string default_folder =
      to_valid_utf8((home ? *home / "VeltoDrive" : fs::path("VeltoDrive")).string());
  std::string folder = given(options.dir);
  if (interactive && folder.empty()) folder = ask("Local folder [" + default_folder + "]: ");
  if (folder.empty()) folder = default_folder;
  folder = absolute_folder(folder);

  if (server.empty() || email.empty() || password.empty()) {
    fatal<void>(fail("login needs --server, --email and --password (or run interactively)"));
  }
  const std::string remote_base = given(options.remote_base);
  if (auto message = unsafe_remote_base(remote_base)) fatal<void>(fail(*message));
  // Stored absolute, so that the service and cron jobs, started elsewhere, find the same file.
  std::string ca_file = given(options.ca_file);
  if (!ca_file.empty()) {
    ca_file = absolute_folder(ca_file);
    if (auto message = unreadable_ca_file(ca_file)) fatal<void>(fail(*message));
  }

  SyncConfig config;
  config.serverUrl = server;
  config.email = email;
  config.password = password;
  config.localDir = folder;
  config.remoteBase = remote_base;
  config.intervalMs = DEFAULT_INTERVAL_MS;
  config.caFile = ca_file;
  std::cout << "• Verifying credentials…\n";
  fatal(connect_client(config));
  fatal(save_config(config_path, config));
  std::cout << "✓ Saved " << config_path.string() << "\n  Syncing " << email << " ⇄ " << folder
            << '\n';
  return 0;
}

int status(const Options& options) {
  const ConfigFile file = config_file_or_exit(options);
  const SyncConfig config = fatal(resolve_config(options, file, false));
  std::cout << "config:  " << file.path.string() << '\n';
  std::cout << "account: " << config.email << " @ " << config.serverUrl << '\n';
  std::cout << "folder:  " << config.localDir << " ⇄ "
            << (config.remoteBase.empty() ? std::string("(whole drive)") : "/" + config.remoteBase)
            << '\n';
  if (!config.excludes.empty()) {
    std::cout << "exclude: ";
    for (std::size_t i = 0; i < config.excludes.size(); ++i) {
      std::cout << (i > 0 ? ", " : "") << config.excludes[i];
    }
    std::cout << '\n';
  }
  std::cout << "limits:  ↑ " << cap_text(config.uploadLimitBps) << "  ↓ "
            << cap_text(config.downloadLimitBps) << '\n';
  if (config.paused) std::cout << "paused:  yes (automatic sync is paused)\n";
  const std::size_t open = load_conflicts(config.localDir).value.size();
  if (open > 0) std::cout << "conflicts: " << open << " unresolved (velto-drive conflicts)\n";

  const Result<WebDavClient> client = connect_client(config);
  std::cout << "server:  "
            << (client ? std::string("reachable, authenticated") : client.error().message) << '\n';
  return 0;
}

int conflicts(const Options& options) {
  const SyncConfig config = config_or_exit(options, false);
  const std::vector<Conflict> records = load_conflicts(config.localDir).value;
  if (records.empty()) {
    std::cout << "No unresolved conflicts.\n";
    return 0;
  }
  std::cout << records.size() << " unresolved conflict(s):\n";
  for (const Conflict& record : records) {
    std::cout << "  " << record.path << "\n      local copy: " << record.conflictCopy << '\n';
  }
  std::cout << "\nResolve: velto-drive resolve --path <PATH> --keep local|remote|both\n";
  return 0;
}

int resolve(const Options& options) {
  const SyncConfig config = config_or_exit(options, true);
  const std::string path = options.path.value_or("");
  if (path.empty()) fatal<void>(fail("resolve needs --path <PATH> (see: velto-drive conflicts)"));
  const std::string keep = options.keep.value_or("");
  const std::optional<Resolution> choice = Resolution::parse(keep);
  if (!choice) fatal<void>(fail("--keep must be one of: local | remote | both"));
  fatal(resolve_conflict(config, path, *choice));
  std::cout << "✓ Resolved " << path << " (kept " << keep << ")\n";
  return 0;
}

int history(const Options& options) {
  const SyncConfig config = config_or_exit(options, false);
  const std::vector<ActivityEntry> log = load_activity(config.localDir).value;
  if (log.empty()) {
    std::cout << "No activity recorded yet.\n";
    return 0;
  }
  const std::uint64_t limit = options.limit.value_or(50);
  const std::size_t first = log.size() > limit ? log.size() - limit : 0;
  for (std::size_t i = first; i < log.size(); ++i) {
    const ActivityEntry& entry = log[i];
    std::cout << "  " << padded(entry.kind, 16) << ' ';
    if (is_move(entry) && !entry.detail.empty()) {
      std::cout << entry.detail << " → " << entry.path << '\n';
    } else {
      std::cout << (entry.path.empty() ? entry.detail : entry.path) << '\n';
    }
  }
  return 0;
}

}  // namespace velto
