/*
 * Turns the words after the program name into one command and returns the process's exit code.
 * run_cli checks the encoding first, answers help and version itself, and then looks up the
 * command, checks the remaining words, reads the options and passes them to run_command; each step
 * relies on the one before having succeeded. No words at all lead to bare_command, which either
 * watches or shows the help. Wrong usage returns 2 before a command starts, while errors wrapped
 * in fatal end the process on the spot.
 */
#include "drive/cli.h"

#include <iostream>
#include <optional>

#include "drive/arguments.h"
#include "drive/command_help.h"
#include "drive/commands.h"
#include "drive/configuration.h"
#include "drive/fatal.h"
#include "drive/options.h"
#include "drive/version.h"
#include "sync/core/text.h"

namespace velto {

// Adjacent literals join into one text, so a line of the help ends only where "\n" stands, not
// where a literal does. The last line has none, because print_help adds it.
const std::string_view HELP_TEXT =
    "velto-drive — Velto Drive desktop sync (headless CLI)\n"
    "\n"
    "Usage:\n"
    "  velto-drive               watch headless when a config exists, else show this help\n"
    "  velto-drive login     [--server URL --email E --password P --dir PATH] [--remote-base "
    "SUB] [--config FILE]\n"
    "  velto-drive run       [--config FILE] [--server/--email/--password/--dir/--remote-base "
    "overrides]\n"
    "  velto-drive watch     [--interval MS] [--config FILE]\n"
    "  velto-drive status    [--config FILE]\n"
    "  velto-drive conflicts [--config FILE]                     list unresolved conflicts\n"
    "  velto-drive resolve   --path PATH --keep local|remote|both   settle one conflict\n"
    "  velto-drive history   [--limit N] [--config FILE]         recent sync activity\n"
    "  velto-drive trash     [--config FILE]                     what the sync removed or "
    "replaced here\n"
    "  velto-drive restore   --path PATH [--at TIME]             put a version from the trash "
    "back\n"
    "  velto-drive check     [--config FILE]                     what the server offers; can a "
    "pass run?\n"
    "  velto-drive COMMAND --help                                a command's flags, and an "
    "example\n"
    "\n"
    "Options that apply to run/watch (persisted into the config):\n"
    "  --exclude \"a,b,c\"     selective sync: comma-separated exclude patterns (e.g. "
    "\"*.tmp,node_modules\")\n"
    "  --up-limit KBPS        upload bandwidth cap in KiB/s (0 = unlimited)\n"
    "  --down-limit KBPS      download bandwidth cap in KiB/s (0 = unlimited)\n"
    "\n"
    "Config defaults to `$XDG_CONFIG_HOME/velto-sync/config.json`. DAV uses HTTP Basic auth.\n"
    "For a tray app with the same sync built in, install Velto Desktop.\n"
    "\n"
    "More options:\n"
    "  velto-drive --version  print the program's name and version\n"
    "  --allow-mass-delete    run: let this one pass delete more than maxDeletePercent allows\n"
    "  --dry-run              run: show what the pass would do, and change nothing\n"
    "  --ca-file PATH         trust only the certificate authorities in this PEM file (login "
    "stores it)\n"
    "  --connections N        run/watch: requests sent at once, 1-16 (default 4)\n"
    "  velto-drive trash      list what the sync removed or replaced here and keeps (newest "
    "first)\n"
    "  velto-drive restore    --path PATH [--at TIME]: put a version from the trash back\n"
    "  --at TIME              restore: the newest version whose time, as trash shows it, starts "
    "with TIME\n"
    "  velto-drive check      sign in and report what the server offers; makes and deletes one "
    "small test file under the base folder\n"
    "  --json                 run/watch/status/conflicts/history: JSON for scripts on standard "
    "output\n"
    "  --instance NAME        use NAME.json beside the default config (velto-drive@NAME.service)\n"
    "  --password-command CMD the password is the first line CMD prints (login stores CMD, not "
    "the password)\n"
    "  connections unset      run/watch: 4 up to 20 ms per round trip, one more per 5 ms beyond, "
    "at most 16\n"
    "  --json                 trash: the versions it keeps, as one JSON document\n"
    "  --all                  resolve: settle every unresolved conflict as --keep says (--path "
    "FOLDER: those below FOLDER)\n"
    "  --exclude, --up-limit, --down-limit: hold for the one command; only login writes the "
    "config";

namespace {

// Goes to standard error, and only when watching starts without a command word.
constexpr std::string_view HEADLESS_BANNER =
    "• Velto Drive (headless sync). For a tray app, install Velto Desktop.\n";

// Returns 0 for callers that were asked for help; run_cli drops that value after an unknown
// command and returns 2.
int print_help() {
  std::cout << HELP_TEXT << '\n';
  return 0;
}

// Without arguments: watch when a configuration resolves, else the help. A file that exists
// but cannot be read ends it, as for any other command.
int bare_command() {
  // Empty options stand for a command line without flags, so the settings cannot come from there.
  const ConfigFile file = config_file_or_exit({});
  // A configuration that does not resolve is no error here: its message is dropped and the help is
  // shown with exit code 0.
  Result<SyncConfig> config = resolve_config({}, file, true);
  if (!config) return print_help();
  // A service started in the home folder must not synchronise it.
  if (std::optional<std::string> why = missing_local_folder({}, file)) fatal<void>(fail(*why));
  // A configuration that resolves is watched: a password command that fails ends it here.
  fatal(take_password(*config));
  // Printed after the checks above, so it never precedes a start that they refuse.
  std::cerr << HEADLESS_BANNER;
  // Must not return: the function has no value to give back after this call.
  run_watch(*config, false, "velto-drive login", file.path);
}

// There is no default case, so a compiler that warns about switches can point out a Command added
// without a branch here.
int run_command(Command command, const Options& options) {
  switch (command) {
    case Command::Run:
      return run(options);
    case Command::Watch:
      // watch must not return either. With no break or return after it, control would run on into
      // the login case.
      watch(options);
    case Command::Login:
      return login(options);
    case Command::Status:
      return status(options);
    case Command::Conflicts:
      return conflicts(options);
    case Command::Resolve:
      return resolve(options);
    case Command::History:
      return history(options);
    case Command::Trash:
      return trash(options);
    case Command::Restore:
      return restore(options);
    case Command::Check:
      return check(options);
  }
  // Reached only by a value that none of the cases names; it gives the same code as wrong usage.
  return 2;
}

}  // namespace

int run_cli(const std::vector<std::string>& args) {
  // Progress must show at once when the output is a pipe or a log.
  std::cout << std::unitbuf;

  // Comes before any word is interpreted or repeated in a message. Positions count from 1 and
  // leave out the program name, so a bad third word in "run --dir X" is reported as argument 3.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!is_valid_utf8(args[i])) {
      fatal<void>(fail("argument " + std::to_string(i + 1) + " is not valid UTF-8"));
    }
  }
  // Has to come before args.front(), which needs at least one element.
  if (args.empty()) return bare_command();

  const std::string& word = args.front();
  // Everything after these is ignored.
  if (word == "help" || word == "--help" || word == "-h") return print_help();
  if (word == "version" || word == "--version") {
    std::cout << "velto-drive " << VERSION << '\n';
    return 0;
  }
  const std::optional<Command> command = command_named(word);
  if (!command) {
    // The reason goes to standard error and the help to standard output, so a script that discards
    // the output still sees what was wrong.
    std::cerr << unknown_command_line(word) << '\n';
    print_help();
    return 2;
  }
  // Before anything is read or sent: a mistyped flag or a stray word must not let the command
  // act without what was meant.
  const ArgumentCheck check = check_arguments(*command, args);
  // Help is tested before the problem because both can be set: check_arguments goes on looking for
  // help after a bad word. A command with a misspelt flag and then --help prints its help and
  // returns 0.
  if (check.help) {
    std::cout << command_help(*command);
    return 0;
  }
  // Only the first problem is kept, so one line is printed. "run -n" ends here with 2 rather than
  // starting a real pass.
  if (check.problem) {
    std::cerr << *check.problem << '\n';
    return 2;
  }
  const ReadOptions read = fatal(read_options(*command, split_args(args).flags));
  // Ignored flags are reported but do not stop the command. Standard error keeps these lines out
  // of the JSON that --json writes to standard output.
  for (const std::string& line : read.ignored) std::cerr << "• " << line << '\n';
  return run_command(*command, read.options);
}

}  // namespace velto
