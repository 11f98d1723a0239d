// Several folders as services and the password kept in a secret store, through the built
// binary against Apache: configurations by instance name, and a password command in place of
// the password, which never shows anywhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Drives the built binary with a password that a small script prints from a file. SetUp builds
// that store; each test then logs in or saves a configuration, runs commands and checks their
// output, exit status and effects. Where secrecy matters, a test gathers its results and hands
// them to password_found, which searches them and the home folder. The store has a temp folder of
// its own, outside that search, because it does hold the password.
class ServicesE2eTest : public BinarySuite {
 protected:
  void SetUp() override {
    BinarySuite::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // lines below would go on with a server that may not be there.
    if (HasFatalFailure()) return;
    route_through_proxy();
    // A secret store of the simplest kind: a program that prints what a file holds, then
    // more, as `pass show` does. Its path has a blank in it, so it must be quoted.
    write_text(store_ / "password", server_->password() + "\nurl: dav.example.com\n");
    write_text(store_ / "bin" / "show secret", "#!/bin/sh\ncat \"$1\"\n");
    // The password command names the script itself and not sh, so the file needs the execute bit.
    fs::permissions(store_ / "bin" / "show secret", fs::perms::owner_all);
  }

  // Quotes the script's path alone. The argument after it is bare, so the store's own path must
  // hold no blank or quote.
  std::string password_command() const {
    return "'" + (store_ / "bin" / "show secret").string() + "' " + (store_ / "password").string();
  }
  fs::path config_folder() const { return default_config(home_.path()).parent_path(); }

  // Whether the password is in any file below `root` or in `outputs`.
  bool password_found(const fs::path& root, const std::vector<RunResult>& outputs) const {
    for (const RunResult& r : outputs) {
      if (r.out.find(server_->password()) != std::string::npos) return true;
      if (r.err.find(server_->password()) != std::string::npos) return true;
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      if (read_text(entry.path()).find(server_->password()) != std::string::npos) {
        // The caller learns only that the password turned up, so the file is named here.
        ADD_FAILURE() << "in " << entry.path();
        return true;
      }
    }
    return false;
  }

  TempDir store_;
};

TEST_F(ServicesE2eTest, LoginStoresThePasswordCommandAndNoCommandShowsThePassword) {
  // Login has to write this file itself; one left from the setup could satisfy the checks on it
  // below.
  fs::remove(default_config(home_.path()));
  std::vector<RunResult> outputs;
  // The deduced return type is a plain RunResult, so callers get a copy that stays valid when a
  // later push_back moves the vector's elements.
  const auto run_kept = [&](const std::vector<std::string>& args) {
    outputs.push_back(run(args));
    return outputs.back();
  };
  const RunResult login =
      run_kept({"login", "--server", config().serverUrl, "--email", server_->email(),
                "--password-command", password_command(), "--dir", local_dir().string()});
  EXPECT_EQ(login.out, "• Verifying credentials…\n✓ Saved " +
                           default_config(home_.path()).string() + "\n  Syncing " +
                           server_->email() + " ⇄ " + local_dir().string() + "\n");
  EXPECT_EQ(login.status, 0);
  const ordered_json stored = ordered_json::parse(read_text(default_config(home_.path())));
  EXPECT_EQ(stored["passwordCommand"], password_command());
  EXPECT_FALSE(stored.contains("password"));

  write_text(local("a.txt"), "a");
  const RunResult pass = run_kept({"run"});
  EXPECT_EQ(pass.status, 0) << pass.err;
  EXPECT_EQ(on_server("a.txt"), "a");
  EXPECT_TRUE(run_kept({"status"}).out.ends_with("server:  reachable, authenticated\n"));
  // Nothing is checked on these two here; they are kept so that their JSON is searched for the
  // password at the end.
  run_kept({"status", "--json"});
  run_kept({"history", "--json"});
  EXPECT_EQ(run_kept({"check"}).status, 0);
  // Given for one command, it replaces the stored one: a pass lists the base folder first.
  EXPECT_EQ(run_kept({"run", "--password-command", "printf 'wrong\\n'"}).err,
            "✗ PROPFIND \"\": 401: authentication failed (bad email or password); the password "
            "comes from passwordCommand \"printf\": check what it prints, or sign in again with "
            "velto-drive login\n");

  EXPECT_FALSE(password_found(home_.path(), outputs));
  // Given both ways, it is a mistake before anything is sent.
  const RunResult both = run({"login", "--server", config().serverUrl, "--email", server_->email(),
                              "--password", "x", "--password-command", "y"});
  EXPECT_EQ(both.err, "✗ --password and --password-command both give the password; give one\n");
  EXPECT_EQ(both.status, 1);
}

TEST_F(ServicesE2eTest, ACommandThatFailsEndsEveryCommandThatNeedsItWithALineNamingTheKey) {
  const fs::path pid_file = store_ / "pid";
  struct Case {
    std::string command;
    std::string why;
  };
  // An empty `why` marks the one case whose command and message are filled in by the loop.
  const std::vector<Case> cases = {
      {"sh -c 'exit 3'", "passwordCommand: \"sh\" failed with exit status 3"},
      // What it printed before failing is not taken, nor shown.
      {password_command() + " --and-fail; exit 1", ""},
      {"true",
       "passwordCommand: \"true\" printed no password (the first line of its output is "
       "empty)"},
      {"sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + pid_file.string() + "'",
       "passwordCommand: \"sh\" gave no answer within 300 ms and was stopped"},
      {"/no/such/store show",
       "passwordCommand: \"/no/such/store\" cannot be run: No such file or "
       "directory"},
      {"pass 'show", "passwordCommand cannot be read: it has an unclosed ' quote"},
  };
  // The variable hides the method of the same name from its own initializer on, hence the this->.
  RunOptions options = this->options();
  // Must equal the 300 ms quoted in the table, and stay far below the 30 seconds the hanging
  // command sleeps, or that command would end by itself.
  options.env["VELTO_TEST_PASSWORD_COMMAND_TIMEOUT_MS"] = "300";
  std::vector<RunResult> outputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    SyncConfig settings = config();
    // With the plain password gone, the command is the only source left in the configuration.
    settings.password.clear();
    settings.passwordCommand = c.command;
    // The second case: the store prints the password, then the program fails.
    if (c.why.empty()) {
      // The table's text for this case serves only as the trace label. Here sh takes the file's
      // path as $0, prints the file, password included, and exits with 1.
      settings.passwordCommand =
          "sh -c 'cat \"$0\"; exit 1' '" + (store_ / "password").string() + "'";
    }
    save(settings);
    const std::string why =
        c.why.empty() ? "passwordCommand: \"sh\" failed with exit status 1" : c.why;
    // Counted before the five commands and compared after them, so a request sent by any of them
    // before it gave up would show.
    const std::size_t sent = proxy_->requests().size();
    // The first element spells out its type so that the bare lists after it can take the same one.
    // The empty list is the binary without arguments, which needs the password as well; like
    // watch, it has to end by itself here instead of trying again.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"run"},
                                                 {"watch"},
                                                 {"resolve", "--path", "a", "--keep", "local"},
                                                 {"check"},
                                                 {}}) {
      SCOPED_TRACE(args.empty() ? "(bare)" : args[0]);
      const RunResult r = run_binary(args, options);
      outputs.push_back(r);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "✗ " + why + "\n");
      EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(proxy_->requests().size(), sent);
    // status shows, and never stops: its server line says what went wrong.
    const RunResult status = run_binary({"status"}, options);
    outputs.push_back(status);
    EXPECT_TRUE(status.out.ends_with("server:  " + why + "\n")) << status.out;
    EXPECT_EQ(status.status, 0);
  }
  // The program that hung is gone, not left running behind the command.
  const pid_t pid = std::stoi(read_text(pid_file));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // waited for would still count as existing, so it must be reaped too.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(password_found(home_.path(), outputs));
}

TEST_F(ServicesE2eTest, AnInstanceNameReadsAndWritesItsFileBesideTheDefaultOne) {
  // Taken before the login, to show afterwards that signing in under an instance name leaves the
  // default file as it was, byte for byte.
  const std::string defaults = read_text(default_config(home_.path()));
  const fs::path photos_dir = home_ / "Photos";
  server_->make_folder("Photos");
  const RunResult login = run({"login", "--instance", "photos-2024", "--server", config().serverUrl,
                               "--email", server_->email(), "--password", server_->password(),
                               "--dir", photos_dir.string(), "--remote-base", "Photos"});
  EXPECT_EQ(login.status, 0) << login.err;
  const fs::path photos = config_folder() / "photos-2024.json";
  EXPECT_NE(login.out.find("✓ Saved " + photos.string() + "\n"), std::string::npos);
  EXPECT_EQ(load_config(photos)->localDir, photos_dir.string());
  EXPECT_EQ(read_text(default_config(home_.path())), defaults);

  write_text(photos_dir / "p.jpg", "picture");
  EXPECT_EQ(run({"run", "--instance", "photos-2024"}).status, 0);
  // Only the instance name was on the command line, so both the local folder and the remote base
  // came from its file: p.jpg at the top of one lands as Photos/p.jpg.
  EXPECT_EQ(on_server("Photos/p.jpg"), "picture");
  EXPECT_TRUE(run({"status", "--instance", "photos-2024"})
                  .out.starts_with("config:  " + photos.string() + "\n"));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first three names break the rule by a slash, a leading dot and a blank. In the last, "x"
  // is a valid name, so the clash with --config is what gets reported.
  const std::vector<Case> cases = {
      {{"run", "--instance", "../config"},
       "✗ --instance takes a name of letters, digits, \".\", \"_\" and \"-\" that does not start "
       "with \".\", not \"../config\"\n"},
      {{"status", "--instance", ".hidden"},
       "✗ --instance takes a name of letters, digits, \".\", \"_\" and \"-\" that does not start "
       "with \".\", not \".hidden\"\n"},
      {{"login", "--instance", "a b"},
       "✗ --instance takes a name of letters, digits, \".\", \"_\" and \"-\" that does not start "
       "with \".\", not \"a b\"\n"},
      {{"check", "--instance", "x", "--config", "y.json"},
       "✗ --config and --instance both name the configuration file; give one\n"},
  };
  for (const Case& c : cases) {
    // Reads the third argument, so every row needs at least three.
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace velto::test
