/*
 * Runs the password command's two halves on tables of command lines: splitting a line into words,
 * and running the program to get either a password or an exact error message. The splitting cases
 * need no program, while the others start real ones such as sh, printf and head, so these must be
 * found on the machine. The last test hands over a limit of 300 ms and uses a file written by the
 * child to prove that the child is gone afterwards.
 */
#include "drive/password_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velto {
namespace {

using std::chrono::milliseconds;
using test::read_text;
using test::TempDir;

TEST(SplitCommandLine, SplitsAsAShellWouldAndExpandsNothing) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // Inside double quotes a backslash disappears only before a quote, a backslash, a dollar sign or
  // a backtick, so \z keeps both characters. Inside single quotes it is kept as it stands. A
  // backslash before a line end removes both, which joins "a" and "b" into "ab".
  const Case cases[] = {
      {"pass show dav/ann", {"pass", "show", "dav/ann"}},
      {"  a\t\tb \n c  ", {"a", "b", "c"}},
      {"", {}},
      {" \t", {}},
      {"'with space/pw' 'it''s'", {"with space/pw", "its"}},
      {R"('a\b "c"')", {R"(a\b "c")"}},
      {R"("a \"b\" \\ \$x \`y\` \z")", {R"(a "b" \ $x `y` \z)"}},
      {R"(a\ b c\'d \\)", {"a b", "c'd", "\\"}},
      {"x'y'\"z\"w", {"xyzw"}},
      {"'' \"\" x", {"", "", "x"}},
      {"a\\\nb c \\\n d", {"ab", "c", "d"}},
      {"\"one\\\ntwo\"", {"onetwo"}},
      // No shell: these are ordinary characters.
      {"$HOME ~ *.txt a|b; c>d", {"$HOME", "~", "*.txt", "a|b;", "c>d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Result<std::vector<std::string>> words = split_command_line(c.line);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(words) << words.error().message;
    EXPECT_EQ(*words, c.words);
  }
  struct Bad {
    std::string line;
    std::string why;
  };
  // In the third line the last quote is escaped, so it belongs to the word and the opening quote
  // is still unclosed.
  const Bad bad[] = {
      {"pass 'show", "it has an unclosed ' quote"},
      {"pass \"show", "it has an unclosed \" quote"},
      {"pass \"show\\\"", "it has an unclosed \" quote"},
      {"pass show\\", "it ends with a lone backslash"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.line);
    const Result<std::vector<std::string>> words = split_command_line(b.line);
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().message, b.why);
  }
}

TEST(RunPasswordCommand, TakesTheFirstLineAndNamesTheProgramWhenItFails) {
  TempDir tmp;
  struct Case {
    std::string line;
    std::string password;  // or, when `why` is set, nothing
    std::string why;
  };
  const Case cases[] = {
      {"printf 'pa55 wörd\\nsecond line\\n'", "pa55 wörd", ""},
      {"printf 'no line end'", "no line end", ""},
      {"printf 'crlf\\r\\n'", "crlf", ""},
      // Much more than a pipe holds after the first line: read to the end, never cut off.
      {"sh -c 'echo first; head -c 1000000 /dev/zero'", "first", ""},
      {"sh -c 'echo \"$0\"' 'an argument with blanks'", "an argument with blanks", ""},
      {"sh -c 'echo p; exit 3'", "", "passwordCommand: \"sh\" failed with exit status 3"},
      {"sh -c 'kill -TERM $$'", "", "passwordCommand: \"sh\" was ended by signal 15"},
      {"true", "",
       "passwordCommand: \"true\" printed no password (the first line of its output "
       "is empty)"},
      {"printf '\\nsecond'", "",
       "passwordCommand: \"printf\" printed no password (the first line of its output is empty)"},
      {"/no/such/program x", "",
       "passwordCommand: \"/no/such/program\" cannot be run: No such file or directory"},
      {"   ", "", "passwordCommand holds no command"},
      {"echo 'p", "", "passwordCommand cannot be read: it has an unclosed ' quote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Result<std::string> got = run_password_command(c.line);
    if (c.why.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.password);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.why);
    }
  }
}

TEST(RunPasswordCommand, StopsAndKillsAProgramThatTakesTooLong) {
  TempDir tmp;
  // The path reaches the script as $0, the first word after the script text. Because of exec,
  // sleep keeps the process id that sh wrote down.
  const std::string pid_file = (tmp / "pid").string();
  // It writes its process id, then waits far longer than it is given.
  const Result<std::string> got = run_password_command(
      "sh -c 'echo $$ > \"$0\"; exec sleep 60' '" + pid_file + "'", milliseconds(300));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "passwordCommand: \"sh\" gave no answer within 300 ms and was stopped");
  const pid_t pid = std::stoi(read_text(pid_file));
  // Killed and reaped: the process is gone altogether.
  EXPECT_EQ(::kill(pid, 0), -1);
  // A killed child that nobody had waited for would still be found by kill; ESRCH shows that it
  // was reaped as well.
  EXPECT_EQ(errno, ESRCH);

  // One that closes its output and goes on running is stopped too.
  const Result<std::string> lingering =
      run_password_command("sh -c 'echo secret; exec sleep 60 >&-'", milliseconds(300));
  // The line "secret" had already arrived in full, yet it is not taken as the password while the
  // program has not exited.
  ASSERT_FALSE(lingering);
  EXPECT_EQ(lingering.error().message,
            "passwordCommand: \"sh\" gave no answer within 300 ms and was stopped");
}

}  // namespace
}  // namespace velto
