/*
 * Checks what a user is told when something fails: how runs of similar failures are shortened on
 * the console, how a refused sign-in is explained, and which login command is suggested.
 * FailureRuns wraps a Reporter and keeps a count between calls, so the rest of a run is told only
 * when a different failure or a status line ends it, or finish is called. The order of calls
 * therefore decides the order of the lines.
 */
#include "drive/failure_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto {
namespace {

// The console lines a reporter told, "kind text" each, through the runs.
struct Told {
  std::vector<std::string> lines;
  FailureRuns runs;
  Reporter reporter;

  // The callbacks hold this, so a Told has to stay where it was built: those of a copy would still
  // add to the first object's lines. No on_failure is set, as a failure's console line arrives
  // through on_op with the kind "error".
  Told() {
    Reporter base;
    base.on_op = [this](const std::string& kind, const std::string& text) {
      lines.push_back(kind + " " + text);
    };
    base.on_status = [this](const std::string& message) { lines.push_back("• " + message); };
    reporter = runs.around(base);
  }
  void upload_fails(const std::string& path, const std::string& message) {
    // The notice is gone when this function returns, yet the line for f.txt is told later, at the
    // status line, so a held line cannot rely on it.
    const OpNotice op{"upload", path, ""};
    reporter.operation(op);
    reporter.failure(&op, message);
  }
};

TEST(FailureRuns, TellsTheFirstOfARunOfFailuresAlikeAndThenHowManyMore) {
  Told told;
  // These three count as alike although each names its own file, so the path plays no part in the
  // comparison. The first is told in full, the other two are counted.
  told.upload_fails("a.txt", "PUT \"a.txt\": 502");
  told.upload_fails("b.txt", "PUT \"b.txt\": 502");
  told.upload_fails("c d.txt", "PUT \"c d.txt\": 502");
  // Another message ends the run; so does a status line.
  told.upload_fails("e.txt", "PUT \"e.txt\": 507");
  told.upload_fails("f.txt", "PUT \"f.txt\": 507");
  told.reporter.status("Idle");
  // curl's times differ from one failure to the next; the host and port do not.
  const std::string refused = ": Failed to connect to 127.0.0.1 port 4 after ";
  told.upload_fails("g.txt", "PUT \"g.txt\"" + refused + "0 ms: Couldn't connect to server");
  told.upload_fails("h.txt", "PUT \"h.txt\"" + refused + "12 ms: Couldn't connect to server");
  // A failure outside any operation has a null notice, and its line is the message alone.
  told.reporter.failure(nullptr, "cannot list \"/x\": Permission denied");
  told.reporter.failure(nullptr, "cannot list \"/x\": Permission denied");
  told.runs.finish();
  // The same 502 as at the start is told in full again, because a finished run is not taken up
  // later.
  told.upload_fails("i.txt", "PUT \"i.txt\": 502");
  told.upload_fails("j.txt", "PUT \"j.txt\": 502");
  told.upload_fails("k.txt", "PUT \"k.txt\": 502");
  told.runs.finish();
  told.runs.finish();  // nothing open any more
  // The count for b.txt and c d.txt stands after "upload e.txt": an operation line does not end a
  // run, only the 507 failure after it does.
  const std::vector<std::string> want = {
      "upload a.txt",
      "error upload a.txt: PUT \"a.txt\": 502",
      "upload b.txt",
      "upload c d.txt",
      "upload e.txt",
      "error … and 2 more like it",
      "error upload e.txt: PUT \"e.txt\": 507",
      "upload f.txt",
      // One more alike is told as it is, once the run ends: a count would say no less.
      "error upload f.txt: PUT \"f.txt\": 507",
      "• Idle",
      "upload g.txt",
      "error upload g.txt: PUT \"g.txt\"" + refused + "0 ms: Couldn't connect to server",
      "upload h.txt",
      "error upload h.txt: PUT \"h.txt\"" + refused + "12 ms: Couldn't connect to server",
      "error cannot list \"/x\": Permission denied",
      "error cannot list \"/x\": Permission denied",
      "upload i.txt",
      "error upload i.txt: PUT \"i.txt\": 502",
      "upload j.txt",
      "upload k.txt",
      "error … and 2 more like it",
  };
  EXPECT_EQ(told.lines, want);
}

TEST(FailureRuns, PassesEveryFailureOnToTheReporterBeneath) {
  std::vector<std::string> failures;
  Reporter base;
  // Both failures arrive here with their notices although they are alike: the shortening touches
  // the console lines only.
  base.on_failure = [&](const OpNotice* op, const std::string& message) {
    failures.push_back((op ? std::string(op->path) + ": " : "") + message);
  };
  FailureRuns runs;
  const Reporter reporter = runs.around(base);
  const OpNotice a{"upload", "a", ""}, b{"upload", "b", ""};
  reporter.failure(&a, "PUT \"a\": 502");
  reporter.failure(&b, "PUT \"b\": 502");
  EXPECT_EQ(failures, (std::vector<std::string>{"a: PUT \"a\": 502", "b: PUT \"b\": 502"}));
}

TEST(Explained, ARefusedSignInSaysSoAndHowToSignInAgain) {
  SyncConfig config;
  const Error refused{"PROPFIND \"\": 401", 401};
  EXPECT_EQ(explained(refused, config, "velto-drive login"),
            "PROPFIND \"\": 401: authentication failed (bad email or password); sign in again "
            "with velto-drive login");
  // Only the command's first word is named, with its quotes read as a shell would, and the
  // arguments stay out of the message.
  config.passwordCommand = "'secret tool' lookup service velto";
  EXPECT_EQ(explained(refused, config, "velto-drive login --instance photos"),
            "PROPFIND \"\": 401: authentication failed (bad email or password); the password "
            "comes from passwordCommand \"secret tool\": check what it prints, or sign in again "
            "with velto-drive login --instance photos");
  // Anything else is left as it is.
  EXPECT_EQ(explained(Error{"PUT \"a\": 507", 507}, config, "x"), "PUT \"a\": 507");
  // The status decides, not the wording: without a 401 this text passes unchanged.
  EXPECT_EQ(explained(Error{"authentication failed"}, config, "x"), "authentication failed");
}

TEST(LoginCommand, NamesTheConfigurationTheCommandWasGiven) {
  Options options;
  EXPECT_EQ(login_command(options), "velto-drive login");
  options.config = "/tmp/other.json";
  EXPECT_EQ(login_command(options), "velto-drive login --config /tmp/other.json");
  // The blank calls for single quotes. A quote cannot stand inside them, so it is written as '\'',
  // which closes, adds an escaped quote and opens again.
  options.config = "/tmp/my files/it's.json";
  EXPECT_EQ(login_command(options), "velto-drive login --config '/tmp/my files/it'\\''s.json'");
  options.config.reset();
  options.instance = "photos";
  EXPECT_EQ(login_command(options), "velto-drive login --instance photos");
}

}  // namespace
}  // namespace velto
