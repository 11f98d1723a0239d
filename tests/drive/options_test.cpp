/*
 * Checks the way from raw command-line words to typed options: split_args makes a command word and
 * a map of flags, and read_options turns the flags that a command reads into Options. A bad value
 * ends in one of three ways, depending on the flag: the whole command line is refused, a line goes
 * into ignored, or an entry goes into ignored_caps, to be worded once the configured cap is known.
 * Another test holds the tables of flags and commands against the help text and the hand-written
 * files in dist.
 */
#include "drive/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drive/cli.h"
#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

TEST(SplitArgs, ReadsFlagsAfterTheCommandWord) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    FlagMap flags;
  };
  // The first word is the command whatever it looks like, so "--server X run" has the command
  // "--server" and no flags. A flag takes the next word as its value unless that begins with "--":
  // "-5", "-" and an empty word are values, while "--server --email x" leaves server with "true".
  // A repeated flag keeps its last value, words that belong to no flag are skipped, and a bare
  // "--" is a flag with an empty name.
  const Case cases[] = {
      {{"run", "--dir"}, "run", {{"dir", "true"}}},
      {{"run", "--server", "a", "--server", "b"}, "run", {{"server", "b"}}},
      {{"run", "--server", "--email", "x"}, "run", {{"server", "true"}, {"email", "x"}}},
      {{"run", "extra", "words", "-v"}, "run", {}},
      {{"run", "--interval", "-5"}, "run", {{"interval", "-5"}}},
      {{"run", "--password", ""}, "run", {{"password", ""}}},
      {{"run", "--", "x"}, "run", {{"", "x"}}},
      {{"run", "-", "--a", "-"}, "run", {{"a", "-"}}},
      {{"--server", "X", "run"}, "--server", {}},
      {{"--help", "run"}, "--help", {}},
      {{"help", "--whatever"}, "help", {{"whatever", "true"}}},
      {{""}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Arguments got = split_args(c.args);
    EXPECT_EQ(got.command, c.command);
    EXPECT_EQ(got.flags, c.flags);
  }
}

TEST(ParseUnsigned, AcceptsDigitsWithOneOptionalPlus) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // The largest value is 2^64 - 1, and one more gives nothing instead of wrapping to 0. Leading
  // zeros do not mean octal, so "007" is 7. The whole text has to fit, so "10s" is not read as 10
  // and a leading blank is not skipped.
  const Case cases[] = {
      {"0", 0},
      {"1500", 1500},
      {"+8", 8},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"10s", std::nullopt},
      {" 1", std::nullopt},
      {"true", std::nullopt},
      {"١٢", std::nullopt},  // digits of other scripts are not ASCII digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unsigned(c.text), c.want);
  }
}

TEST(SplitExcludes, TrimsUnicodeWhiteSpaceAndDropsEmptyPieces) {
  EXPECT_EQ(split_excludes(" *.tmp , , node_modules "),
            (std::vector<std::string>{"*.tmp", "node_modules"}));
  // U+00A0 and U+3000 take several bytes each in UTF-8, so trimming only ASCII blanks would leave
  // them in the patterns.
  EXPECT_EQ(split_excludes("\u00a0a\u3000,\tb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_excludes("").empty());
  EXPECT_TRUE(split_excludes(" , ,, ").empty());
  EXPECT_EQ(split_excludes("true"), (std::vector<std::string>{"true"}));
}

TEST(ReadOptions, EachCommandReadsItsOwnFlagsOnly) {
  // One map serves all the cases below, so a command that picked up a flag not its own would show
  // an extra word in its result.
  const FlagMap every = {
      {"config", "c.json"},
      {"server", "s"},
      {"email", "e"},
      {"password", "p"},
      {"dir", "d"},
      {"remote-base", "b"},
      {"ca-file", "ca.pem"},
      {"interval", "1500"},
      {"exclude", "a,b"},
      {"up-limit", "2"},
      {"down-limit", "3"},
      {"connections", "8"},
      {"path", "x.txt"},
      {"keep", "both"},
      {"limit", "7"},
      {"dry-run", "true"},
      {"allow-mass-delete", "true"},
      {"at", "2024-05-01"},
  };
  // Which of the flags above each command took, as the fields they fill.
  const auto taken = [](const Options& o) {
    std::string out;
    const auto add = [&](bool present, const char* name) {
      if (present) out += std::string(out.empty() ? "" : " ") + name;
    };
    add(o.config == "c.json", "config");
    // One word stands for six flags here, as "limits" and "switches" do for two each: if a single
    // flag of the group is not taken, the whole word is missing.
    add(o.server == "s" && o.email == "e" && o.password == "p" && o.dir == "d" &&
            o.remote_base == "b" && o.ca_file == "ca.pem",
        "account");
    add(o.interval_ms == 1500u, "interval");
    add(o.excludes == std::vector<std::string>{"a", "b"}, "exclude");
    // The flags count in KiB and the fields in bytes, so 2 and 3 become 2048 and 3072.
    add(o.upload_limit_bps == 2048u && o.download_limit_bps == 3072u, "limits");
    add(o.connections == 8u, "connections");
    add(o.path == "x.txt", "path");
    add(o.keep == "both", "keep");
    add(o.at == "2024-05-01", "at");
    add(o.limit == 7u, "limit");
    add(o.dry_run && o.allow_mass_delete, "switches");
    return out;
  };
  // The result is compared as one string, so the words here and in the cases must keep the order
  // of the add calls above.
  const std::string resolving = "config account interval exclude limits connections";
  struct Case {
    Command command;
    std::string want;
  };
  const Case cases[] = {
      {Command::Run, resolving + " switches"},
      {Command::Watch, resolving},
      {Command::Status, resolving},
      {Command::Conflicts, resolving},
      {Command::History, resolving + " limit"},
      {Command::Resolve, resolving + " path keep"},
      {Command::Trash, resolving},
      {Command::Restore, resolving + " path at"},
      {Command::Login, "config account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<ReadOptions> read = read_options(c.command, every);
    ASSERT_OK(read);
    EXPECT_EQ(taken(read->options), c.want);
    // Flags that a command does not read are passed over without a line.
    EXPECT_TRUE(read->ignored.empty());
  }
}

TEST(ReadOptions, ANumberThatDoesNotParseIsIgnoredWithALine) {
  struct Case {
    Command command;
    FlagMap flags;
    std::vector<std::string> ignored;
  };
  const Case cases[] = {
      {Command::Watch,
       {{"interval", "1.5"}},
       {"--interval takes a whole number, not \"1.5\"; the flag is ignored"}},
      {Command::History,
       {{"limit", "-5"}},
       {"--limit takes a whole number, not \"-5\"; the flag is ignored"}},
      // A flag the command does not read says nothing, whatever its value.
      {Command::Status, {{"limit", "-5"}}, {}},
      {Command::Run, {{"interval", "+250"}, {"limit", "x"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    Result<ReadOptions> read = read_options(c.command, c.flags);
    ASSERT_OK(read);
    EXPECT_EQ(read->ignored, c.ignored);
    // Only for Watch is the interval the value that failed. In the Run case "+250" does parse, so
    // the field is set there, as the last line of the test checks.
    EXPECT_FALSE(read->options.interval_ms && c.command == Command::Watch);
    EXPECT_FALSE(read->options.limit);
    EXPECT_FALSE(read->options.upload_limit_bps);
    EXPECT_FALSE(read->options.download_limit_bps);
  }
  EXPECT_EQ(read_options(Command::Run, {{"interval", "+250"}})->options.interval_ms, 250u);
}

TEST(ReadOptions, ACapThatDoesNotParseSaysWhichCapHolds) {
  Result<ReadOptions> read =
      read_options(Command::Run, {{"up-limit", "-1"}, {"down-limit", "true"}});
  ASSERT_OK(read);
  EXPECT_TRUE(read->ignored.empty());
  // A bad cap goes here and not into ignored, because its line also names the cap that holds
  // instead, which only the configuration can tell.
  const std::vector<Options::IgnoredCap>& caps = read->options.ignored_caps;
  // Must stop the test when it fails, as caps[0] and caps[1] are read below.
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_FALSE(read->options.upload_limit_bps || read->options.download_limit_bps);
  // In the order of the table of flags.
  EXPECT_EQ(ignored_cap_line(caps[0], 0),
            "--up-limit takes a whole number, not \"-1\"; the flag is ignored, and the "
            "configuration's upload cap holds: unlimited");
  // The configured cap is passed in bytes and told in KiB: 524288 / 1024 = 512, while 0 above
  // reads as unlimited. A flag with no word after it holds "true", so for that value the line asks
  // for a number and does not quote it.
  EXPECT_EQ(ignored_cap_line(caps[1], 524288),
            "--down-limit needs a whole number after it; the flag is ignored, and the "
            "configuration's download cap holds: 512 KiB/s");
  // A command that does not read the caps says nothing of them.
  EXPECT_TRUE(read_options(Command::Login, {{"up-limit", "-1"}})->options.ignored_caps.empty());
}

TEST(ReadOptions, RefusesValuesThatMayNotBeIgnored) {
  struct Case {
    Command command;
    FlagMap flags;
    std::string error;
  };
  const std::string range = "--connections must be an integer from 1 to 16, not ";
  // A switch that stands alone holds "true". With "--dry-run yes" split_args makes "yes" its
  // value, and such a value, even an empty one, is refused. For the instance the message offers
  // the corrected flag, with ".json" taken off.
  const Case cases[] = {
      {Command::Run, {{"dry-run", "yes"}}, "--dry-run takes no value"},
      {Command::Run, {{"allow-mass-delete", ""}}, "--allow-mass-delete takes no value"},
      {Command::Watch, {{"connections", "0"}}, range + "\"0\""},
      {Command::Status, {{"connections", "17"}}, range + "\"17\""},
      {Command::Run, {{"connections", "four"}}, range + "\"four\""},
      {Command::Run,
       {{"instance", "photos.json"}},
       "--instance takes the name of a configuration, not its file: --instance photos reads "
       "photos.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    Result<ReadOptions> read = read_options(c.command, c.flags);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
  }
  // Commands that do not read them leave them alone.
  EXPECT_TRUE(read_options(Command::Watch, {{"dry-run", "yes"}}));
  EXPECT_TRUE(read_options(Command::Login, {{"connections", "0"}}));
}

// Completions, the manual page and the help are written by hand: a flag or command added to
// the table must not be missing from any of them.
TEST(KnownFlags, AreInTheHelpTheManualPageAndBothCompletions) {
  // VELTO_SOURCE_DIR is set by the build, so the files are found whatever folder the test runs in.
  const std::string dist = std::string(VELTO_SOURCE_DIR) + "/dist/";
  const std::string bash = test::read_text(dist + "velto-drive.bash");
  const std::string zsh = test::read_text(dist + "_velto-drive");
  const std::string manual = test::read_text(dist + "velto-drive.1.scd");
  // Every search in an empty text would fail, so the test stops here with one failure instead of
  // one for each flag.
  ASSERT_FALSE(bash.empty() || zsh.empty() || manual.empty());
  // Adding or removing a flag means changing this number as well. Without it, a table that came
  // out short would pass with less to check.
  ASSERT_EQ(known_flags().size(), 21u);
  for (const std::string_view name : known_flags()) {
    SCOPED_TRACE(name);
    const std::string flag = "--" + std::string(name);
    EXPECT_NE(HELP_TEXT.find(flag), std::string_view::npos);
    EXPECT_NE(bash.find(flag), std::string::npos);
    // This search and the next take in the mark that follows the flag, "[" or "*", so a longer
    // flag that starts with the same letters does not match.
    EXPECT_NE(zsh.find("'" + flag + "["), std::string::npos);
    EXPECT_NE(manual.find("*" + flag + "*"), std::string::npos);
  }
  // The word alone, between blanks, line ends or quotes, as the bash completion lists it.
  const auto offered = [&](const std::string& word) {
    // A match inside another word does not end the search, which goes on one character further:
    // the "run" in "dry-run" has a "-" before it and is passed over. The bounds are tested before
    // the neighbours are read, so a word at the very start or end of the file does not count as
    // offered.
    for (std::size_t at = bash.find(word); at != std::string::npos; at = bash.find(word, at + 1)) {
      const std::size_t end = at + word.size();
      const auto apart = [](char c) { return c == ' ' || c == '\n' || c == '\''; };
      if (at > 0 && apart(bash[at - 1]) && end < bash.size() && apart(bash[end])) return true;
    }
    return false;
  };
  // As with the flags, a new command changes this number.
  ASSERT_EQ(command_words().size(), 10u);
  for (const std::string_view word : command_words()) {
    SCOPED_TRACE(word);
    const std::string name(word);
    // The blank after the name keeps a longer command from matching in its place.
    EXPECT_NE(HELP_TEXT.find("velto-drive " + name + " "), std::string_view::npos);
    EXPECT_TRUE(offered(name));
    EXPECT_NE(zsh.find("'" + name + ":"), std::string::npos);
    EXPECT_NE(manual.find("*" + name + "*"), std::string::npos);
  }
}

TEST(CommandNamed, MatchesExactly) {
  EXPECT_EQ(command_named("run"), Command::Run);
  EXPECT_EQ(command_named("history"), Command::History);
  EXPECT_EQ(command_named("trash"), Command::Trash);
  EXPECT_EQ(command_named("restore"), Command::Restore);
  EXPECT_EQ(command_named("check"), Command::Check);
  EXPECT_EQ(command_named("Run"), std::nullopt);
  // split_args hands back "help" as a command word, but it is not in this table, so a caller has
  // to deal with it apart.
  EXPECT_EQ(command_named("help"), std::nullopt);
  EXPECT_EQ(command_named(""), std::nullopt);
}

}  // namespace
}  // namespace velto
