/*
 * Carries out the commands that set up, inspect or repair a synced folder without running a pass.
 * Apart from login and status, they start with config_or_exit, which reads the file, merges the
 * flags and, if asked, obtains the password; they then load state kept for the local folder or
 * call the engine, and print. login builds a new configuration from flags or prompts and saves it
 * only after the server accepted it. Warnings go to standard error, so a JSON document on standard
 * output stays whole. Errors handed to fatal end the process, so the code after such a call can
 * rely on the value.
 */
#include "drive/commands.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "drive/failure_lines.h"
#include "drive/fatal.h"
#include "drive/json_output.h"
#include "sync/core/text.h"
#include "sync/engine/connect.h"
#include "sync/engine/resolve.h"
#include "sync/engine/restore.h"
#include "sync/engine/server_check.h"
#include "sync/local/trash.h"
#include "sync/state/activity.h"
#include "sync/state/conflicts.h"
#include "sync/state/last_pass.h"
#include "sync/state/state_folder.h"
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
  // Piped input has no echo to turn off, so it is read like an ordinary answer. The same happens
  // when the terminal's settings cannot be read, because there would be nothing to restore
  // afterwards.
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved) != 0) return ask(prompt);
  // The handler reads this global, so it must be filled before the handler is installed, and the
  // handler must be in place before echo goes off.
  terminal_before_secret = saved;
  constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction restore {};
  // The flags stay zero, so a signal is blocked while its own handler runs. The raise in the
  // handler therefore stays pending until the handler returns, and then takes the default action.
  restore.sa_handler = restore_terminal_and_reraise;
  ::sigemptyset(&restore.sa_mask);
  // Holds the caller's handling of each signal, in the order of ENDING_SIGNALS, so that both loops
  // can use the same index.
  struct sigaction previous[std::size(ENDING_SIGNALS)]{};
  for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
    ::sigaction(ENDING_SIGNALS[i], nullptr, &previous[i]);
    // A signal the caller chose to ignore stays ignored.
    if (previous[i].sa_handler != SIG_IGN) ::sigaction(ENDING_SIGNALS[i], &restore, nullptr);
  }

  termios quiet = saved;
  // Only echo is cleared. Line editing stays on, so Backspace still works and the read still ends
  // at Enter.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the Enter key still ends the prompt's line
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::cout << prompt << std::flush;
  std::string line = read_trimmed_line();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);

  // This comes after the terminal has its echo back. In the other order, a Ctrl-C between the two
  // steps would meet the caller's handling with echo still off.
  for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
    ::sigaction(ENDING_SIGNALS[i], &previous[i], nullptr);
  }
  return line;
}

// Zero stands for no cap. The division drops the remainder: 524288 gives "512 KiB/s" and 1536
// gives "1 KiB/s".
std::string cap_text(std::uint64_t bytes_per_second) {
  if (bytes_per_second == 0) return "unlimited";
  return std::to_string(bytes_per_second / 1024) + " KiB/s";
}

// "2024-05-01 09:30:00 UTC, no errors", "…, 3 failed", or "…, stopped: {why}".
std::string last_pass_text(const LastPass& last) {
  // The cuts below rely on the date filling the first 10 characters and the time starting at
  // offset 11, after one separator. Text shorter than 11 characters would make the second substr
  // throw.
  const std::string when = utc_text(last.tsMs);
  // To the second, as a person reads it: "2024-05-01 09:30:00 UTC".
  std::string text = when.substr(0, 10) + " " + when.substr(11, 8) + " UTC, ";
  if (last.errors == 0) {
    text += "no errors";
  } else {
    text += std::to_string(last.errors) + " operation(s) failed (velto-drive history)";
  }
  // Independent of the error count, so both can show: "…, 3 operation(s) failed (velto-drive
  // history); " followed by the reason for stopping.
  if (!last.stopped.empty()) text += "; " + last.stopped;
  return text;
}

// Fills with spaces on the right up to `width` bytes. Longer text is returned whole, never cut, so
// a long value pushes its line out of the column rather than losing characters.
std::string padded(const std::string& text, std::size_t width) {
  std::string out = text;
  if (out.size() < width) out.resize(width, ' ');
  return out;
}

// "512 B", "12.5 KiB", "3.0 MiB", "1.2 GiB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 3145728 bytes start as 3072 KiB, are divided once more and come out as "3.0 MiB". The bound on
  // `unit` stops at the last name, so larger sizes stay in TiB, as in "2048.0 TiB".
  while (value >= 1024 && unit + 1 < std::size(UNITS)) {
    value /= 1024;
    ++unit;
  }
  // The largest 64-bit size is about 16777216.0 TiB, so 32 characters leave ample room.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  return text;
}

// A state file that cannot be read reads as empty here too; one line says so.
template <typename T>
T value_said(Loaded<T> loaded, const fs::path& file) {
  // The line goes to standard error and the command carries on with the value as loaded, so a
  // damaged record does not keep the user from seeing the rest.
  if (loaded.state == Stored::Damaged) std::cerr << "• " << damaged_line(file) << '\n';
  return std::move(loaded.value);
}

// The reporter of a command that runs no pass: only its warnings are shown.
Reporter warnings_only() {
  Reporter reporter;
  // The other callbacks keep what a new Reporter starts with; just this one is taken from the
  // console reporter, so the wording of warnings is the same in each command.
  reporter.on_warning = cli_reporter().on_warning;
  return reporter;
}

// A move is logged by its new path, with the old one as its detail.
bool is_move(const ActivityEntry& entry) {
  return entry.kind == label(OpKind::MoveLocal) || entry.kind == label(OpKind::MoveRemote);
}

}  // namespace

std::string ask(const std::string& prompt) {
  // The prompt has no newline at its end, so it is flushed explicitly to be visible before the
  // read waits.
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

void say_ignored_caps(const Options& options, const SyncConfig& config) {
  for (const Options::IgnoredCap& cap : options.ignored_caps) {
    // The value comes from the resolved configuration, not the flag, since the flag's value was
    // dropped. Call this after resolve_config for that reason.
    const std::uint64_t holds = cap.upload ? config.uploadLimitBps : config.downloadLimitBps;
    std::cerr << "• " << ignored_cap_line(cap, holds) << '\n';
  }
}

SyncConfig config_or_exit(const Options& options, bool password_required) {
  const ConfigFile file = config_file_or_exit(options);
  SyncConfig config = fatal(resolve_config(options, file, password_required));
  say_ignored_caps(options, config);
  // Runs last, so a flag or configuration error is reported without starting the password command,
  // and the ignored caps have been said even if that command fails.
  if (password_required) fatal(take_password(config));
  return config;
}

int login(const Options& options) {
  // Read only to be sure that a file which cannot be read is never replaced unseen.
  const fs::path config_path = config_file_or_exit(options).path;
  const auto given = [](const std::optional<std::string>& value) {
    return value ? *value : std::string();
  };
  // Giving either --server or --email makes the whole login non-interactive. A script that forgets
  // the other one then gets the error below instead of hanging at a prompt. An empty flag value
  // counts as not given.
  const bool interactive = given(options.server).empty() && given(options.email).empty();
  const auto field = [&](const std::optional<std::string>& flag, const std::string& prompt,
                         bool secret) {
    std::string value = given(flag);
    // A flag wins over its prompt, so an interactive login with --password asks for the server and
    // the email but not for the password.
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

  const std::optional<fs::path> home = home_folder();
  const std::string default_folder =
      to_valid_utf8((home ? *home / "VeltoDrive" : fs::path("VeltoDrive")).string());
  // The prompt is for interactive use, but the default applies either way: a script without --dir
  // gets the default folder and no error, unlike with the fields checked below.
  std::string folder = given(options.dir);
  if (interactive && folder.empty()) folder = ask("Local folder [" + default_folder + "]: ");
  if (folder.empty()) folder = default_folder;
  folder = absolute_folder(folder);

  // Either a password or a password command is enough. The checks from here on come before the
  // password command runs and before the server is contacted, so bad input costs neither.
  if (server.empty() || email.empty() || (password.empty() && password_command.empty())) {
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

  // Starts from the defaults and not from the file read above, which served only as a check that
  // it could be read.
  SyncConfig config;
  config.serverUrl = server;
  config.email = email;
  config.password = password;
  config.localDir = folder;
  config.remoteBase = remote_base;
  config.intervalMs = DEFAULT_INTERVAL_MS;
  config.caFile = ca_file;
  config.passwordCommand = password_command;
  // Does nothing without a password command. With one, the password it yields is in place for the
  // sign-in that follows.
  fatal(take_password(config));
  std::cout << "• Verifying credentials…\n";
  // A failure here ends the process before save_config, so an account that could not sign in does
  // not overwrite a configuration that worked.
  fatal(connect_client(config));
  // What the command printed is never stored: only the command is.
  if (!password_command.empty()) config.password.clear();
  fatal(save_config(config_path, config));
  std::cout << "✓ Saved " << config_path.string() << "\n  Syncing " << email << " ⇄ " << folder
            << '\n';
  return 0;
}

namespace {

// The lines of `status`: the configuration, the open conflicts, the last pass, the server.
void print_status(const StatusReport& report) {
  const SyncConfig& config = report.config;
  std::cout << "config:  " << report.config_path.string() << '\n';
  std::cout << "account: " << config.email << " @ " << config.serverUrl << '\n';
  // An empty remote base means the sync covers the whole drive; otherwise it is shown with a
  // leading slash, so "photos" appears as "/photos".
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
  if (!report.conflicts.empty()) {
    std::cout << "conflicts: " << report.conflicts.size()
              << " unresolved (velto-drive conflicts)\n";
  }
  if (report.trash_versions > 0) {
    std::cout << "trash:   " << report.trash_versions << " version(s), "
              << size_text(report.trash_bytes) << " (velto-drive trash)\n";
  }
  if (report.last_pass) std::cout << "last pass: " << last_pass_text(*report.last_pass) << '\n';
  // An empty problem is what marks success, so status must set one for each way in which signing
  // in can fail.
  std::cout << "server:  " << report.server_problem.value_or("reachable, authenticated") << '\n';
}

}  // namespace

int status(const Options& options) {
  const ConfigFile file = config_file_or_exit(options);
  StatusReport report;
  report.config_path = file.path;
  // No password is demanded here, so that the local part of the report can be shown without one. A
  // missing server or email still ends the command.
  report.config = fatal(resolve_config(options, file, false));
  const SyncConfig& config = report.config;
  say_ignored_caps(options, config);
  report.conflicts = value_said(load_conflicts(config.localDir), conflicts_path(config.localDir));
  for (const TrashedVersion& version : list_trash(config.localDir)) {
    report.trash_versions += 1;
    report.trash_bytes += version.size;
  }
  // Only a record that was really held is shown. A missing or damaged one leaves the line out,
  // since an empty value would read as a pass without errors.
  if (Loaded<LastPass> last = load_last_pass(config.localDir); last.state == Stored::Held) {
    report.last_pass = std::move(last.value);
  }
  // The password command's failure is the server line's: status shows, it never stops.
  SyncConfig signing_in = config;
  Result<void> password = take_password(signing_in);
  if (!password) {
    report.server_problem = password.error().message;
  } else if (const Result<WebDavClient> client = connect_client(signing_in); !client) {
    // An unreachable server is part of the answer and not a failure of the command, so the exit
    // status stays 0. Scripts have to read the server entry to learn of it.
    report.server_problem = client.error().message;
  }
  if (options.json) {
    std::cout << status_document(report);
  } else {
    print_status(report);
  }
  return 0;
}

int conflicts(const Options& options) {
  const SyncConfig config = config_or_exit(options, false);
  // Needs the local records only: neither a password nor a connection to the server is involved.
  const std::vector<Conflict> records =
      value_said(load_conflicts(config.localDir), conflicts_path(config.localDir));
  if (options.json) {
    std::cout << conflicts_document(records);
    return 0;
  }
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
  // A missing flag has become an empty string by now, so `--path ""` and no --path at all get the
  // same message.
  if (path.empty()) fatal<void>(fail("resolve needs --path <PATH> (see: velto-drive conflicts)"));
  const std::string keep = options.keep.value_or("");
  const std::optional<Resolution> choice = Resolution::parse(keep);
  if (!choice) fatal<void>(fail("--keep must be one of: local | remote | both"));
  const Result<void> settled = resolve_conflict(config, path, *choice, warnings_only());
  // The error is handled here and not by fatal directly, because explained can add what depends on
  // this configuration and the login command that fits these options.
  if (!settled) fatal<void>(fail(explained(settled.error(), config, login_command(options))));
  std::cout << "✓ Resolved " << path << " (kept " << keep << ")\n";
  return 0;
}

int history(const Options& options) {
  const SyncConfig config = config_or_exit(options, false);
  const std::vector<ActivityEntry> log =
      value_said(load_activity(config.localDir), activity_path(config.localDir));
  const std::uint64_t limit = options.limit.value_or(50);
  // With 120 entries and the default limit of 50, printing starts at index 70. The comparison
  // comes first because the sizes are unsigned: 30 - 50 would wrap to a huge index. A limit of 0
  // starts at the end and shows no entries.
  const std::size_t first = log.size() > limit ? log.size() - limit : 0;
  if (options.json) {
    std::cout << history_document(
        std::vector<ActivityEntry>(log.begin() + static_cast<std::ptrdiff_t>(first), log.end()));
    return 0;
  }
  if (log.empty()) {
    std::cout << "No activity recorded yet.\n";
    return 0;
  }
  for (std::size_t i = first; i < log.size(); ++i) {
    const ActivityEntry& entry = log[i];
    std::cout << "  " << utc_text(entry.tsMs) << "  " << padded(entry.kind, 16) << ' ';
    if (is_move(entry) && !entry.detail.empty()) {
      std::cout << entry.detail << " → " << entry.path << '\n';
    } else {
      // An entry without a path is shown by its detail, so its line is not left blank. A move
      // without an old path also comes here and shows its new path.
      std::cout << (entry.path.empty() ? entry.detail : entry.path) << '\n';
    }
  }
  return 0;
}

int trash(const Options& options) {
  const SyncConfig config = config_or_exit(options, false);
  const std::vector<TrashedVersion> versions = list_trash(config.localDir);
  if (options.json) {
    std::cout << trash_document(versions, config.trashDays);
    return 0;
  }
  // Worked out before the empty case, because an empty trash also tells how long versions are
  // kept.
  const std::string kept =
      config.trashDays == 0
          ? "trashDays is 0: files the sync removes are deleted, and the next pass empties it"
          : "each kept " + std::to_string(config.trashDays) + " days";
  if (versions.empty()) {
    std::cout << "The trash is empty (" << kept << ").\n";
    return 0;
  }
  std::uint64_t bytes = 0;
  for (const TrashedVersion& version : versions) bytes += version.size;
  std::cout << versions.size() << " version(s) in the trash, " << size_text(bytes) << " (" << kept
            << "):\n";
  for (const TrashedVersion& version : versions) {
    std::string size = size_text(version.size);
    // Sizes are aligned on the right: "12.5 KiB" has 8 characters and gets two spaces in front.
    // padded fills on the other side, so it does not serve here.
    if (size.size() < 10) size.insert(0, 10 - size.size(), ' ');
    std::cout << "  " << version.stamp << "  " << size << "  " << version.path << '\n';
  }
  std::cout << "\nRestore: velto-drive restore --path <PATH> [--at <TIME>]\n";
  return 0;
}

int restore(const Options& options) {
  const SyncConfig config = config_or_exit(options, false);
  const std::string path = options.path.value_or("");
  if (path.empty()) fatal<void>(fail("restore needs --path <PATH> (see: velto-drive trash)"));
  std::optional<std::string_view> at;
  // This view points into `options`, which outlives the call below, so no copy of the time is
  // needed.
  if (options.at) at = *options.at;
  const Restored restored = fatal(restore_from_trash(config, path, at));
  std::cout << "✓ Restored " << restored.path << " from " << restored.stamp;
  // The restored version took another name because the requested one was in use, so both paths are
  // printed.
  if (restored.beside) std::cout << ", beside " << path << ", which is there already";
  std::cout << "; the next pass sends it to the server\n";
  return 0;
}

int check(const Options& options) {
  const SyncConfig config = config_or_exit(options, true);
  std::cout << "• Checking " << config.serverUrl << " as " << config.email << '\n';
  const ServerReport report = check_server(config);
  for (const Finding& finding : report.findings) {
    // The name takes 23 columns and the answer 12, and the meaning runs free at the end, where its
    // length cannot disturb the columns.
    std::cout << "  " + padded(finding.name, 23) + padded(finding.answer, 12) + finding.meaning +
                     '\n';
  }
  // The two streams are buffered separately. Without this flush, the warnings could appear on a
  // terminal ahead of the findings they follow.
  std::cout.flush();
  for (const std::string& warning : report.warnings) std::cerr << "• " << warning << '\n';
  if (report.blocker) {
    std::cerr << "✗ a pass cannot run: " << *report.blocker << '\n';
    // Only a blocker changes the exit status. Warnings alone still end in 0, so a script can use
    // the status to decide whether to start a pass.
    return 1;
  }
  std::cout << "✓ A pass can run\n";
  return 0;
}

}  // namespace velto
