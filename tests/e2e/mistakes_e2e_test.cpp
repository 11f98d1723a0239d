// The mistakes of a first hour with the program, through the built binary against Apache
// behind a proxy that records every request: each is caught before it acts, or said plainly,
// and a pass whose work failed never ends as a success.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "drive/command_help.h"
#include "drive/options.h"
#include "sync/state/activity.h"
#include "sync/state/config.h"
#include "sync/state/conflicts.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// What a command that failed to find the account's folder adds after its first words.
const std::string LAYOUT =
    " (the account's files are expected at <server>/dav/files/<email>/: check the server URL and "
    "the e-mail address)";

// How many failures the error lines of `out` tell of: one a line, N for "… and N more like it".
std::size_t failures_told(const std::string& out) {
  const std::string line = "\n  error        ", more = "… and ";
  std::size_t told = 0;
  for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
    const std::size_t text = at + line.size();
    told += out.compare(text, more.size(), more) == 0
                ? std::stoul(out.substr(text + more.size(), out.find(' ', text + more.size())))
                : 1;
  }
  return told;
}

class MistakesE2eTest : public BinarySuite {
 protected:
  void SetUp() override {
    BinarySuite::SetUp();
    if (HasFatalFailure()) return;
    route_through_proxy();
  }

  fs::path config_file() const { return default_config(home_.path()); }
  std::size_t requests() const { return proxy_->requests().size(); }
  // The account's folder on the server, as a request names it.
  std::string account_url(const std::string& server) const {
    return server + "/dav/files/demo%2Btest%40example.com/";
  }
};

TEST_F(MistakesE2eTest, AMistypedFlagStopsTheCommandBeforeAnythingIsReadOrSent) {
  // A pass now would delete "gone.txt" on the server and upload "new.txt".
  write_text(local("gone.txt"), "synced");
  ASSERT_EQ(run().status, 0);
  fs::remove(local("gone.txt"));
  write_text(local("new.txt"), "new");
  const Files here = files_below(local_dir());
  const Files there = files_below(server_->data_path());
  const std::string journal = read_text(local(".velto-sync/journal.json"));
  const std::string settings = read_text(config_file());
  const std::string url = config().serverUrl;
  const std::size_t sent = requests();

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"run", "--dryrun"}, "unknown flag: --dryrun (did you mean --dry-run?)\n"},
      {{"run", "--server=" + url}, "unknown flag: --server=… (did you mean --server URL?)\n"},
      {{"run", "--dry-run", "--allow-mass-delet"},
       "unknown flag: --allow-mass-delet (did you mean --allow-mass-delete?)\n"},
      {{"status", "--Server", url}, "unknown flag: --Server (did you mean --server?)\n"},
      {{"status", "--bogus"}, "unknown flag: --bogus (did you mean --config?)\n"},
      {{"watch", "--intervall", "5"}, "unknown flag: --intervall (did you mean --interval?)\n"},
      {{"history", "--limt", "5"}, "unknown flag: --limt (did you mean --limit?)\n"},
      {{"login", "--server", url, "--email", "e", "--password=secret"},
       "unknown flag: --password=… (did you mean --password P?)\n"},
      // One hyphen, a dash pasted from a document, a stray word: each stops the command too.
      {{"run", "-n"}, "unknown flag: -n (did you mean --dry-run?)\n"},
      {{"run", "-dry-run"}, "unknown flag: -dry-run (did you mean --dry-run?)\n"},
      {{"run", "—dry-run"}, "unknown flag: —dry-run (did you mean --dry-run?)\n"},
      {{"run", "–dry-run"}, "unknown flag: –dry-run (did you mean --dry-run?)\n"},
      {{"run", "−dry-run"}, "unknown flag: −dry-run (did you mean --dry-run?)\n"},
      {{"run", "--connections", "1", "—allow-mass-delete"},
       "unknown flag: —allow-mass-delete (did you mean --allow-mass-delete?)\n"},
      {{"watch", "–interval", "5"}, "unknown flag: –interval (did you mean --interval?)\n"},
      {{"run", "foo"}, "unexpected argument: foo (did you mean --dir?)\n"},
      {{"run", "dry-run"}, "unexpected argument: dry-run (did you mean --dry-run?)\n"},
      {{"run", "--dry-run", "now"}, "unexpected argument: now (--dry-run takes no value)\n"},
      {{"resolve", "--path", "gone.txt", "--keep", "local", "please"},
       "unexpected argument: please (did you mean --path?)\n"},
      {{"run", "--password", "two", "words"},
       "unexpected argument after the value of --password (a value with blanks goes in "
       "quotes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = run(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
  }
  EXPECT_EQ(requests(), sent);
  EXPECT_EQ(files_below(local_dir()), here);
  EXPECT_EQ(files_below(server_->data_path()), there);
  EXPECT_EQ(read_text(local(".velto-sync/journal.json")), journal);
  EXPECT_EQ(read_text(config_file()), settings);

  // Help after any command, whatever else is on the line: that command's help, and nothing
  // read or sent.
  for (const std::string_view word : command_words()) {
    for (const char* help : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(word) + " " + help);
      const RunResult r = run({std::string(word), "—dry-run", help});
      EXPECT_EQ(r.out, command_help(*command_named(word)));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  }
  EXPECT_EQ(requests(), sent);
  EXPECT_EQ(files_below(local_dir()), here);
  EXPECT_EQ(read_text(config_file()), settings);

  // Not even the configuration is read first: a damaged one does not hide the typo.
  write_text(config_file(), "{,}");
  const RunResult typo = run({"run", "--dryrun"});
  EXPECT_EQ(typo.err, "unknown flag: --dryrun (did you mean --dry-run?)\n");
  EXPECT_EQ(typo.status, 2);
  save(config());

  // A known flag that the command does not read is ignored, and so is all after "help".
  const RunResult status = run({"status", "--limit", "5", "--dry-run", "--keep", "both"});
  EXPECT_EQ(status.err, "");
  EXPECT_NE(status.out.find("server:  reachable, authenticated\n"), std::string::npos);
  EXPECT_EQ(status.status, 0);
  const RunResult help = run({"help", "--dryrun"});
  EXPECT_TRUE(help.out.starts_with("velto-drive — "));
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);
}

TEST_F(MistakesE2eTest, ANumberThatDoesNotParseIsIgnoredWithALineAndTheCommandRuns) {
  write_text(local("a.txt"), "a");
  const RunResult r = run({"run", "--up-limit", "1.5"});
  EXPECT_EQ(r.err,
            "• --up-limit takes a whole number, not \"1.5\"; the flag is ignored, and the "
            "configuration's upload cap holds: unlimited\n");
  EXPECT_EQ(r.out,
            "• Scanning…\n• Applying 1 change(s)…\n  upload       a.txt\n• Idle\n"
            "✓ Done — ↑1 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n");
  EXPECT_EQ(r.status, 0);

  // A cap the configuration sets is the one named.
  SyncConfig capped = config();
  capped.downloadLimitBps = 512 * 1024;
  save(capped);
  const RunResult minus = run({"run", "--down-limit", "-1"});
  EXPECT_EQ(minus.err,
            "• --down-limit takes a whole number, not \"-1\"; the flag is ignored, and the "
            "configuration's download cap holds: 512 KiB/s\n");
  EXPECT_EQ(minus.status, 0);
  save(config());

  // The watch keeps the configuration's interval, 7 s.
  SyncConfig slow = config();
  slow.intervalMs = 7000;
  save(slow);
  RunningBinary watch({"watch", "--interval", "1.5"}, options());
  ASSERT_TRUE(watch.wait_for_output("✓ Done", 1, std::chrono::seconds(60)));
  const RunResult watched = watch.stop();
  EXPECT_TRUE(watched.err.starts_with(
      "• --interval takes a whole number, not \"1.5\"; the flag is ignored\n"))
      << watched.err;
  EXPECT_TRUE(watched.out.starts_with("• Watching " + local_dir().string() + " ⇄ " +
                                      slow.serverUrl + " every 7s (Ctrl-C to stop)\n"))
      << watched.out;
}

TEST_F(MistakesE2eTest, AConfigurationThatCannotBeReadEndsEveryCommandAndIsNeverWritten) {
  // A trailing comma after the last member.
  std::string text = config_to_json_text(config());
  ASSERT_TRUE(text.ends_with("\n}"));
  text.insert(text.size() - 2, ",");
  write_text(config_file(), text);
  const auto lines = std::count(text.begin(), text.end(), '\n') + 1;
  const std::string err = "✗ " + config_file().string() + ": parse error at line " +
                          std::to_string(lines) +
                          ", column 1: syntax error while parsing object key - unexpected '}'; "
                          "expected string literal\n";
  write_text(local("a.txt"), "a");

  const std::string url = config().serverUrl;
  const std::vector<std::string> cases[] = {
      {},  // the bare command, as the service runs it
      {"run"},
      {"run", "--dry-run"},
      {"watch"},
      {"status"},
      {"conflicts"},
      {"history"},
      {"resolve", "--path", "a.txt", "--keep", "local"},
      {"login"},  // asks nothing
      {"login", "--server", url, "--email", server_->email(), "--password", server_->password()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunOptions o = options();
    o.stdin_text = url + "\ne\np\n\n";
    const RunResult r = run_binary(args, o);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_text(config_file()), text);
  }
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(fs::exists(server_->data_path("a.txt")));

  // Another file given with --config is read the same way; a missing one is no file at all.
  const fs::path other = home_ / "other.json";
  write_text(other, "{\"serverUrl\": 1}");
  const RunResult wrong_type = run({"run", "--config", other.string()});
  EXPECT_EQ(wrong_type.err, "✗ " + other.string() + ": serverUrl must be a string\n");
  EXPECT_EQ(wrong_type.status, 1);
  const RunResult missing = run({"run", "--config", (home_ / "none.json").string()});
  EXPECT_EQ(missing.err,
            "✗ missing --server / --email (or run `velto-drive login` first); there is no "
            "configuration file " +
                (home_ / "none.json").string() + "\n");
  EXPECT_EQ(missing.status, 1);
}

TEST_F(MistakesE2eTest, AMisspeltKeyIsNamedWithTheNearestKnownOneAndThePassRuns) {
  std::string text = config_to_json_text(config());
  text.insert(text.size() - 2, ",\n  \"maxDeletePct\": 5");
  write_text(config_file(), text);
  write_text(local("a.txt"), "a");
  const RunResult r = run();
  EXPECT_EQ(r.err, "• " + config_file().string() +
                       ": unknown key \"maxDeletePct\" is skipped (did you mean "
                       "\"maxDeletePercent\"?)\n");
  EXPECT_TRUE(r.out.ends_with("✓ Done — ↑1 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n"))
      << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(on_server("a.txt"), "a");
  EXPECT_EQ(read_text(config_file()), text);
}

TEST_F(MistakesE2eTest, FailedOperationsEndARunWithStatusOneAndALineThatCountsThem) {
  write_text(local("a.txt"), "a");
  write_text(local("b.txt"), "b");
  write_text(local("c.txt"), "c");
  proxy_->set_rule([](const ProxiedRequest& r) {
    const bool refused = r.method == "PUT" && !r.target.ends_with("/b.txt");
    return Fault{refused ? Fault::Answer500 : Fault::Forward};
  });
  // One connection: with more, each failure is told once its request ends, in any order.
  const RunResult r = run({"run", "--connections", "1"});
  EXPECT_EQ(r.out,
            "• Scanning…\n"
            "• Applying 3 change(s)…\n"
            "  upload       a.txt\n"
            "  error        upload a.txt: PUT \"a.txt\": 500\n"
            "  upload       b.txt\n"
            "  upload       c.txt\n"
            "  error        upload c.txt: PUT \"c.txt\": 500\n"
            "• Idle\n"
            "✓ Done — ↑1 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n");
  EXPECT_EQ(r.err, "✗ 2 operation(s) failed; the error lines above say why\n");
  EXPECT_EQ(r.status, 1);

  // A watch says so after each such pass, and goes on.
  RunningBinary watch({"watch"}, options());
  ASSERT_TRUE(watch.wait_for_output("✓ Done", 3, std::chrono::seconds(60)));
  const RunResult watched = watch.stop();
  EXPECT_GE(count_of(watched.err, "✗ 2 operation(s) failed; the error lines above say why\n"), 2u)
      << watched.err;

  // Once the server takes them, the run is a success again.
  proxy_->set_rule(nullptr);
  const RunResult healed = run();
  EXPECT_EQ(healed.err, "");
  EXPECT_EQ(healed.status, 0);
  EXPECT_EQ(on_server("c.txt"), "c");
}

TEST_F(MistakesE2eTest, APassWhoseFirstOperationsAreAllRefusedAlikeStopsAndKeepsTheLog) {
  write_text(local("kept.txt"), "synced before");
  ASSERT_EQ(run().status, 0);
  const std::vector<ActivityEntry> earlier = load_activity(local_dir()).value;
  ASSERT_EQ(earlier.size(), 1u);
  for (int i = 0; i < 30; ++i) write_text(local("new/f" + std::to_string(100 + i)), "x");
  // As a server URL that points at the wrong place answers every write.
  proxy_->set_rule([](const ProxiedRequest& r) {
    const bool write = r.method == "PUT" || r.method == "MKCOL";
    return write ? Fault{Fault::AnswerStatus, 0, 0, 409} : Fault{Fault::Forward};
  });
  const std::string why =
      "✗ the pass stopped after its first 5 operations were all refused with 409; the other ";
  const std::string hint =
      " are left for the next pass (check the server URL: the account's files are expected at "
      "<server>/dav/files/<email>/)\n";
  struct Case {
    std::string connections;
    std::size_t most_tried;  // the five, and those already announced beside them
  };
  const Case cases[] = {{"1", 5}, {"4", 5 + 2 * 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connections);
    const std::size_t sent = requests();
    const RunResult r = run({"run", "--connections", c.connections});
    EXPECT_EQ(r.status, 1);
    // The folder is the first operation, then the files in it: 31 in all.
    const std::size_t tried = failures_told(r.out);
    EXPECT_GE(tried, 5u);
    EXPECT_LE(tried, c.most_tried);
    EXPECT_EQ(r.err, why + std::to_string(31 - tried) + hint);
    std::size_t writes = 0;
    const std::vector<ProxiedRequest> all = proxy_->requests();
    for (std::size_t i = sent; i < all.size(); ++i) {
      writes += all[i].method == "PUT" || all[i].method == "MKCOL";
    }
    EXPECT_EQ(writes, tried);
    // The summary line is as always; the earlier entries of the log are still there.
    EXPECT_TRUE(r.out.ends_with("✓ Done — ↑0 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n"))
        << r.out;
    const std::vector<ActivityEntry> log = load_activity(local_dir()).value;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), earlier.front());
  }
  const RunResult status = run({"status"});
  EXPECT_NE(status.out.find(" operation(s) failed (velto-drive history); the pass stopped after "
                            "its first 5 operations were all refused with 409;"),
            std::string::npos)
      << status.out;

  // A pass whose first operation succeeds goes to its end, however many fail after it.
  proxy_->set_rule([](const ProxiedRequest& r) {
    const bool refused = r.method == "PUT" && !r.target.ends_with("/f100");
    return refused ? Fault{Fault::AnswerStatus, 0, 0, 409} : Fault{Fault::Forward};
  });
  const RunResult mixed = run({"run", "--connections", "1"});
  EXPECT_EQ(mixed.err, "✗ 29 operation(s) failed; the error lines above say why\n");
  EXPECT_EQ(mixed.status, 1);

  // Once the server takes them, everything goes up.
  proxy_->set_rule(nullptr);
  EXPECT_EQ(run().status, 0);
  EXPECT_EQ(on_server("new/f129"), "x");
}

TEST_F(MistakesE2eTest, ARefusedSignInSaysSoAndHowToSignInAgainInRunWatchAndResolve) {
  // A conflict to settle: the same new file, different on each side.
  write_text(local("a.txt"), "here");
  server_->put_file("a.txt", "there");
  ASSERT_EQ(run().status, 0);
  ASSERT_EQ(load_conflicts(local_dir()).value.size(), 1u);
  SyncConfig changed = config();
  changed.password += "-before-it-changed";
  save(changed);
  const std::string url = config().serverUrl;
  const std::string why =
      ": authentication failed (bad email or password); sign in again with velto-drive login";

  const RunResult pass = run();
  EXPECT_EQ(pass.err, "✗ PROPFIND \"\": 401" + why + "\n");
  EXPECT_EQ(pass.out, "• Scanning…\n");
  EXPECT_EQ(pass.status, 1);
  const RunResult based = run({"run", "--remote-base", "Sub"});
  EXPECT_EQ(based.err, "✗ MKCOL base: 401 for " + account_url(url) + "Sub/" + why + "\n");
  EXPECT_EQ(based.status, 1);

  // A watch says it at each pass, and goes on; here it ends after one.
  RunOptions once = options();
  once.env["VELTO_TEST_WATCH_UNTIL_IDLE"] = "1";
  const RunResult watched = run_binary({"watch"}, once);
  EXPECT_EQ(watched.err, "✗ PROPFIND \"\": 401" + why + "\n");
  EXPECT_EQ(watched.status, 0);

  const RunResult settled = run({"resolve", "--path", "a.txt", "--keep", "local"});
  EXPECT_TRUE(settled.err.starts_with("✗ ")) << settled.err;
  EXPECT_TRUE(settled.err.ends_with(": 401" + why + "\n")) << settled.err;
  EXPECT_EQ(settled.status, 1);
  EXPECT_EQ(load_conflicts(local_dir()).value.size(), 1u);

  // The configuration named on the command line is the one to sign in for again.
  const fs::path other = home_ / "other.json";
  ASSERT_OK(save_config(other, changed));
  const RunResult named = run({"run", "--config", other.string()});
  EXPECT_EQ(named.err,
            "✗ PROPFIND \"\": 401: authentication failed (bad email or password); "
            "sign in again with velto-drive login --config " +
                other.string() + "\n");

  // The synced folder refused for another reason: the URL it was looked for at, and where.
  save(config());
  proxy_->set_rule([](const ProxiedRequest& r) {
    return r.method == "PROPFIND" ? Fault{Fault::AnswerStatus, 0, 0, 403} : Fault{};
  });
  const RunResult denied = run();
  EXPECT_EQ(denied.err, "✗ PROPFIND \"\": 403 for " + account_url(url) + LAYOUT + "\n");
  EXPECT_EQ(denied.status, 1);
}

TEST_F(MistakesE2eTest, APassWhoseServerStopsMidwayTellsWhatItDidThenOneFailureLine) {
  for (int i = 0; i < 30; ++i) write_text(local("f" + std::to_string(100 + i)), "x");
  // A server that fails every request from some point on, with a status that is no transient
  // fault (a 502 or a broken connection would be sent again, and stop the pass): six files go
  // up first.
  const auto server_stops = [] {
    return [puts = 0](const ProxiedRequest& r) mutable {
      if (puts >= 6) return Fault{Fault::AnswerStatus, 0, 0, 500};
      puts += r.method == "PUT" ? 1 : 0;
      return Fault{};
    };
  };
  proxy_->set_rule(server_stops());
  const RunResult r = run({"run", "--connections", "1"});
  EXPECT_EQ(r.status, 1);
  // The first failure, then one line for the 23 like it.
  EXPECT_EQ(count_of(r.out, "\n  error        "), 2u) << r.out;
  EXPECT_NE(r.out.find("\n  error        upload f106: PUT \"f106\": 500\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  error        … and 23 more like it\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("✓ Done — ↑6 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n"))
      << r.out;
  EXPECT_EQ(r.err, "✗ PROPFIND \"\": 500\n");

  // Scripts get every failure, the summary, and the failure of the pass last.
  proxy_->set_rule(nullptr);
  ASSERT_EQ(run().status, 0);
  for (int i = 0; i < 30; ++i) write_text(local("g" + std::to_string(100 + i)), "y");
  proxy_->set_rule(server_stops());
  const RunResult json = run({"run", "--json", "--connections", "1"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(count_of(json.out, "{\"type\":\"error\""), 24u) << json.out;
  const std::size_t summary = json.out.find("{\"type\":\"summary\"");
  const std::size_t failed = json.out.find("{\"type\":\"passFailed\"");
  ASSERT_NE(summary, std::string::npos) << json.out;
  ASSERT_NE(failed, std::string::npos) << json.out;
  EXPECT_LT(summary, failed);
  EXPECT_NE(json.out.find("\"uploads\":6,", summary), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"errors\":24,", summary), std::string::npos) << json.out;
  EXPECT_TRUE(json.out.ends_with("\"message\":\"PROPFIND \\\"\\\": 500\"}\n")) << json.out;
  EXPECT_EQ(json.err, "✗ PROPFIND \"\": 500\n");
}

TEST_F(MistakesE2eTest, AUrlWithoutASchemeAtAPlainHttpServerSaysToWriteHttp) {
  const std::string bare = "127.0.0.1:" + std::to_string(server_->port());
  const std::string hint =
      " (the server answers in plain HTTP, not HTTPS: write the server URL "
      "as http://" +
      bare + ")\n";
  const std::string settings = read_text(config_file());
  const std::vector<std::string> cases[] = {
      {"login", "--server", bare, "--email", server_->email(), "--password", server_->password()},
      {"run", "--server", bare},
      {"run", "--server", "https://" + bare + "/"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult r = run(args);
    EXPECT_TRUE(r.err.starts_with("✗ ")) << r.err;
    EXPECT_NE(r.err.find("wrong version number"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(read_text(config_file()), settings);

  const RunResult status = run({"status", "--server", bare});
  EXPECT_NE(status.out.find("wrong version number"), std::string::npos) << status.out;
  EXPECT_TRUE(status.out.ends_with(hint)) << status.out;
  EXPECT_EQ(status.status, 0);
}

TEST_F(MistakesE2eTest, AWrongServerUrlNamesTheUrlTriedAndTheLayoutExpected) {
  const std::string url = server_->server_url();
  const std::string settings = read_text(config_file());
  const std::vector<std::string> account = {"--email", server_->email(), "--password",
                                            server_->password()};
  const auto with_account = [&](std::vector<std::string> args) {
    args.insert(args.end(), account.begin(), account.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the status line instead for `status`
  };
  const std::vector<Case> cases = {
      // Apache refuses what lies outside its DAV folder.
      {with_account({"login", "--server", url + "/webdav"}),
       "✗ access denied for this account at " + account_url(url + "/webdav") + LAYOUT + "\n"},
      {with_account({"status", "--server", url + "/webdav/"}),
       "server:  access denied for this account at " + account_url(url + "/webdav") + LAYOUT +
           "\n"},
      // The DAV URL itself given as the server's.
      {with_account({"login", "--server", url + "/dav/files"}),
       "✗ server returned 404 for " + account_url(url + "/dav/files") + LAYOUT + "\n"},
      {with_account({"status", "--server", url + "/dav/files"}),
       "server:  server returned 404 for " + account_url(url + "/dav/files") + LAYOUT + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = run(c.args);
    if (c.args[0] == "status") {
      EXPECT_TRUE(r.out.ends_with(c.err)) << r.out;
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "• Verifying credentials…\n");
      EXPECT_EQ(r.status, 1);
    }
  }
  EXPECT_EQ(read_text(config_file()), settings);

  // An account whose folder is not on the server: the base folder cannot be made in it.
  const std::string email = "no-folder@example.com";
  server_->set_account(email, "pw");
  fs::remove_all(server_->account_path(email));
  const RunResult base = run({"run", "--server", url, "--email", email, "--password", "pw",
                              "--remote-base", "Sub/Deeper"});
  EXPECT_EQ(base.err, "✗ MKCOL base: 409 for " + url + "/dav/files/no-folder%40example.com/Sub/" +
                          LAYOUT + "\n");
  EXPECT_EQ(base.status, 1);
  EXPECT_EQ(files_below(local_dir()), Files{});
}

}  // namespace
}  // namespace velto::test
