// login: the prompts, with the password unseen, and the configuration file it writes.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "drive/commands.h"
#include "drive/configuration.h"
#include "drive/fatal.h"
#include "sync/core/text.h"
#include "sync/engine/connect.h"
#include "sync/state/config.h"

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

}  // namespace

std::string ask(const std::string& prompt) {
  std::cout << prompt << std::flush;
  return read_trimmed_line();
}

int login(const Options& options) {
  // A file which cannot be read is never replaced unseen; one that can keeps what login does
  // not set itself, unknown keys included, so their warnings are of no use here.
  const ConfigFile file = fatal(read_config_file(options));
  const fs::path& config_path = file.path;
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
  // A password command is stored in place of a password; it is run now to check the account.
  const std::string password_command = given(options.password_command);
  const std::string password =
      password_command.empty() ? field(options.password, "Password: ", true) : std::string();

  // A login that changes the password, or the server, goes on with the folder it had.
  const std::optional<fs::path> home = home_folder();
  const std::string default_folder =
      file.loaded && !file.loaded->config.localDir.empty()
          ? file.loaded->config.localDir
          : to_valid_utf8((home ? *home / "VeltoDrive" : fs::path("VeltoDrive")).string());
  std::string folder = given(options.dir);
  if (interactive && folder.empty()) folder = ask("Local folder [" + default_folder + "]: ");
  if (folder.empty()) folder = default_folder;
  folder = absolute_folder(folder);

  if (server.empty() || email.empty() || (password.empty() && password_command.empty())) {
    fatal<void>(fail("login needs --server, --email and --password (or run interactively)"));
  }
  // Kept as the file has it unless given: the same folder would otherwise be paired with
  // another one on the server.
  const std::string remote_base = options.remote_base ? *options.remote_base
                                  : file.loaded       ? file.loaded->config.remoteBase
                                                      : std::string();
  if (auto message = unsafe_remote_base(remote_base)) fatal<void>(fail(*message));
  // Stored absolute, so that the service and cron jobs, started elsewhere, find the same file.
  std::string ca_file = given(options.ca_file);
  if (!ca_file.empty()) {
    ca_file = absolute_folder(ca_file);
    if (auto message = unreadable_ca_file(ca_file)) fatal<void>(fail(*message));
  }

  SyncConfig config = file.loaded ? file.loaded->config : SyncConfig{};
  config.serverUrl = server;
  config.email = email;
  config.password = password;
  config.passwordCommand = password_command;
  config.localDir = folder;
  config.remoteBase = remote_base;
  if (!ca_file.empty()) config.caFile = ca_file;
  const std::vector<std::string> reset = set_login_defaults(config);
  fatal(take_password(config));
  std::cout << "• Verifying credentials…\n";
  fatal(connect_client(config));
  // What the command printed is never stored: only the command is.
  if (!password_command.empty()) config.password.clear();
  fatal(save_config(
      config_path, config,
      file.loaded ? file.loaded->unknown : std::vector<std::pair<std::string, std::string>>{}));
  if (file.loaded && !reset.empty()) {
    std::string names;
    for (const std::string& key : reset) names += (names.empty() ? "" : ", ") + key;
    std::cerr << "• login reset " << names
              << " to the defaults, as every login does; the file's other keys are kept\n";
  }
  std::cout << "✓ Saved " << config_path.string() << "\n  Syncing " << email << " ⇄ " << folder
            << '\n';
  return 0;
}

}  // namespace velto
