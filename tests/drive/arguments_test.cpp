/*
 * Tests of how the command line is judged before a command runs, and of the help that explains it.
 * The words after the command are walked in the order typed, and the first that is neither a flag
 * nor a flag's value is reported with the nearest known flag. A wrong first word gets a suggestion
 * of its own, drawn from the commands. The messages are compared in full, because they must guide
 * the user without repeating what may be a password.
 */
#include "drive/arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drive/command_help.h"

namespace velto {
namespace {

// The first word of `args` is the command itself and is not judged as an argument. No problem is
// the expected result for a good line, and just one problem is told even if several words are
// wrong.
TEST(CheckArguments, NamesTheFirstWordThatIsNeitherAFlagNorItsValueAndTheNearestKnownOne) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> problem;
  };
  // After "=" the suggestion adds the value's placeholder, as in "--server URL", to show that the
  // value is a separate word; --dry-run takes none and gets none. Words with control characters
  // are shown quoted and escaped, so a tab cannot reach the terminal raw.
  const Case cases[] = {
      {{"run", "--dryrun"}, "unknown flag: --dryrun (did you mean --dry-run?)"},
      {{"run", "--Server", "x"}, "unknown flag: --Server (did you mean --server?)"},
      {{"status", "--bogus"}, "unknown flag: --bogus (did you mean --config?)"},
      {{"watch", "--intervall", "5"}, "unknown flag: --intervall (did you mean --interval?)"},
      {{"login", "--remote_base", "x"},
       "unknown flag: --remote_base (did you mean --remote-base?)"},
      // The value of "=" is not shown: it may be a password.
      {{"run", "--server=http://h"}, "unknown flag: --server=… (did you mean --server URL?)"},
      {{"run", "--password=secret"}, "unknown flag: --password=… (did you mean --password P?)"},
      {{"run", "--dry-run=yes"}, "unknown flag: --dry-run=… (did you mean --dry-run?)"},
      {{"run", "--servr=h"}, "unknown flag: --servr=… (did you mean --server URL?)"},
      {{"run", "--", "x"}, "unknown flag: -- (did you mean --at?)"},
      {{"run", "--a\tb"}, "unknown flag: \"--a\\tb\" (did you mean --at?)"},
      // The first in the order typed.
      {{"run", "--zzz", "--dryrun"}, "unknown flag: --zzz (did you mean --dir?)"},
      {{"run", "foo", "--dryrun"}, "unexpected argument: foo (did you mean --dir?)"},
      // One hyphen, or a dash that only looks like a hyphen.
      {{"run", "-n"}, "unknown flag: -n (did you mean --dry-run?)"},
      {{"run", "-dry-run"}, "unknown flag: -dry-run (did you mean --dry-run?)"},
      {{"run", "—dry-run"}, "unknown flag: —dry-run (did you mean --dry-run?)"},
      {{"run", "–dry-run"}, "unknown flag: –dry-run (did you mean --dry-run?)"},
      {{"run", "−dry-run"}, "unknown flag: −dry-run (did you mean --dry-run?)"},
      {{"run", "——dry-run"}, "unknown flag: ——dry-run (did you mean --dry-run?)"},
      {{"run", "-‐dry-run"}, "unknown flag: -‐dry-run (did you mean --dry-run?)"},
      {{"status", "-c", "x"}, "unknown flag: -c (did you mean --config?)"},
      {{"run", "-password=secret"}, "unknown flag: -password=… (did you mean --password P?)"},
      {{"run", "—server", "x"}, "unknown flag: —server (did you mean --server?)"},
      // Stray words, the value of a flag that takes none among them.
      {{"run", "foo"}, "unexpected argument: foo (did you mean --dir?)"},
      {{"run", "dry-run"}, "unexpected argument: dry-run (did you mean --dry-run?)"},
      {{"run", "--dry-run", "true"}, "unexpected argument: true (--dry-run takes no value)"},
      {{"resolve", "--path", "a b", "--keep", "local", "x"},
       "unexpected argument: x (did you mean --dir?)"},
      {{"run", "-"}, "unexpected argument: - (did you mean --dir?)"},
      {{"run", "a\tb"}, "unexpected argument: \"a\\tb\" (did you mean --dir?)"},
      // What follows a password's value may be the rest of the password.
      {{"run", "--password", "two", "words"},
       "unexpected argument after the value of --password (a value with blanks goes in quotes)"},
      {{"run", "--password", "two", "-words"},
       "unexpected argument after the value of --password (a value with blanks goes in quotes)"},
      // A value is never a flag, whatever it looks like.
      {{"run", "--server", "-x", "--email", "—e"}, std::nullopt},
      {{"run", "--interval", "-5"}, std::nullopt},
      {{"run", "--server", "--email", "x"}, std::nullopt},
      {{"run", "--dry-run", "--allow-mass-delete"}, std::nullopt},
      // A flag the command does not read is known all the same.
      {{"status", "--limit", "5", "--dry-run", "--keep", "both"}, std::nullopt},
      {{"run"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Looked up from the same word that a user would type, so a case with a misspelt command fails
    // here and not in the check below.
    const std::optional<Command> command = command_named(c.args.front());
    ASSERT_TRUE(command);
    const ArgumentCheck check = check_arguments(*command, c.args);
    EXPECT_EQ(check.problem, c.problem);
    // None of the lines asks for help, so the flag must stay off whether or not there is a
    // problem.
    EXPECT_FALSE(check.help);
  }
}

TEST(CheckArguments, HelpAnywhereAfterTheCommandWinsOverAnyProblem) {
  // Help must be found behind an unknown flag, behind a flag with its value, and when it is
  // spelled with one hyphen or a long dash.
  const std::vector<std::string> cases[] = {
      {"run", "--help"},
      {"run", "-h"},
      {"status", "-n", "--help"},
      {"watch", "--bogus", "-h"},
      {"login", "—help"},
      {"history", "-help"},
      {"check", "--server", "x", "--help"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    // Only `help` is examined: whether a problem is reported beside it is left open, so a caller
    // has to look at `help` first.
    EXPECT_TRUE(check_arguments(*command_named(args.front()), args).help);
  }
  // As a flag's value, "-h" is that value.
  const ArgumentCheck value = check_arguments(Command::Run, {"run", "--password", "-h"});
  // The word after --password belongs to the password, so a password of "-h" neither opens the
  // help nor counts as an unknown flag.
  EXPECT_FALSE(value.help);
  EXPECT_FALSE(value.problem);
}

TEST(UnknownCommandLine, SuggestsTheNearestCommand) {
  struct Case {
    std::string word;
    std::string line;
  };
  // A word that looks like a known flag means that the command was left out, so the line explains
  // the order and spells the flag with two hyphens, even if a long dash was typed. "-v" and
  // "-help" lead to commands instead. An empty word gets no suggestion.
  const Case cases[] = {
      {"rn", "unknown command: rn (did you mean run?)"},
      {"RUN", "unknown command: RUN (did you mean run?)"},
      {"stauts", "unknown command: stauts (did you mean status?)"},
      {"hist", "unknown command: hist (did you mean history?)"},
      {"-v", "unknown command: -v (did you mean version?)"},
      {"-help", "unknown command: -help (did you mean help?)"},
      {"—dry-run",
       "unknown command: —dry-run (the command comes first, then its flags: velto-drive COMMAND "
       "--dry-run …)"},
      {"--server",
       "unknown command: --server (the command comes first, then its flags: velto-drive COMMAND "
       "--server …)"},
      {"", "unknown command: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(unknown_command_line(c.word), c.line);
  }
}

// Goes through the commands and flags that the program itself lists, so a new command without
// help, or a new flag without a description, fails here without a change to the test.
TEST(CommandHelp, ListsEveryFlagTheCommandReadsWithWhatItDoesAndAnExample) {
  for (const std::string_view word : command_words()) {
    SCOPED_TRACE(word);
    const Command command = *command_named(word);
    const std::string help = command_help(command);
    EXPECT_TRUE(help.starts_with("velto-drive " + std::string(word) + " — ")) << help;
    EXPECT_NE(help.find("\nUsage: velto-drive " + std::string(word) + " [FLAGS]\n"),
              std::string::npos);
    for (const FlagShape& flag : flags_read_by(command)) {
      SCOPED_TRACE(flag.name);
      EXPECT_FALSE(flag.about.empty());
      // Rebuilds the start of the flag's line: two blanks, the name, then the placeholder if the
      // flag takes a value, as in "  --limit N" or "  --json".
      std::string shape = "\n  --" + std::string(flag.name);
      if (!flag.takes.empty()) shape += " " + std::string(flag.takes);
      // The blank added at the end makes the shape match as a whole; without it, "--password P"
      // would also be found in a line that began "--password PATH".
      EXPECT_NE(help.find(shape + " "), std::string::npos) << help;
    }
    EXPECT_NE(help.find("\n  -h, --help"), std::string::npos);
    EXPECT_NE(help.find("\nExample:\n  velto-drive " + std::string(word)), std::string::npos);
    EXPECT_TRUE(help.ends_with("\n"));
  }
  // One text is compared in full to pin what the searches above cannot see: the order of the flags
  // and the alignment. Descriptions start two blanks after the longest shape, "--password-command
  // CMD", so a longer shape in this list would move them all.
  EXPECT_EQ(command_help(Command::History),
            "velto-drive history — recent sync activity, oldest first, with its times\n"
            "\n"
            "Usage: velto-drive history [FLAGS]\n"
            "\n"
            "Flags:\n"
            "  --config FILE           the configuration file (default: "
            "$XDG_CONFIG_HOME/velto-sync/config.json)\n"
            "  --instance NAME         the configuration NAME.json beside the default one "
            "(velto-drive@NAME.service)\n"
            "  --server URL            the server: scheme, host and port, as in "
            "https://dav.example.com\n"
            "  --email E               the account's e-mail address\n"
            "  --password P            the account's password\n"
            "  --password-command CMD  the password is the first line CMD prints (login stores "
            "CMD, not the password)\n"
            "  --dir PATH              the local folder\n"
            "  --remote-base SUB       the folder of the account to keep in agreement (default: "
            "the whole drive)\n"
            "  --ca-file PATH          trust only the certificate authorities in this PEM file "
            "(login stores it)\n"
            "  --interval MS           watch: milliseconds from the end of one pass to the next "
            "(default 30000)\n"
            "  --exclude \"a,b,c\"       comma-separated exclude patterns (e.g. "
            "\"*.tmp,node_modules\")\n"
            "  --up-limit KBPS         upload bandwidth cap in KiB/s (0 = unlimited)\n"
            "  --down-limit KBPS       download bandwidth cap in KiB/s (0 = unlimited)\n"
            "  --connections N         requests sent at once, 1-16 (default: as many as the "
            "server's answer time calls for)\n"
            "  --limit N               show the newest N entries (default 50)\n"
            "  --json                  JSON for scripts on standard output\n"
            "  -h, --help              this help\n"
            "\n"
            "Example:\n"
            "  velto-drive history --limit 20\n");
}

}  // namespace
}  // namespace velto
