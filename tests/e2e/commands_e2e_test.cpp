// login, status, conflicts, resolve and history as a user meets them: the built binary against
// Apache, at a pipe and at a terminal, with its exact output and what it leaves on disk.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sync/local/trash.h"
#include "sync/state/activity.h"
#include "sync/state/config.h"
#include "sync/state/conflicts.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/loopback.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

// POSIX leaves it to the program to declare this variable. The terminal runner below copies it to
// build the child's environment.
extern char** environ;

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::present;
using test::read_text;
using test::run_binary;
using test::RunOptions;
using test::RunResult;
using test::TempDir;
using test::write_text;

const std::string SERVER_PROMPT = "Server URL (e.g. https://dav.example.com): ";
const std::string LOGIN_NEEDS =
    "✗ login needs --server, --email and --password (or run interactively)\n";
// With no configuration file, which commonly goes with it, the file is named after it.
const std::string MISSING = "✗ missing --server / --email (or run `velto-drive login` first)";
// The whole output of a pass that finds nothing to do. Comparing with it after a resolve proves
// that both sides and the journal agree again.
const std::string UP_TO_DATE =
    "• Scanning…\n• Up to date\n• Idle\n✓ Done — ↑0 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n";

// curl reports how long a refused connection took; that number differs from run to run.
std::string without_timing(const std::string& text) {
  // Turns "after 12 ms" into "after # ms". It has to be applied to both the expected and the
  // actual text, because each comes from a connection attempt of its own.
  return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after # ms");
}

// The mask leaves the nine read, write and execute bits, so other mode bits do not disturb a
// comparison.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// The configuration `login` writes, byte for byte.
std::string login_file(const std::string& server, const std::string& email,
                       const std::string& password, const std::string& folder,
                       const std::string& remote_base = "") {
  // The values are put in without JSON escaping, so callers must pass text that needs none. The
  // file ends at the closing brace, with no line end after it.
  std::string text = "{\n  \"serverUrl\": \"" + server + "\",\n  \"email\": \"" + email +
                     "\",\n  \"password\": \"" + password + "\",\n  \"localDir\": \"" + folder +
                     "\",\n";
  // An empty remote base is left out of the file altogether instead of being written as an empty
  // string.
  if (!remote_base.empty()) text += "  \"remoteBase\": \"" + remote_base + "\",\n";
  return text + "  \"intervalMs\": 30000\n}";
}

std::string saved_lines(const fs::path& config, const std::string& email,
                        const std::string& folder) {
  return "• Verifying credentials…\n✓ Saved " + config.string() + "\n  Syncing " + email + " ⇄ " +
         folder + "\n";
}

// Gives each test a temporary root holding the home folder, the working folder, the configuration
// and the synced folder side by side. The run helper starts the built binary, while the other
// helpers look at the disk and the server's data folder directly, so a test can compare what the
// program says with what it did.
class CommandsE2eTest : public test::DavSuite {
 protected:
  void SetUp() override {
    DavSuite::SetUp();
    // A fatal failure in the base class only returns from its own SetUp, so it has to be asked for
    // here before going on.
    if (HasFatalFailure()) return;
    // Must exist before the first run, because the child process starts in it.
    fs::create_directories(cwd());
  }

  // Every run gets its own home and configuration folder, so no test sees a real account.
  RunOptions options(std::string stdin_text = "") const {
    RunOptions o = test::isolated_options(root_.path());
    o.cwd = cwd();
    o.stdin_text = std::move(stdin_text);
    return o;
  }
  // Without arguments this makes one sync pass, the form in which most tests below use it.
  RunResult run(const std::vector<std::string>& args = {"run"}, std::string stdin_text = "") const {
    return run_binary(args, options(std::move(stdin_text)));
  }
  fs::path home() const { return root_ / "home"; }
  fs::path cwd() const { return root_ / "work"; }
  fs::path config_path() const { return test::default_config(root_.path()); }
  fs::path default_folder() const { return home() / "VeltoDrive"; }
  fs::path local_dir() const { return root_ / "Drive"; }
  fs::path local(std::string_view rel) const { return local_dir() / rel; }
  // Reads the file from the server's data folder, not through the client, so a mistake in the
  // client cannot hide itself.
  std::string on_server(std::string_view rel) const { return read_text(server_->data_path(rel)); }
  bool server_is_empty() const { return fs::is_empty(server_->data_path()); }

  // A complete configuration for the test account and the local folder.
  SyncConfig account() const { return server_->config_for(local_dir()); }
  void save(const SyncConfig& config) const { ASSERT_OK(save_config(config_path(), config)); }

  // Syncs `rel` once, then changes it on both sides, so that the next pass makes a real
  // conflict: the server's version at `rel`, the local one in the returned record's copy.
  Conflict make_conflict(const std::string& rel) const {
    // The first pass gives both sides a common, recorded state. The edits that follow then count
    // as two changes to the same known file.
    write_text(local(rel), "base");
    EXPECT_EQ(run().status, 0);
    EXPECT_EQ(on_server(rel), "base");
    // Both new texts are longer than the four bytes of "base", so the change shows in the size
    // even if the timestamps are too coarse to tell.
    write_text(local(rel), "mine, changed here");
    server_->put_file(rel, "theirs, changed on the server");
    const RunResult pass = run();
    EXPECT_EQ(pass.status, 0);
    // The pass ends with status 0 although it met a conflict, so its output has to show that one
    // was really made.
    EXPECT_NE(pass.out.find("  conflict     " + rel + "\n"), std::string::npos) << pass.out;
    for (const Conflict& c : load_conflicts(local_dir()).value) {
      if (c.path == rel) return c;
    }
    // GoogleTest's fatal assertions need a function that returns void, so this records the failure
    // and hands back an empty record. The caller goes on with that.
    ADD_FAILURE() << "no conflict recorded for " << rel;
    return {};
  }
  // Keeps the order of the register, which the callers compare as well.
  std::vector<std::string> registered_paths() const {
    std::vector<std::string> paths;
    for (const Conflict& c : load_conflicts(local_dir()).value) paths.push_back(c.path);
    return paths;
  }
  // The last line of `history`, without the time it begins with (that of the last entry).
  std::string last_history_line() const {
    const std::string out = run({"history"}).out;
    // The output ends with a line end, so the search starts one character before it to find the
    // end of the line above. For "a\nb\n" it starts at 2, finds 1, and the last line begins at 2.
    // With a single line nothing is found and the whole output is used.
    const std::size_t start = out.rfind('\n', out.size() - 2);
    const std::string line = out.substr(start == std::string::npos ? 0 : start + 1);
    // The time is taken from the stored log, since the test cannot know at which millisecond the
    // program wrote the entry.
    const std::string time = "  " + utc_text(load_activity(local_dir()).value.back().tsMs);
    EXPECT_TRUE(line.starts_with(time + "  ")) << line;
    // The two blanks after the time stay in the result, which is why the expected lines begin with
    // them. A line with another time comes back whole, so the caller's comparison fails with the
    // full text in view.
    return line.starts_with(time) ? line.substr(time.size()) : line;
  }

  TempDir root_;
};

// ---- login -------------------------------------------------------------------------------

TEST_F(CommandsE2eTest, LoginByFlagsChecksTheAccountAndWritesAFreshFile) {
  const std::string url = server_->server_url();
  const std::string email = server_->email();
  const std::string password = server_->password();
  struct Case {
    std::string name;
    std::vector<std::string> extra;  // after --server, --email and --password
    std::string folder;              // what is stored and shown
    std::string remote_base;
  };
  // Folders are stored as absolute paths whatever form they were given in, while the remote base
  // is stored as typed.
  const Case cases[] = {
      {"absolute dir", {"--dir", local_dir().string()}, local_dir().string(), ""},
      {"default folder under the home folder", {}, default_folder().string(), ""},
      {"empty dir takes the default", {"--dir", ""}, default_folder().string(), ""},
      {"relative dir against the working directory",
       {"--dir", "sub/inner"},
       (cwd() / "sub" / "inner").string(),
       ""},
      {"remote base kept as given",
       {"--dir", local_dir().string(), "--remote-base", "Photos/2024"},
       local_dir().string(),
       "Photos/2024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the configuration of the case before, so that each login has to create both the
    // folder and the file.
    fs::remove_all(root_ / "xdg");
    // The two added slashes must be gone from the stored address; the expected file below is built
    // from the bare one.
    std::vector<std::string> args = {"login", "--server",   url + "//", "--email",
                                     email,   "--password", password};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.out, saved_lines(config_path(), email, c.folder));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_text(config_path()), login_file(url, email, password, c.folder, c.remote_base));
    // The file holds the password in plain text, so nobody but its owner may read it.
    EXPECT_EQ(mode_of(config_path()), fs::perms::owner_read | fs::perms::owner_write);
    // No pass was made: neither the folder nor anything on the server was created.
    EXPECT_FALSE(present(c.folder));
    // Checking the credentials must not write anything to the account.
    EXPECT_TRUE(server_is_empty());
  }
}

TEST_F(CommandsE2eTest, LoginReplacesEverythingTheOldFileHeld) {
  // Sets the optional fields to values that would show up in the file. Any one carried over from
  // the old configuration would break the byte comparison below.
  SyncConfig old = account();
  old.serverUrl = "https://old.example.org";
  old.remoteBase = "Old";
  old.intervalMs = 1500;
  old.excludes = {"*.tmp", "node_modules"};
  old.uploadLimitBps = 524288;
  old.downloadLimitBps = 1000;
  old.paused = true;
  save(old);
  // Opens the old file to others first, so that the check at the end proves that login narrows the
  // mode of an existing file and not just that of a new one.
  fs::permissions(config_path(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  const std::string url = server_->server_url();
  const RunResult r = run({"login", "--server", url, "--email", server_->email(), "--password",
                           server_->password(), "--dir", local_dir().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(config_path()),
            login_file(url, server_->email(), server_->password(), local_dir().string()));
  EXPECT_EQ(mode_of(config_path()), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CommandsE2eTest, LoginThatFailsWritesNothing) {
  const std::string url = server_->server_url();
  const std::string email = server_->email();
  const int port = test::free_port();
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(port);
  // Asks the same client for its error, so the expected text follows the wording of the installed
  // curl and does not have to be spelled out here.
  const Result<void> refused =
      WebDavClient(unreachable, email, server_->password(), "").check_auth();
  ASSERT_FALSE(refused);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // The first three cases get as far as the server and therefore print the verifying line; the
  // others are refused before it. Giving --server or --email alone already switches the questions
  // off, and a server made only of blanks and slashes is empty once trimmed.
  const Case cases[] = {
      {"wrong password",
       {"login", "--server", url, "--email", email, "--password", "wrong"},
       "• Verifying credentials…\n",
       "✗ authentication failed (bad email or password)\n"},
      {"unknown account",
       {"login", "--server", url, "--email", "nobody@example.com", "--password", "x"},
       "• Verifying credentials…\n",
       "✗ authentication failed (bad email or password)\n"},
      {"nobody listening",
       {"login", "--server", unreachable, "--email", email, "--password", "x"},
       "• Verifying credentials…\n",
       "✗ " + refused.error().message + "\n"},
      {"only an e-mail: nothing is asked", {"login", "--email", email}, "", LOGIN_NEEDS},
      {"only a server: nothing is asked", {"login", "--server", url}, "", LOGIN_NEEDS},
      {"no password", {"login", "--server", url, "--email", email}, "", LOGIN_NEEDS},
      {"a server of blanks and slashes",
       {"login", "--server", " // ", "--email", email, "--password", "p"},
       "",
       LOGIN_NEEDS},
  };
  const std::string old_text = "{\"serverUrl\": \"https://old.example.org\"}";
  // Each failure is tried both ways: with nothing on disk, where nothing may appear, and over an
  // old file, which must keep its bytes and its mode.
  for (const bool had_file : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (had_file ? ", over an old file" : ""));
      fs::remove_all(root_ / "xdg");
      if (had_file) {
        write_text(config_path(), old_text);
        // Differs from the mode that login sets, so a file rewritten with its old content would
        // still be noticed.
        fs::permissions(config_path(), fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::others_read);
      }
      const RunResult r = run(c.args);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(without_timing(r.err), without_timing(c.err));
      EXPECT_EQ(r.status, 1);
      if (had_file) {
        EXPECT_EQ(read_text(config_path()), old_text);
        EXPECT_EQ(mode_of(config_path()), fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
      } else {
        EXPECT_FALSE(present(config_path()));
        // Even the folder for the configuration must not be created by a login that fails.
        EXPECT_FALSE(present(root_ / "xdg"));
      }
    }
  }
  // The expected message came from the client itself, so this makes sure that it says something
  // useful: the host that was tried.
  EXPECT_NE(refused.error().message.find("127.0.0.1"), std::string::npos)
      << refused.error().message;

  // Accepted credentials, but a configuration path that cannot be written.
  write_text(root_ / "blocker", "a file, not a folder");
  // A path below a regular file cannot be created by any user, not even by root, whom plain
  // permissions would not stop. The login gets past the credentials and fails only when it saves.
  const RunResult r =
      run({"login", "--server", url, "--email", email, "--password", server_->password(),
           "--config", (root_ / "blocker" / "config.json").string()});
  EXPECT_EQ(r.out, "• Verifying credentials…\n");
  // The reason's wording is left open; only the mark, the line end and the name of the path in the
  // way are required.
  EXPECT_TRUE(r.err.starts_with("✗ ") && r.err.ends_with("\n")) << r.err;
  EXPECT_NE(r.err.find("blocker"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_text(root_ / "blocker"), "a file, not a folder");
}

TEST_F(CommandsE2eTest, LoginAsksThroughAPipe) {
  const std::string url = server_->server_url();
  const std::string email = server_->email();
  const std::string password = server_->password();
  const std::string folder_prompt = "Local folder [" + default_folder().string() + "]: ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string prompts;
    std::string folder;       // stored and shown; empty when the login fails
    std::string remote_base;  // stored
    std::string err;
  };
  // A pipe echoes nothing, so the prompts follow each other on one line without the answers. The
  // first case also shows that blanks, a carriage return and the last slash are trimmed from the
  // address. When the input ends, the remaining questions are still printed and count as answered
  // with nothing; the refusal comes after the last one. Unlike --server and --email, the flags
  // --password, --dir and --remote-base leave the questions on and drop at most their own.
  const Case cases[] = {
      {"four questions; Enter takes the default folder",
       {"login"},
       "  " + url + "/  \r\n" + email + "\n" + password + "\n\n",
       SERVER_PROMPT + "Email: Password: " + folder_prompt,
       default_folder().string(),
       "",
       ""},
      {"a typed relative folder is made absolute",
       {"login"},
       url + "\n" + email + "\n" + password + "\nmy files\n",
       SERVER_PROMPT + "Email: Password: " + folder_prompt,
       (cwd() / "my files").string(),
       "",
       ""},
      {"a password flag is not asked for",
       {"login", "--password", password, "--remote-base", "Sub"},
       url + "\n" + email + "\n\n",
       SERVER_PROMPT + "Email: " + folder_prompt,
       default_folder().string(),
       "Sub",
       ""},
      {"a dir flag is not asked for",
       {"login", "--dir", local_dir().string()},
       url + "\n" + email + "\n" + password + "\n",
       SERVER_PROMPT + "Email: Password: ",
       local_dir().string(),
       "",
       ""},
      {"the last answer may lack its line end",
       {"login"},
       url + "\n" + email + "\n" + password + "\n" + local_dir().string(),
       SERVER_PROMPT + "Email: Password: " + folder_prompt,
       local_dir().string(),
       "",
       ""},
      {"empty input",
       {"login"},
       "",
       SERVER_PROMPT + "Email: Password: " + folder_prompt,
       "",
       "",
       LOGIN_NEEDS},
      {"empty input with a password flag",
       {"login", "--password", password},
       "",
       SERVER_PROMPT + "Email: " + folder_prompt,
       "",
       "",
       LOGIN_NEEDS},
      {"no password typed",
       {"login"},
       url + "\n" + email + "\n\n\n",
       SERVER_PROMPT + "Email: Password: " + folder_prompt,
       "",
       "",
       LOGIN_NEEDS},
      {"a wrong password typed",
       {"login"},
       url + "\n" + email + "\nwrong\n\n",
       SERVER_PROMPT + "Email: Password: " + folder_prompt + "• Verifying credentials…\n",
       "",
       "",
       "✗ authentication failed (bad email or password)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "xdg");
    const RunResult r = run(c.args, c.input);
    EXPECT_EQ(r.err, c.err);
    // An empty error text marks the cases that succeed; only these have a folder and a file to
    // compare.
    if (c.err.empty()) {
      EXPECT_EQ(r.out, c.prompts + saved_lines(config_path(), email, c.folder));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_text(config_path()),
                login_file(url, email, password, c.folder, c.remote_base));
    } else {
      EXPECT_EQ(r.out, c.prompts);
      EXPECT_EQ(r.status, 1);
      EXPECT_FALSE(present(config_path()));
    }
    // Neither the prompts nor the summary may show the real password, whether it was typed or
    // given as a flag.
    EXPECT_EQ(r.out.find(password), std::string::npos);
  }
}

// What a terminal shows, line ends as "\n", and how the program ended.
struct TerminalSession {
  std::string screen;
  int status = -1;          // exit status; -1 when a signal ended the program
  int end_signal = 0;       // the signal that ended it
  bool echo_after = false;  // whether the terminal echoes typed text once the program is gone
  // False when a prompt did not appear in time, the program closed the terminal first, or an
  // answer could not be written whole.
  bool answered_all = false;
};

// Runs the binary on a pseudo-terminal and types each answer (its bytes as given) once its
// prompt has appeared.
TerminalSession run_at_terminal(const std::vector<std::string>& args, const RunOptions& options,
                                const std::vector<std::pair<std::string, std::string>>& dialog) {
  // Takes over the test's own environment except for the names that the options set, so no name
  // can occur twice with different values.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!options.env.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    // A name that is listed without a value is left out, which unsets it for the child.
    if (value) env.push_back(name + "=" + *value);
  }
  const std::string bin = test::binary_path().string();
  // These arrays only point into bin, args and env, so none of the three may change before the
  // child has called execve. All of it is built before the fork, which leaves the child nothing to
  // allocate.
  std::vector<char*> argv = {const_cast<char*>(bin.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  TerminalSession session;
  int master = -1;
  // Makes the new terminal the child's controlling terminal and its standard input, output and
  // error. The program therefore behaves as it does for a person, and a typed Ctrl-C reaches it as
  // a signal.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  // The session still has its defaults here: status -1 and no answers given, so a test that looks
  // at either fails.
  if (pid < 0) return session;
  if (pid == 0) {
    // The child leaves with _exit, so that it neither flushes output buffers copied from the test
    // nor goes on to run tests itself. The codes 126 and 127 follow the shell's custom for a
    // program that could not be started.
    if (::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  // One limit for the whole dialog, not a new one for each prompt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string raw;
  // Reads until `text` has appeared after `from`, or the program closes the terminal.
  const auto read_until = [&](const std::string& text, std::size_t from) {
    // An empty text would be found at once, so it is treated as its own case: read until the
    // terminal closes or the time is up.
    while (text.empty() || raw.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remaining time is worked out anew in each round, so output that arrives in small
      // pieces cannot stretch the limit.
      if (left.count() <= 0) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // EIO once the program has closed its side
      raw.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  session.answered_all = true;
  std::size_t from = 0;
  for (const auto& [prompt, answer] : dialog) {
    if (!read_until(prompt, from)) {
      session.answered_all = false;
      break;
    }
    // The next search starts behind this prompt, so text already answered cannot match a second
    // time.
    from = raw.find(prompt, from) + prompt.size();
    // Bytes written to this side pass through the terminal's input handling just like typed ones,
    // including echo and control characters.
    if (::write(master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
      session.answered_all = false;
    }
  }
  // Collects the rest of the output until the program closes the terminal. Without it the screen
  // would lack what follows the last answer, and a program blocked on a full terminal would never
  // end. The result is false in every case and is not needed.
  read_until("", raw.size());
  int wstatus = 0;
  // Only one of the two fields is set; the other keeps its default, so a test can tell an exit
  // from a death by signal.
  if (::waitpid(pid, &wstatus, 0) == pid) {
    if (WIFEXITED(wstatus)) session.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) session.end_signal = WTERMSIG(wstatus);
  }
  // The settings of the terminal's far side, which the program changed while it ran.
  termios after{};
  // Has to be read before the descriptor is closed. If the settings cannot be read, that counts as
  // no echo, so the test fails and does not pass by accident.
  session.echo_after = ::tcgetattr(master, &after) == 0 && (after.c_lflag & ECHO) != 0;
  ::close(master);
  // On its way out the terminal turns each line end into a carriage return and a line end;
  // dropping the former gives back what the program wrote.
  for (const char c : raw) {
    if (c != '\r') session.screen += c;
  }
  return session;
}

TEST_F(CommandsE2eTest, LoginAtATerminalHidesOnlyThePassword) {
  const std::string url = server_->server_url();
  const std::string email = server_->email();
  const std::string password = server_->password();
  const std::string folder_prompt = "Local folder [" + default_folder().string() + "]: ";
  // Every answer ends with a line end, the Enter key that hands the line to the program.
  const TerminalSession s = run_at_terminal({"login"}, options(),
                                            {{SERVER_PROMPT, url + "\n"},
                                             {"Email: ", email + "\n"},
                                             {"Password: ", password + "\n"},
                                             {folder_prompt, "typed\n"}});
  EXPECT_TRUE(s.answered_all) << s.screen;
  // The terminal echoes every answer but the password; Enter still ends the password's line.
  EXPECT_EQ(s.screen, SERVER_PROMPT + url + "\nEmail: " + email + "\nPassword: \n" + folder_prompt +
                          "typed\n" +
                          saved_lines(config_path(), email, (cwd() / "typed").string()));
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(read_text(config_path()), login_file(url, email, password, (cwd() / "typed").string()));
  // The prompt switched the echo off; if it stayed off, the user's shell would hide what is typed
  // after the login.
  EXPECT_TRUE(s.echo_after);
}

TEST_F(CommandsE2eTest, CtrlCAtThePasswordPromptGivesTheEchoBack) {
  // The byte 3 is Ctrl-C. It needs no Enter, since the terminal acts on it as soon as it arrives.
  const TerminalSession s = run_at_terminal({"login"}, options(),
                                            {{SERVER_PROMPT, server_->server_url() + "\n"},
                                             {"Email: ", "a@b.c\n"},
                                             {"Password: ", "\x03"}});
  EXPECT_TRUE(s.answered_all) << s.screen;
  // The program must die from the signal itself and not exit with a status of its own, so that a
  // calling shell sees the interruption.
  EXPECT_EQ(s.end_signal, SIGINT) << s.screen;
  EXPECT_TRUE(s.echo_after);
  EXPECT_FALSE(present(config_path()));
}

// ---- resolve -----------------------------------------------------------------------------

TEST_F(CommandsE2eTest, EachChoiceSettlesARealConflict) {
  save(account());
  struct Case {
    std::string path;
    std::string keep;      // as the user types it, and as it is printed back
    std::string at_path;   // the content of the path on both sides afterwards
    bool copy_stays;       // the conflict copy on both sides afterwards
    std::string log_line;  // the last line of `history`
  };
  // The choice is read without regard to case, may carry the prefix "keep-", and is printed back
  // as typed. In the log the kind fills 16 columns and one blank follows: resolveKeepBoth has 15
  // letters and so gets two blanks, resolveKeepLocal has 16 and gets one, and resolveKeepRemote,
  // with 17, pushes the path along.
  const Case cases[] = {
      {"notes/local.txt", "local", "mine, changed here", false,
       "  resolveKeepLocal notes/local.txt\n"},
      {"remote.txt", "Keep-Remote", "theirs, changed on the server", false,
       "  resolveKeepRemote remote.txt\n"},
      {"both.txt", "BOTH", "theirs, changed on the server", true, "  resolveKeepBoth  both.txt\n"},
  };
  std::vector<Conflict> made;
  // All conflicts are made before the first is settled, so each resolve has to pick its own out of
  // several and leave the rest alone.
  for (const Case& c : cases) made.push_back(make_conflict(c.path));
  ASSERT_EQ(registered_paths(),
            (std::vector<std::string>{"notes/local.txt", "remote.txt", "both.txt"}));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string& copy = made[i].conflictCopy;
    SCOPED_TRACE(c.keep);
    // The starting point of every choice: both sides hold the server's version at the path and the
    // local version in the copy.
    ASSERT_EQ(read_text(local(copy)), "mine, changed here");
    ASSERT_EQ(on_server(copy), "mine, changed here");
    ASSERT_EQ(read_text(local(c.path)), "theirs, changed on the server");

    const RunResult r = run({"resolve", "--path", c.path, "--keep", c.keep});
    EXPECT_EQ(r.out, "✓ Resolved " + c.path + " (kept " + c.keep + ")\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // Keeping the local side moves the copy's content back to the path; the other two choices
    // leave the path as it is and differ only in whether the copy stays.
    EXPECT_EQ(read_text(local(c.path)), c.at_path);
    EXPECT_EQ(on_server(c.path), c.at_path);
    EXPECT_EQ(present(local(copy)), c.copy_stays);
    EXPECT_EQ(present(server_->data_path(copy)), c.copy_stays);
    const std::vector<std::string> open = registered_paths();
    EXPECT_EQ(std::count(open.begin(), open.end(), c.path), 0);
    // With three conflicts, two must be left after the first resolve, one after the second and
    // none after the third.
    EXPECT_EQ(open.size(), std::size(cases) - i - 1);
    EXPECT_EQ(last_history_line(), c.log_line);
  }
  EXPECT_EQ(run({"conflicts"}).out, "No unresolved conflicts.\n");
  // The journal was brought up to date: the next pass finds nothing to carry over.
  const RunResult next = run();
  EXPECT_EQ(next.out, UP_TO_DATE);
  EXPECT_EQ(next.status, 0);
}

TEST_F(CommandsE2eTest, KeepLocalNeedsTheCopyAsAFile) {
  save(account());
  const Conflict gone = make_conflict("gone.txt");
  ASSERT_FALSE(gone.conflictCopy.empty());
  // Takes away the very file that keeping the local side would have to read.
  fs::remove(local(gone.conflictCopy));

  // A local folder against a server file: the copy that keeps the local side is a folder.
  write_text(local("shape"), "a file");
  // Syncs shape as a plain file first, so that both later changes start from a state that the
  // journal knows.
  ASSERT_EQ(run().status, 0);
  fs::remove(local("shape"));
  write_text(local("shape/inner.txt"), "inside");
  // Now the same name is a folder here and a changed file there, which the next pass can only
  // settle by setting the folder aside.
  server_->put_file("shape", "changed on the server");
  ASSERT_EQ(run().status, 0);
  std::string folder_copy;
  for (const Conflict& c : load_conflicts(local_dir()).value) {
    if (c.path == "shape") folder_copy = c.conflictCopy;
  }
  ASSERT_FALSE(folder_copy.empty());
  // Confirms that the folder was set aside with its content, since the error expected below
  // depends on the copy being a folder.
  ASSERT_EQ(read_text(local(folder_copy + "/inner.txt")), "inside");

  const std::string register_before = read_text(conflicts_path(local_dir()));
  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {"gone.txt", "✗ " + local(gone.conflictCopy).string() + ": No such file or directory\n"},
      {"shape", "✗ " + local(folder_copy).string() + ": Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = run({"resolve", "--path", c.path, "--keep", "local"});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    // The conflict stays registered when a resolve fails, so that the user can still choose
    // otherwise, as the second half of the test does.
    EXPECT_EQ(read_text(conflicts_path(local_dir())), register_before);
  }
  // The refusal must come before anything is sent: the server's versions are the same as before.
  EXPECT_EQ(on_server("gone.txt"), "theirs, changed on the server");
  EXPECT_EQ(on_server("shape"), "changed on the server");
  EXPECT_EQ(read_text(local(folder_copy + "/inner.txt")), "inside");

  // Keeping the server's version works for both: a missing copy is no error, and a copied
  // folder goes with everything in it.
  for (const std::string path : {"gone.txt", "shape"}) {
    SCOPED_TRACE(path);
    const RunResult r = run({"resolve", "--path", path, "--keep", "remote"});
    EXPECT_EQ(r.out, "✓ Resolved " + path + " (kept remote)\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(present(local(folder_copy)));
  EXPECT_FALSE(present(server_->data_path(folder_copy)));
  EXPECT_FALSE(present(server_->data_path(gone.conflictCopy)));
  EXPECT_EQ(read_text(local("shape")), "changed on the server");
  EXPECT_TRUE(registered_paths().empty());
  // Neither the missing copy nor the removed folder may leave anything for the next pass to carry
  // over.
  EXPECT_EQ(run().out, UP_TO_DATE);
}

TEST_F(CommandsE2eTest, ResolveRefusesBadRequestsInOrder) {
  save(account());
  // Only the record exists, with no such file on either side. A request that got past the checks
  // would thus show as a different error or as a changed register.
  const std::vector<Conflict> records = {{"doc.txt", "doc (conflict 2024-05-01T10-00-00Z).txt", 1}};
  ASSERT_OK(save_conflicts(local_dir(), records));
  const std::string register_before = read_text(conflicts_path(local_dir()));
  const std::string needs_path = "✗ resolve needs --path <PATH> (see: velto-drive conflicts)\n";
  const std::string bad_keep = "✗ --keep must be one of: local | remote | both\n";
  const std::string elsewhere = (root_ / "none.json").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Paths are compared exactly, including case, and quotes within a name are escaped in the
  // message. The choice keep_local fails because only a hyphen may join the prefix, and a --keep
  // without its value is treated like a wrong one.
  const Case cases[] = {
      {{"resolve", "--path", "x.txt", "--keep", "local"},
       "✗ no unresolved conflict for \"x.txt\"\n"},
      {{"resolve", "--path", "DOC.txt", "--keep", "remote"},
       "✗ no unresolved conflict for \"DOC.txt\"\n"},
      {{"resolve", "--path", "say \"hi\".txt", "--keep", "both"},
       "✗ no unresolved conflict for \"say \\\"hi\\\".txt\"\n"},
      {{"resolve", "--keep", "local"}, needs_path},
      {{"resolve", "--path", "", "--keep", "local"}, needs_path},
      {{"resolve", "--path", "doc.txt"}, bad_keep},
      {{"resolve", "--path", "doc.txt", "--keep"}, bad_keep},
      {{"resolve", "--path", "doc.txt", "--keep", "keep"}, bad_keep},
      {{"resolve", "--path", "doc.txt", "--keep", "keep_local"}, bad_keep},
      {{"resolve", "--path", "doc.txt", "--keep", "mine"}, bad_keep},
      // A missing configuration comes first, then a missing path, then a bad choice.
      {{"resolve", "--config", elsewhere, "--keep", "mine"},
       MISSING + "; there is no configuration file " + elsewhere + "\n"},
      {{"resolve", "--password", "", "--keep", "mine"},
       "✗ no password — pass --password or run `velto-drive login`\n"},
      {{"resolve", "--keep", "mine"}, needs_path},
  };
  for (const Case& c : cases) {
    // Several cases share their first words, so the trace prints the whole argument list.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = run(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(read_text(conflicts_path(local_dir())), register_before);
  EXPECT_TRUE(server_is_empty());
}

// ---- status ------------------------------------------------------------------------------

TEST_F(CommandsE2eTest, StatusShowsTheResolvedConfigurationAndChecksTheServer) {
  // Each case saves a configuration, fills the register and the trash as asked, and compares the
  // complete output, so an extra line for something that is not set would also fail.
  const std::string url = server_->server_url();
  const std::string email = server_->email();
  const std::string password = server_->password();
  const std::string head = "config:  " + config_path().string() + "\naccount: " + email + " @ " +
                           url + "\nfolder:  " + local_dir().string() + " ⇄ ";
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(test::free_port());
  const Result<void> refused = WebDavClient(unreachable, email, password, "").check_auth();
  ASSERT_FALSE(refused);

  // 524288 bytes per second are exactly 512 KiB/s, while 1000 bytes per second are less than one
  // KiB and show as 0.
  SyncConfig full = account();
  full.remoteBase = "Photos/2024";
  full.excludes = {"*.tmp", "node_modules"};
  full.uploadLimitBps = 524288;
  full.downloadLimitBps = 1000;
  full.paused = true;
  SyncConfig no_password = account();
  no_password.password.clear();

  struct Case {
    std::string name;
    SyncConfig file;
    std::vector<std::string> flags;
    std::size_t conflicts;
    std::string out;
    // The empty default lets cases without a trash leave this field out.
    std::vector<std::string> trashed{};  // the contents of versions in the trash
  };
  // Flags win over the file even when they are empty or zero: an empty --remote-base means the
  // whole drive again, and --up-limit 0 lifts the cap. Blanks and empty entries vanish from the
  // exclude list. The two trashed versions have 1000 and 1048 bytes, together 2048, hence 2.0 KiB.
  const Case cases[] = {
      {"nothing set: five lines",
       account(),
       {},
       0,
       head + "(whole drive)\nlimits:  ↑ unlimited  ↓ unlimited\n"
              "server:  reachable, authenticated\n"},
      {"everything set",
       full,
       {},
       2,
       head + "/Photos/2024\nexclude: *.tmp, node_modules\nlimits:  ↑ 512 KiB/s  ↓ 0 KiB/s\n"
              "paused:  yes (automatic sync is paused)\n"
              "conflicts: 2 unresolved (velto-drive conflicts)\n"
              "server:  reachable, authenticated\n"},
      {"flags over the file",
       full,
       {"--exclude", " a ,, b ", "--up-limit", "0", "--down-limit", "+3", "--remote-base", ""},
       1,
       head + "(whole drive)\nexclude: a, b\nlimits:  ↑ unlimited  ↓ 3 KiB/s\n"
              "paused:  yes (automatic sync is paused)\n"
              "conflicts: 1 unresolved (velto-drive conflicts)\n"
              "server:  reachable, authenticated\n"},
      {"a trash that holds something",
       account(),
       {},
       0,
       head + "(whole drive)\nlimits:  ↑ unlimited  ↓ unlimited\n"
              "trash:   2 version(s), 2.0 KiB (velto-drive trash)\n"
              "server:  reachable, authenticated\n",
       {std::string(1000, 'a'), std::string(1048, 'b')}},
      {"a wrong password",
       account(),
       {"--password", "wrong"},
       0,
       head + "(whole drive)\nlimits:  ↑ unlimited  ↓ unlimited\n"
              "server:  authentication failed (bad email or password)\n"},
      {"no password at all",
       no_password,
       {},
       0,
       head + "(whole drive)\nlimits:  ↑ unlimited  ↓ unlimited\n"
              "server:  authentication failed (bad email or password)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the register and the trash of the case before. This is needed because a case without
    // conflicts does not write a register and would otherwise inherit the old one.
    fs::remove_all(local_dir());
    save(c.file);
    std::vector<Conflict> records;
    for (std::size_t i = 0; i < c.conflicts; ++i) {
      records.push_back({"f" + std::to_string(i), "f" + std::to_string(i) + " (conflict)", 1});
    }
    if (!records.empty()) ASSERT_OK(save_conflicts(local_dir(), records));
    // Trashes the same name more than once with a different number each time, so that both
    // versions are kept and counted.
    for (std::size_t i = 0; i < c.trashed.size(); ++i) {
      write_text(local("gone.txt"), c.trashed[i]);
      ASSERT_OK(to_trash(Trash{local_dir(), static_cast<std::int64_t>(i), true}, local("gone.txt"),
                         "gone.txt"));
    }
    std::vector<std::string> args = {"status"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // A refused sign-in is part of the report and not a failure of the command, so the status
    // stays 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find(password), std::string::npos);
  }

  // An unreachable server shows curl's message, and a relative --config path shows as given.
  write_text(cwd() / "mine" / "c.json", "{\"serverUrl\": \"" + unreachable + "\", \"email\": \"" +
                                            email + "\", \"password\": \"" + password +
                                            "\", \"localDir\": \"" + local_dir().string() + "\"}");
  const RunResult r = run({"status", "--config", "mine/c.json"});
  EXPECT_EQ(without_timing(r.out),
            without_timing("config:  mine/c.json\naccount: " + email + " @ " + unreachable +
                           "\nfolder:  " + local_dir().string() +
                           " ⇄ (whole drive)\nlimits:  ↑ unlimited  ↓ unlimited\nserver:  " +
                           refused.error().message + "\n"));
  // The same holds for a server that cannot be reached at all.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find(password), std::string::npos);
}

// ---- conflicts and history -----------------------------------------------------------------

TEST_F(CommandsE2eTest, ConflictsListsTheRegister) {
  save(account());
  // Without a register the command reports no conflicts instead of an error.
  EXPECT_EQ(run({"conflicts"}).out, "No unresolved conflicts.\n");
  write_text(conflicts_path(local_dir()), "[{\"path\": 1}]");  // damaged: reads as empty
  const RunResult damaged = run({"conflicts"});
  EXPECT_EQ(damaged.out, "No unresolved conflicts.\n");
  // The notice goes to standard error, so scripts that read the listing still get the usual text
  // and status 0.
  EXPECT_EQ(damaged.err, "• " + conflicts_path(local_dir()).string() +
                             " cannot be read; the next pass keeps it aside and reads it as "
                             "empty\n");
  EXPECT_EQ(damaged.status, 0);

  // Saving replaces the damaged register, so the next listing comes without the notice.
  ASSERT_OK(save_conflicts(local_dir(),
                           {{"docs/plan.txt", "docs/plan (conflict 2024-05-01T10-00-00Z).txt", 1},
                            {"photo", "photo (conflict 2024-05-02T11-30-00Z)", 2}}));
  const RunResult r = run({"conflicts"});
  EXPECT_EQ(r.out,
            "2 unresolved conflict(s):\n"
            "  docs/plan.txt\n"
            "      local copy: docs/plan (conflict 2024-05-01T10-00-00Z).txt\n"
            "  photo\n"
            "      local copy: photo (conflict 2024-05-02T11-30-00Z)\n"
            "\n"
            "Resolve: velto-drive resolve --path <PATH> --keep local|remote|both\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CommandsE2eTest, HistoryShowsTheNewestEntriesOldestFirst) {
  save(account());
  EXPECT_EQ(run({"history"}).out, "No activity recorded yet.\n");
  // With an empty log the message appears whatever the limit is. A limit of 0 over a filled log
  // prints nothing at all, as the table below shows.
  EXPECT_EQ(run({"history", "--limit", "0"}).out, "No activity recorded yet.\n");

  // 120 entries: uploads, a kind longer than the field, and errors that have only a detail.
  std::vector<ActivityEntry> log;
  std::vector<std::string> lines;  // as `history` shows each entry
  // In each group of ten, entry 4 is the long kind and entry 9 an error, so even the shortest
  // listing below, the last three, includes an error.
  for (int i = 0; i < 120; ++i) {
    const std::string n = std::to_string(i);
    // Each entry's time leads its line, as --json gives it.
    const std::int64_t ts = 1714555800000 + i * 1001;
    // Steps of 1001 ms move both the seconds and the milliseconds. Entry 114 lies 114114 ms after
    // 09:30:00.000, which gives 09:31:54.114.
    const std::string when = "  " + utc_text(ts) + "  ";
    if (i % 10 == 9) {
      const std::string detail = "upload f" + n + ".txt: PUT \"f" + n + ".txt\": 507";
      log.push_back(ActivityEntry::with_detail(ts, "error", detail));
      // The five letters of error and eleven blanks fill the 16 columns of the kind; one more
      // blank separates the detail, which stands where a path would.
      lines.push_back(when + "error" + std::string(11, ' ') + " " + detail + "\n");
    } else if (i % 10 == 4) {
      log.push_back(ActivityEntry::make(ts, "resolveKeepRemote", "r" + n + ".txt"));
      // The kind is one letter longer than its field. It is printed in full with a single blank
      // after it and not cut.
      lines.push_back(when + "resolveKeepRemote r" + n + ".txt\n");
    } else {
      log.push_back(ActivityEntry::make(ts, "upload", "f" + n + ".txt"));
      lines.push_back(when + "upload           f" + n + ".txt\n");
    }
  }
  ASSERT_OK(save_activity(local_dir(), log));
  // The count must not exceed the number of lines, because the subtraction is unsigned and would
  // wrap round.
  const auto last = [&](std::size_t count) {
    std::string text;
    for (std::size_t i = lines.size() - count; i < lines.size(); ++i) text += lines[i];
    return text;
  };
  const std::string ignored = "• --limit takes a whole number, not ";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;  // a value that does not parse is ignored, and said to be
  };
  // Without a usable limit the newest 50 entries are shown, and a limit above the 120 stored ones
  // shows them all. A plus sign is accepted and a minus sign is not. The two long numbers are the
  // largest 64-bit unsigned value, which still parses, and the one after it, which does not.
  const Case cases[] = {
      {{"history"}, last(50), ""},
      {{"history", "--limit", "200"}, last(120), ""},
      {{"history", "--limit", "120"}, last(120), ""},
      {{"history", "--limit", "0"}, "", ""},
      {{"history", "--limit", "+3"}, last(3), ""},
      {{"history", "--limit", "abc"}, last(50), ignored + "\"abc\"; the flag is ignored\n"},
      {{"history", "--limit", "-3"}, last(50), ignored + "\"-3\"; the flag is ignored\n"},
      {{"history", "--limit"},
       last(50),
       "• --limit needs a whole number after it; the flag is ignored\n"},
      {{"history", "--limit", "18446744073709551616"},
       last(50),
       ignored + "\"18446744073709551616\"; the flag is ignored\n"},
      {{"history", "--limit", "18446744073709551615"}, last(120), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // A flag that is ignored does not make the command fail.
    EXPECT_EQ(r.status, 0);
  }
  // The exact shapes, spelled out once.
  EXPECT_EQ(lines[114] + lines[115],
            "  2024-05-01T09:31:54.114Z  resolveKeepRemote r114.txt\n"
            "  2024-05-01T09:31:55.115Z  upload           f115.txt\n");
  EXPECT_EQ(
      lines[119],
      "  2024-05-01T09:31:59.119Z  error            upload f119.txt: PUT \"f119.txt\": 507\n");
}

TEST_F(CommandsE2eTest, LocalListingsStillNeedAConfiguration) {
  // Something to list, so that only the missing configuration can explain the failure.
  ASSERT_OK(save_activity(cwd(), {ActivityEntry::make(1, "upload", "a.txt")}));
  ASSERT_OK(save_conflicts(cwd(), {{"a.txt", "a (conflict).txt", 1}}));
  // One half of the account is not enough, and an empty e-mail counts as none. The listings are
  // refused in the same way, although their content is on the local disk.
  const std::vector<std::string> cases[] = {{"history"},
                                            {"conflicts"},
                                            {"status"},
                                            {"history", "--server", "s"},
                                            {"conflicts", "--email", "e"},
                                            {"status", "--server", "s", "--email", ""}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = run(args);
    EXPECT_EQ(r.err, MISSING + "; there is no configuration file " + config_path().string() + "\n");
    // Nothing from the files saved above may be printed before the refusal.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace velto
