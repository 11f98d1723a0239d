// The configuration as a user meets it, through the built binary against Apache behind a proxy
// that records every request: a damaged file never shows its password, "paused" pauses, and
// many conflicts are settled in one go.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/state/config.h"
#include "sync/state/conflicts.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string SECRET = "hunter2-secret";

class ConfigurationE2eTest : public BinarySuite {
 protected:
  void SetUp() override {
    BinarySuite::SetUp();
    if (HasFatalFailure()) return;
    route_through_proxy();
  }
  fs::path config_file() const { return default_config(home_.path()); }
  std::size_t requests() const { return proxy_->requests().size(); }
  std::vector<std::string> registered() const {
    std::vector<std::string> paths;
    for (const Conflict& c : load_conflicts(local_dir()).value) paths.push_back(c.path);
    return paths;
  }
};

// The bare command is what the service runs: its error lines go to the system journal. A file
// damaged where the password stands names the place and what is wrong, never the text there.
TEST_F(ConfigurationE2eTest, ADamagedFileNeverShowsThePasswordInAnyCommand) {
  // The file as login writes it, up to the password.
  SyncConfig account = config();
  const std::string head = "{\n  \"serverUrl\": \"" + account.serverUrl + "\",\n  \"email\": \"" +
                           account.email + "\",\n  \"password\": ";
  const std::string local_dir_line = "  \"localDir\": \"" + local_dir().string() + "\"\n}";
  struct Case {
    const char* damage;
    std::string text;
    std::string where;  // line and column, as the message names them
  };
  const Case cases[] = {
      {"an unclosed string", head + "\"" + SECRET + "}", "line 4, column 31"},
      {"a line break in the string", head + "\"" + SECRET + "\n" + local_dir_line,
       "line 4, column 30"},
      {"no quotes", head + SECRET + ",\n" + local_dir_line, "line 4, column 15"},
      {"a wrong escape", head + "\"hunter2\\q-secret\",\n" + local_dir_line, "line 4, column 24"},
      {"a missing comma after it", head + "\"" + SECRET + "\"\n" + local_dir_line,
       "line 5, column 12"},
  };
  const std::string url = config().serverUrl;
  const std::vector<std::string> commands[] = {
      {},  // the bare command
      {"run"},
      {"run", "--dry-run"},
      {"watch"},
      {"status"},
      {"conflicts"},
      {"history"},
      {"resolve", "--path", "a.txt", "--keep", "local"},
      {"resolve", "--all", "--keep", "remote"},
      {"trash"},
      {"restore", "--path", "a.txt"},
      {"check"},
      {"login", "--server", url, "--email", server_->email(), "--password", server_->password()},
      {"login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    write_text(config_file(), c.text);
    for (const auto& args : commands) {
      SCOPED_TRACE(testing::PrintToString(args));
      RunOptions o = options();
      o.stdin_text = url + "\ne\n" + SECRET + "\n\n";
      const RunResult r = run_binary(args, o);
      EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
      EXPECT_TRUE(
          r.err.starts_with("✗ " + config_file().string() + ": parse error at " + c.where + ": "))
          << r.err;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(read_text(config_file()), c.text);
    }
  }
  EXPECT_EQ(requests(), 0u);
}

// While "paused" is true, watch and the bare command send nothing; once it is false again they
// go on, without a restart.
TEST_F(ConfigurationE2eTest, PausedWatchSendsNothingUntilTheFlagIsCleared) {
  const std::vector<std::string> commands[] = {{"watch"}, {}};
  for (const auto& args : commands) {
    SCOPED_TRACE(testing::PrintToString(args));
    server_->clear();
    const std::string name = args.empty() ? "bare.txt" : "watch.txt";
    write_text(local(name), "written while paused");
    SyncConfig paused = config();
    paused.paused = true;
    save(paused);
    const std::size_t before = requests();
    RunOptions o = options();
    o.env["VELTO_TEST_WATCH_UNTIL_IDLE"] = "1";
    RunningBinary watch(args, o);
    const std::string line = "• Paused (\"paused\": true in " + config_file().string() +
                             "); no pass runs until it is false\n";
    ASSERT_TRUE(watch.wait_for_output(line, 1, seconds(30))) << watch.output();
    EXPECT_EQ(requests(), before);
    EXPECT_FALSE(present(server_->data_path(name)));
    EXPECT_EQ(count_of(watch.output(), "Scanning"), 0u);

    save(config());
    ASSERT_TRUE(watch.wait_for_output("✓ Done", 1, seconds(60))) << watch.output();
    const RunResult r = watch.stop();
    EXPECT_NE(r.out.find(line + "• No longer paused; passes resume\n• Scanning…\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(on_server(name), "written while paused");
  }
  // run still runs on demand.
  SyncConfig paused = config();
  paused.paused = true;
  save(paused);
  write_text(local("run.txt"), "run");
  const RunResult r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(on_server("run.txt"), "run");
}

// A first pass can meet conflicts by the thousand: a folder of them, or all, are settled with
// one command, under one lock and with one listing at the end.
TEST_F(ConfigurationE2eTest, ResolveSettlesAFolderOrEveryConflictInOneGo) {
  for (const char* path : {"a.txt", "d/b.txt", "d/c.txt", "dd/e.txt"}) {
    write_text(local(path), "base");
  }
  ASSERT_EQ(run().status, 0);
  for (const char* path : {"a.txt", "d/b.txt", "d/c.txt", "dd/e.txt"}) {
    write_text(local(path), std::string("mine: ") + path);
    server_->put_file(path, std::string("theirs: ") + path);
  }
  const RunResult pass = run();
  ASSERT_EQ(pass.status, 0) << pass.err;
  ASSERT_EQ(registered().size(), 4u);

  const std::size_t before = proxy_->requests().size();
  const RunResult folder = run({"resolve", "--path", "d", "--keep", "remote"});
  EXPECT_EQ(folder.out, "✓ Resolved d/b.txt (kept remote)\n✓ Resolved d/c.txt (kept remote)\n");
  EXPECT_EQ(folder.err, "");
  EXPECT_EQ(folder.status, 0);
  EXPECT_EQ(registered(), (std::vector<std::string>{"a.txt", "dd/e.txt"}));
  EXPECT_EQ(files_below(local("d")),
            (Files{{"b.txt", "theirs: d/b.txt"}, {"c.txt", "theirs: d/c.txt"}}));
  // One listing of the tree, however many were settled: this Apache refuses whole-tree
  // listings, so it is listed folder by folder, from the top once.
  std::size_t listings = 0;
  const std::vector<ProxiedRequest> sent = proxy_->requests();
  for (std::size_t i = before; i < sent.size(); ++i) {
    listings += sent[i].method == "PROPFIND" && sent[i].depth == "1" &&
                sent[i].target.ends_with("%40example.com/");
  }
  EXPECT_EQ(listings, 1u);

  const RunResult all = run({"resolve", "--all", "--keep", "local"});
  EXPECT_EQ(all.out, "✓ Resolved a.txt (kept local)\n✓ Resolved dd/e.txt (kept local)\n");
  EXPECT_EQ(all.status, 0);
  EXPECT_TRUE(registered().empty());
  EXPECT_EQ(on_server("dd/e.txt"), "mine: dd/e.txt");
  expect_up_to_date();

  const RunResult none = run({"resolve", "--all", "--keep", "both"});
  EXPECT_EQ(none.out, "No unresolved conflicts.\n");
  EXPECT_EQ(none.status, 0);
  const RunResult both = run({"resolve", "--all", "--path", "d", "--keep", "both"});
  EXPECT_EQ(both.err, "✗ --all and --path both choose the conflicts to resolve; give one\n");
  EXPECT_EQ(both.status, 1);
  const RunResult nothing_there = run({"resolve", "--path", "d", "--keep", "both"});
  EXPECT_EQ(nothing_there.err, "✗ no unresolved conflict for \"d\"\n");
  EXPECT_EQ(nothing_there.status, 1);
}

}  // namespace
}  // namespace velto::test
