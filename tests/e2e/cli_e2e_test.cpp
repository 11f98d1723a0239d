// The command line as a user meets it: the built binary, its output bytes and exit status.
#include <gtest/gtest.h>

#include "drive/command_help.h"
#include "drive/options.h"
#include "sync/state/config.h"
#include "tests/support/check.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::run_binary;
using test::RunOptions;
using test::TempDir;

// The help as it has always read; these lines never change.
const std::string HELP_FIRST_LINES = R"(velto-drive — Velto Drive desktop sync (headless CLI)

Usage:
  velto-drive               watch headless when a config exists, else show this help
  velto-drive login     [--server URL --email E --password P --dir PATH] [--remote-base SUB] [--config FILE]
  velto-drive run       [--config FILE] [--server/--email/--password/--dir/--remote-base overrides]
  velto-drive watch     [--interval MS] [--config FILE]
  velto-drive status    [--config FILE]
  velto-drive conflicts [--config FILE]                     list unresolved conflicts
  velto-drive resolve   --path PATH --keep local|remote|both   settle one conflict
  velto-drive history   [--limit N] [--config FILE]         recent sync activity

Options that apply to run/watch (persisted into the config):
  --exclude "a,b,c"     selective sync: comma-separated exclude patterns (e.g. "*.tmp,node_modules")
  --up-limit KBPS        upload bandwidth cap in KiB/s (0 = unlimited)
  --down-limit KBPS      download bandwidth cap in KiB/s (0 = unlimited)

Config defaults to `$XDG_CONFIG_HOME/velto-sync/config.json`. DAV uses HTTP Basic auth.
For a tray app with the same sync built in, install Velto Desktop.
)";

// Usage lines added later, after the history line.
const std::string HELP_USAGE_MORE =
    R"(  velto-drive trash     [--config FILE]                     what the sync removed or replaced here
  velto-drive restore   --path PATH [--at TIME]             put a version from the trash back
  velto-drive check     [--config FILE]                     what the server offers; can a pass run?
  velto-drive COMMAND --help                                a command's flags, and an example
)";

// Other lines added later only ever follow them.
const std::string HELP_MORE = R"(
More options:
  velto-drive --version  print the program's name and version
  --allow-mass-delete    run: let this one pass delete more than maxDeletePercent allows
  --dry-run              run: show what the pass would do, and change nothing
  --ca-file PATH         trust only the certificate authorities in this PEM file (login stores it)
  --connections N        run/watch: requests sent at once, 1-16 (default 4)
  velto-drive trash      list what the sync removed or replaced here and keeps (newest first)
  velto-drive restore    --path PATH [--at TIME]: put a version from the trash back
  --at TIME              restore: the newest version whose time, as trash shows it, starts with TIME
  velto-drive check      sign in and report what the server offers; makes and deletes one small test file under the base folder
  --json                 run/watch/status/conflicts/history: JSON for scripts on standard output
  --instance NAME        use NAME.json beside the default config (velto-drive@NAME.service)
  --password-command CMD the password is the first line CMD prints (login stores CMD, not the password)
  connections unset      run/watch: 4 up to 20 ms per round trip, one more per 5 ms beyond, at most 16
  --json                 trash: the versions it keeps, as one JSON document
  --all                  resolve: settle every unresolved conflict as --keep says (--path FOLDER: those below FOLDER)
  --exclude, --up-limit, --down-limit: hold for the one command; only login writes the config
)";

// Puts the newer usage lines directly below the history line of the first text. The search for the
// line end starts at that line, and the +1 steps past it to the start of the next line. The
// history line has to be there: were it not found, the sum would wrap round to 0 and the insertion
// would land at the very top.
std::string help_text() {
  std::string text = HELP_FIRST_LINES + HELP_MORE;
  const std::string history = "  velto-drive history ";
  const std::size_t after = text.find('\n', text.find(history)) + 1;
  return text.insert(after, HELP_USAGE_MORE);
}

// Has to stay below the three texts it is made of, since strings at namespace scope are
// constructed in the order of their definitions within a file.
const std::string HELP = help_text();

// Whether the lines of `lines` are all in `text`, whole and in their order.
bool has_lines_in_order(const std::string& text, const std::string& lines) {
  // The added line end gives the first line of the text a predecessor too, so it can match like
  // the others.
  const std::string in = "\n" + text;
  std::size_t at = 0;
  // With empty lines the loop does not run and the answer is true.
  for (std::size_t start = 0; start < lines.size();) {
    // Expects the last line to have its line end as well; the position after it is then the size
    // of lines, which ends the loop.
    const std::size_t end = lines.find('\n', start) + 1;
    // With the line end before it, so that only a whole line matches.
    const std::string line = "\n" + lines.substr(start, end - start);
    const std::size_t found = in.find(line, at);
    if (found == std::string::npos) return false;
    // Goes back by one, because the line end that closed this match also has to open the next one.
    // In "\na\nb\n" the match of "\na\n" ends at 3, so the search for "\nb\n" starts at 2.
    at = found + line.size() - 1;
    start = end;
  }
  return true;
}

// Every run gets its own home and configuration folder, so no test sees a real account.
class CliTest : public ::testing::Test {
 protected:
  RunOptions options() const { return test::isolated_options(home_.path()); }
  fs::path default_config() const { return test::default_config(home_.path()); }

  // GoogleTest builds a new fixture for each test, so the folder starts fresh each time. The
  // options and the expected configuration path both come from it and therefore agree.
  TempDir home_;
};

TEST_F(CliTest, HelpIsPrintedExactly) {
  // Guards the expected text itself: a line lost from or added to the constant is noticed before
  // any output is compared with it.
  ASSERT_EQ(std::count(HELP_FIRST_LINES.begin(), HELP_FIRST_LINES.end(), '\n'), 19);
  // Whatever follows the help word is ignored, whether it is an unknown flag or another command.
  const std::vector<std::string> words[] = {
      {"help"}, {"--help"}, {"-h"}, {"help", "--whatever"}, {"--help", "run"}};
  for (const auto& args : words) {
    SCOPED_TRACE(args[0]);
    const auto result = run_binary(args, options());
    // Holds even though newer usage lines stand between the old ones, which a plain search for the
    // whole block would not allow.
    EXPECT_TRUE(has_lines_in_order(result.out, HELP_FIRST_LINES)) << result.out;
    EXPECT_EQ(result.out, HELP);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(CliTest, VersionIsTheProjectVersion) {
  // The flag without its value in the last entry would be a mistake elsewhere, but version does
  // not read it.
  const std::vector<std::string> words[] = {{"--version"}, {"version"}, {"version", "--config"}};
  for (const auto& args : words) {
    SCOPED_TRACE(args[0]);
    const auto result = run_binary(args, options());
    EXPECT_EQ(result.out, "velto-drive " VELTO_PROJECT_VERSION "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(CliTest, UnknownCommandsExitWithStatusTwoAndTheNearestCommand) {
  struct Case {
    std::string word;
    std::string suggestion;  // after "unknown command: {word}"
  };
  // Suggestions ignore case and reach beyond close spellings: "sync" leads to run. An empty word
  // gets no suggestion, and a flag in the command's place gets a hint about the order instead.
  const Case cases[] = {
      {"RUN", " (did you mean run?)"},
      {"Run", " (did you mean run?)"},
      {"rn", " (did you mean run?)"},
      {"-help", " (did you mean help?)"},
      {"", ""},
      {"--server", " (the command comes first, then its flags: velto-drive COMMAND --server …)"},
      {"sync", " (did you mean run?)"},
      {"-v", " (did you mean version?)"},
      {"Version", " (did you mean version?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const auto result = run_binary({c.word, "X"}, options());
    EXPECT_EQ(result.err, "unknown command: " + c.word + c.suggestion + "\n");
    // The error line goes to standard error and the full help to standard output, so each stream
    // can be compared whole. Status 2 keeps a mistyped command apart from the status 1 of a
    // configuration error.
    EXPECT_EQ(result.out, HELP);
    EXPECT_EQ(result.status, 2);
  }
}

TEST_F(CliTest, HelpAfterACommandShowsThatCommandsFlagsAndAnExample) {
  // The words come from the program's own list, so a command added there is tested here without a
  // change.
  for (const std::string_view word : command_words()) {
    for (const char* help : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(word) + " " + help);
      // Nothing before it is read, not even a mistake.
      const auto result = run_binary({std::string(word), "-n", help}, options());
      const Command command = *command_named(word);
      EXPECT_EQ(result.out, command_help(command));
      for (const FlagShape& flag : flags_read_by(command)) {
        // The line end and indent in front make sure that the flag has a line of its own; a
        // mention within the example would not count.
        EXPECT_NE(result.out.find("\n  --" + std::string(flag.name)), std::string::npos);
      }
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
    }
  }
  // Asking for help must not create a configuration.
  EXPECT_FALSE(fs::exists(default_config()));
}

TEST_F(CliTest, BareCommandWithoutConfigurationShowsHelp) {
  const auto result = run_binary({}, options());
  EXPECT_EQ(result.out, HELP);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);

  // A configuration without a password is not usable for watching.
  SyncConfig config;
  config.serverUrl = "http://127.0.0.1:9";
  config.email = "ann@example.org";
  ASSERT_OK(save_config(default_config(), config));
  const auto no_password = run_binary({}, options());
  EXPECT_EQ(no_password.out, HELP);
  EXPECT_EQ(no_password.status, 0);
}

TEST_F(CliTest, ConfigurationErrorsGoThroughTheFatalPath) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Without a configuration file, the file looked for is named.
  const std::string none = "; there is no configuration file " + default_config().string() + "\n";
  // The server and e-mail are checked before the password, and an empty value counts as a missing
  // one: an empty --server gives the first message, an empty --password the second. The wrongly
  // named instance is refused before any file is looked for, so its message has no such ending.
  const Case cases[] = {
      {{"run"}, "✗ missing --server / --email (or run `velto-drive login` first)" + none},
      {{"history"}, "✗ missing --server / --email (or run `velto-drive login` first)" + none},
      {{"conflicts", "--server", "s"},
       "✗ missing --server / --email (or run `velto-drive login` first)" + none},
      {{"run", "--server", "s", "--email", "e"},
       "✗ no password — pass --password or run `velto-drive login`" + none},
      {{"resolve", "--server", "s", "--email", "e", "--password", ""},
       "✗ no password — pass --password or run `velto-drive login`" + none},
      {{"watch", "--server", "", "--email", "e", "--password", "p"},
       "✗ missing --server / --email (or run `velto-drive login` first)" + none},
      // Relative to the working folder, named whole.
      {{"status", "--config", "nope.json"},
       "✗ missing --server / --email (or run `velto-drive login` first); there is no "
       "configuration file " +
           (home_ / "nope.json").string() + "\n"},
      {{"history", "--instance", "nope"},
       "✗ missing --server / --email (or run `velto-drive login` first); there is no "
       "configuration file " +
           (default_config().parent_path() / "nope.json").string() + "\n"},
      // An instance is named, not its file.
      {{"run", "--instance", "photos.json"},
       "✗ --instance takes the name of a configuration, not its file: --instance photos reads "
       "photos.json\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto result = run_binary(c.args, options());
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_FALSE(fs::exists(default_config()));
}

TEST_F(CliTest, ArgumentsThatAreNotUtf8AreRefused) {
  // The byte E9 opens a three-byte sequence in UTF-8, but the word ends there. Arguments are
  // counted from 1 after the program's name, which makes the folder number 3.
  const auto result = run_binary({"run", "--dir", "caf\xE9"}, options());
  EXPECT_EQ(result.err, "✗ argument 3 is not valid UTF-8\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(CliTest, ConfigFlagPointsAtAnotherFile) {
  SyncConfig config;
  // A server called "s" is enough, because the run stops at the missing password before it
  // contacts anything.
  config.serverUrl = "s";
  config.email = "e";
  const fs::path other = home_ / "elsewhere.json";
  ASSERT_OK(save_config(other, config));
  // Resolution succeeds, so the error is the password one, not the missing-server one.
  const auto result = run_binary({"run", "--config", other.string()}, options());
  // The ending about a missing configuration file is absent too, since this time the file was
  // found.
  EXPECT_EQ(result.err, "✗ no password — pass --password or run `velto-drive login`\n");
  EXPECT_EQ(result.status, 1);
}

}  // namespace
}  // namespace velto
