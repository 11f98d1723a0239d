// The JSON a script reads, through the built binary against Apache behind a recording proxy:
// every line of a pass parses and carries the documented fields, and the documents of status,
// conflicts and history say what the state files hold.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sync/core/records.h"
#include "sync/local/trash.h"
#include "sync/state/activity.h"
#include "sync/state/conflicts.h"
#include "sync/state/last_pass.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/loopback.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Kind = ordered_json::value_t;

// A field of a line after "type", "tsMs" and "time": its key, its JSON kind, and whether a
// line may leave it out.
struct Field {
  std::string key;
  Kind kind;
  // False by default, so a row of two values in the table below names a required field and only a
  // row with a third value names one that may be missing.
  bool optional = false;
};

constexpr Kind TEXT = Kind::string;
// The JSON parser gives this kind only to whole numbers without a minus sign. A count written as
// -1 or 1.0 parses as another kind and fails the check.
constexpr Kind COUNT = Kind::number_unsigned;
constexpr Kind YES_NO = Kind::boolean;

// What the manual page documents for each type of line.
const std::map<std::string, std::vector<Field>> DOCUMENTED = {
    {"watchStart",
     {{"localDir", TEXT}, {"serverUrl", TEXT}, {"remoteBase", TEXT}, {"intervalMs", COUNT}}},
    {"passStart",
     {{"localDir", TEXT}, {"serverUrl", TEXT}, {"remoteBase", TEXT}, {"dryRun", YES_NO}}},
    {"status", {{"message", TEXT}}},
    {"operation", {{"kind", TEXT}, {"path", TEXT}, {"from", TEXT, true}}},
    {"error",
     {{"message", TEXT}, {"kind", TEXT, true}, {"path", TEXT, true}, {"from", TEXT, true}}},
    {"summary",
     {{"dryRun", YES_NO},
      {"uploads", COUNT},
      {"downloads", COUNT},
      {"localDirs", COUNT},
      {"remoteDirs", COUNT},
      {"localDeletes", COUNT},
      {"remoteDeletes", COUNT},
      {"conflicts", COUNT},
      {"localMoves", COUNT},
      {"remoteMoves", COUNT},
      {"errors", COUNT},
      {"conflictCopies", Kind::array},
      {"stopped", TEXT, true}}},
    {"conflict", {{"path", TEXT}, {"conflictCopy", TEXT}}},
    {"passFailed", {{"message", TEXT}}},
};

// Each line of `out` as JSON, checked against DOCUMENTED: the type, the time twice, every
// required field of its kind, nothing undocumented. Lines must be whole.
std::vector<ordered_json> documented_lines(const std::string& out) {
  // Failures here are recorded without ending the test, and a line whose shape is wrong is left
  // out of the result. Callers therefore check how many lines came back before they index into
  // them.
  std::vector<ordered_json> lines;
  // The loop below stops at the last line end, so text after it would be dropped unseen. This
  // check is what reports such a half-written line.
  EXPECT_TRUE(out.empty() || out.ends_with('\n')) << out;
  std::size_t at = 0;
  // With "{}\n{}\n", end is 2 and then 5, at moves to 3 and then 6, and the search from 6 finds
  // nothing more. An empty line is not skipped: it fails to parse and is reported.
  for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', at)) {
    const std::string text = out.substr(at, end - at);
    at = end + 1;
    SCOPED_TRACE(text);
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object, so bad output becomes a failed check on its own line instead of ending the whole
    // test.
    const ordered_json line = ordered_json::parse(text, nullptr, false);
    EXPECT_TRUE(line.is_object());
    if (!line.is_object()) continue;
    std::vector<std::string> keys;
    for (const auto& [key, value] : line.items()) keys.push_back(key);
    EXPECT_GE(keys.size(), 3u);
    // The range of three keys taken next would run past the end of a shorter list.
    if (keys.size() < 3) continue;
    // The order can be checked because ordered_json keeps keys as they stood in the text, where
    // the plain json type would sort them.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
              (std::vector<std::string>{"type", "tsMs", "time"}));
    const auto fields = DOCUMENTED.find(line.value("type", ""));
    EXPECT_NE(fields, DOCUMENTED.end());
    if (fields == DOCUMENTED.end()) continue;
    EXPECT_EQ(line["tsMs"].type(), COUNT);
    EXPECT_EQ(line["time"], utc_text(line["tsMs"].get<std::int64_t>()));
    // Collects every key the line may carry, including optional ones that are absent. The last
    // loop then goes the other way, from the keys found to this set, and reports what no table row
    // names.
    std::set<std::string> known = {"type", "tsMs", "time"};
    for (const Field& field : fields->second) {
      SCOPED_TRACE(field.key);
      known.insert(field.key);
      if (!line.contains(field.key)) {
        EXPECT_TRUE(field.optional);
        continue;
      }
      EXPECT_EQ(line[field.key].type(), field.kind);
    }
    for (const std::string& key : keys) EXPECT_TRUE(known.contains(key)) << key;
    // A field of the wrong kind, a missing one or an unknown one has been reported by now, but the
    // line is still kept, so the caller's own checks see it too.
    lines.push_back(line);
  }
  return lines;
}

// Keeps the order of the output, so callers can compare whole sequences. Each line must have a
// "type", which documented_lines has already made sure of.
std::vector<ordered_json> of_type(const std::vector<ordered_json>& lines, const std::string& type) {
  std::vector<ordered_json> out;
  for (const ordered_json& line : lines) {
    if (line["type"] == type) out.push_back(line);
  }
  return out;
}

// Every test talks to the server through the proxy, so a rule set there can refuse a single
// request while the rest of the pass goes on.
class JsonE2eTest : public BinarySuite {
 protected:
  void SetUp() override {
    BinarySuite::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before the fixture is used further.
    if (HasFatalFailure()) return;
    route_through_proxy();
  }

  // A pass ahead that uploads, downloads, makes a folder on each side, meets a conflict and
  // has one upload refused: "fail.txt" is answered 500.
  void prepare_a_mixed_pass() {
    write_text(local("both.txt"), "agreed");
    // This pass records "both.txt" as agreed on both sides. The two edits that follow then depart
    // from a known state, which makes them a conflict. A failure here leaves only this helper, so
    // callers test HasFatalFailure afterwards.
    ASSERT_EQ(run().status, 0);
    write_text(local("both.txt"), "changed here");
    server_->put_file("both.txt", "changed on the server");
    write_text(local("up.txt"), "new here");
    write_text(local("fail.txt"), "refused");
    fs::create_directories(local("newdir"));
    server_->put_file("down.txt", "new on the server");
    server_->make_folder("srvdir");
    // The rule stays in force after this helper returns, so each later pass in the same test has
    // "fail.txt" refused as well. Only the PUT is answered 500; other requests for that path are
    // forwarded.
    proxy_->set_rule([](const ProxiedRequest& r) {
      return Fault{r.method == "PUT" && r.target.ends_with("/fail.txt") ? Fault::Answer500
                                                                        : Fault::Forward};
    });
  }
};

TEST_F(JsonE2eTest, EveryLineOfAPassIsOneDocumentedObject) {
  prepare_a_mixed_pass();
  if (HasFatalFailure()) return;
  // One connection, so the lines come in plan order.
  const RunResult r = run({"run", "--json", "--connections", "1"});
  EXPECT_EQ(r.err, "✗ 1 operation(s) failed; the error lines above say why\n");
  EXPECT_EQ(r.status, 1);
  const std::vector<ordered_json> lines = documented_lines(r.out);
  ASSERT_GE(lines.size(), 2u);

  const ordered_json& start = lines.front();
  EXPECT_EQ(start["type"], "passStart");
  EXPECT_EQ(start["localDir"], local_dir().string());
  EXPECT_EQ(start["serverUrl"], config().serverUrl);
  EXPECT_EQ(start["remoteBase"], "");
  EXPECT_EQ(start["dryRun"], false);

  std::vector<std::string> statuses;
  for (const ordered_json& line : of_type(lines, "status")) statuses.push_back(line["message"]);
  // Six is the size of the plan: two folders, one download, two uploads and one conflict. The
  // upload that will be refused is counted, since the number is announced before anything is
  // applied.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Scanning…", "Applying 6 change(s)…", "Idle"}));

  // A multiset leaves the order out of the comparison but still notices an operation reported
  // twice.
  std::multiset<std::string> operations;
  for (const ordered_json& line : of_type(lines, "operation")) {
    EXPECT_FALSE(line.contains("from"));
    operations.insert(line["kind"].get<std::string>() + " " + line["path"].get<std::string>());
  }
  // "fail.txt" is listed here although it fails: it gets an operation line as well as the error
  // line checked next.
  EXPECT_EQ(operations, (std::multiset<std::string>{"mkdirLocal srvdir", "mkdirRemote newdir",
                                                    "download down.txt", "upload fail.txt",
                                                    "upload up.txt", "conflict both.txt"}));

  const std::vector<ordered_json> errors = of_type(lines, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["kind"], "upload");
  EXPECT_EQ(errors[0]["path"], "fail.txt");
  EXPECT_EQ(errors[0]["message"], "PUT \"fail.txt\": 500");

  const std::vector<ordered_json> summaries = of_type(lines, "summary");
  ASSERT_EQ(summaries.size(), 1u);
  const ordered_json& summary = summaries[0];
  // Two uploads were tried, but only "up.txt" counts under uploads; "fail.txt" counts under
  // errors. The conflict has its own count and adds nothing to uploads or downloads.
  const std::map<std::string, int> counts = {
      {"uploads", 1},      {"downloads", 1},     {"localDirs", 1}, {"remoteDirs", 1},
      {"localDeletes", 0}, {"remoteDeletes", 0}, {"conflicts", 1}, {"localMoves", 0},
      {"remoteMoves", 0},  {"errors", 1}};
  for (const auto& [key, want] : counts) EXPECT_EQ(summary[key], want) << key;
  EXPECT_EQ(summary["dryRun"], false);
  EXPECT_FALSE(summary.contains("stopped"));
  ASSERT_EQ(summary["conflictCopies"].size(), 1u);
  const std::string copy = summary["conflictCopies"][0];
  // The stamp goes before the extension, so the copy keeps its file type. The whole string must
  // match, which also rules out a folder in front of the name.
  EXPECT_TRUE(std::regex_match(copy, std::regex(R"(both \(conflict [0-9T:-]+Z\)\.txt)"))) << copy;

  // The conflict follows its summary, with the copy that holds the local version.
  const std::vector<ordered_json> conflicts = of_type(lines, "conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0]["path"], "both.txt");
  EXPECT_EQ(conflicts[0]["conflictCopy"], copy);
  // Together with the two checks below this fixes the end of the output: the "Idle" status, then
  // the summary, then the conflict.
  EXPECT_EQ(lines.back(), conflicts[0]);
  EXPECT_EQ(read_text(local(copy)), "changed here");
  EXPECT_EQ(lines[lines.size() - 2], summary);
  EXPECT_EQ(lines[lines.size() - 3]["message"], "Idle");

  // Times never run backwards.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1]["tsMs"], lines[i]["tsMs"]);
}

TEST_F(JsonE2eTest, ADryRunAndAPassThatFailsAsAWholeSaySoInTheirLines) {
  write_text(local("new.txt"), "new");
  // Taken before the dry run and compared after it, to show that the server's files did not
  // change.
  const Files before = files_below(server_->data_path());
  const RunResult dry = run({"run", "--json", "--dry-run"});
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(dry.status, 0);
  const std::vector<ordered_json> lines = documented_lines(dry.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["dryRun"], true);
  const std::vector<ordered_json> operations = of_type(lines, "operation");
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0]["path"], "new.txt");
  EXPECT_EQ(lines.back()["type"], "summary");
  EXPECT_EQ(lines.back()["dryRun"], true);
  // In a dry run the counts tell what a pass would do: one upload is reported although nothing was
  // sent.
  EXPECT_EQ(lines.back()["uploads"], 1);
  EXPECT_EQ(files_below(server_->data_path()), before);

  // Nothing listens there: the line and the "✗" line tell the same, and the exit status is 1.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_port());
  const RunResult failed = run({"run", "--json", "--server", nowhere});
  EXPECT_EQ(failed.status, 1);
  const std::vector<ordered_json> failed_lines = documented_lines(failed.out);
  ASSERT_GE(failed_lines.size(), 2u);
  EXPECT_EQ(failed_lines.front()["type"], "passStart");
  // A pass that fails as a whole ends with passFailed in place of a summary, so a script must
  // expect either one.
  EXPECT_EQ(of_type(failed_lines, "summary").size(), 0u);
  EXPECT_EQ(failed_lines.back()["type"], "passFailed");
  EXPECT_EQ(failed.err, "✗ " + failed_lines.back()["message"].get<std::string>() + "\n");
  // These are libcurl's own words for a refused connection, so the cause reaches the user and not
  // just the fact of a failure.
  EXPECT_NE(failed.err.find("Couldn't connect to server"), std::string::npos) << failed.err;
}

TEST_F(JsonE2eTest, AWatchWritesEachLineAsSoonAsItIsKnown) {
  write_text(local("a.txt"), "a");
  RunOptions options = this->options();
  RunningBinary watch({"watch", "--json"}, options);
  // The watch still runs while its first summary is read: nothing waits for the process to
  // end before it is written.
  ASSERT_TRUE(watch.wait_for_output("\"type\":\"summary\"", 1, std::chrono::seconds(60)))
      << watch.output();
  const RunResult r = watch.stop();
  const std::vector<ordered_json> lines = documented_lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]["type"], "watchStart");
  EXPECT_EQ(lines[0]["localDir"], local_dir().string());
  // The JSON gives the interval exactly, while the text for people checked below shows whole
  // seconds: 200 ms appears there as "every 0s".
  EXPECT_EQ(lines[0]["intervalMs"], 200);
  EXPECT_EQ(lines[1]["type"], "passStart");
  // Only the first summary is checked, as further passes may have run before the stop. If there is
  // none, at(0) throws instead of reading past the end.
  EXPECT_EQ(of_type(lines, "summary").at(0)["uploads"], 1);
  // What people read goes to standard error.
  EXPECT_TRUE(r.err.starts_with("• Watching " + local_dir().string() + " ⇄ " + config().serverUrl +
                                " every 0s (Ctrl-C to stop)\n"))
      << r.err;
}

TEST_F(JsonE2eTest, StatusConflictsAndHistoryWriteWhatTheStateFilesHold) {
  const RunResult fresh = run({"status", "--json"});
  EXPECT_EQ(fresh.status, 0);
  const ordered_json before = ordered_json::parse(fresh.out, nullptr, false);
  ASSERT_TRUE(before.is_object()) << fresh.out;
  // Before any pass the key is present and null, and the conflicts are an empty array, so a script
  // finds both keys from the start.
  EXPECT_TRUE(before["lastPass"].is_null());
  EXPECT_EQ(before["conflicts"], ordered_json::array());

  prepare_a_mixed_pass();
  if (HasFatalFailure()) return;
  ASSERT_EQ(run({"run", "--connections", "1"}).status, 1);

  const RunResult status = run({"status", "--json"});
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(status.status, 0);
  const ordered_json doc = ordered_json::parse(status.out, nullptr, false);
  // Parsing and dumping again keeps the key order, so the comparison below covers the text byte
  // for byte, indentation included.
  ASSERT_TRUE(doc.is_object()) << status.out;
  // Pretty-printed as the state files are, with a line end.
  EXPECT_EQ(status.out, doc.dump(2) + "\n");
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"configPath", "serverUrl", "email", "localDir", "remoteBase",
                                      "excludes", "uploadLimitBps", "downloadLimitBps", "paused",
                                      "conflicts", "trash", "lastPass", "server"}));
  std::uint64_t trashed = 0;
  std::uint64_t trashed_bytes = 0;
  // The expected totals come from the trash itself, so the test does not depend on how many
  // versions the passes put there.
  for (const TrashedVersion& version : list_trash(local_dir())) {
    trashed += 1;
    trashed_bytes += version.size;
  }
  EXPECT_EQ(doc["trash"], (ordered_json{{"versions", trashed}, {"bytes", trashed_bytes}}));
  EXPECT_EQ(doc["configPath"], default_config(home_.path()).string());
  EXPECT_EQ(doc["serverUrl"], config().serverUrl);
  EXPECT_EQ(doc["email"], config().email);
  EXPECT_EQ(doc["localDir"], local_dir().string());
  // Equality of ordered_json takes the order of keys into account, so here and in the comparisons
  // below the fields must also come in the order written.
  EXPECT_EQ(doc["server"], (ordered_json{{"ok", true}, {"message", "reachable, authenticated"}}));
  // The document shows the account's email, but the password must not appear anywhere in it.
  EXPECT_EQ(status.out.find(server_->password()), std::string::npos);

  // The register, as conflicts.json holds it, with its time as text too.
  const std::vector<Conflict> registered = load_conflicts(local_dir()).value;
  ASSERT_EQ(registered.size(), 1u);
  ordered_json want_conflicts = ordered_json::array();
  for (const Conflict& c : registered) {
    want_conflicts.push_back(ordered_json{{"path", c.path},
                                          {"conflictCopy", c.conflictCopy},
                                          {"detectedMs", c.detectedMs},
                                          {"detected", utc_text(c.detectedMs)}});
  }
  EXPECT_EQ(doc["conflicts"], want_conflicts);
  const RunResult listed = run({"conflicts", "--json"});
  EXPECT_EQ(listed.status, 0);
  // The same array as in the status document, but wrapped in an object under "conflicts" instead
  // of standing alone.
  EXPECT_EQ(ordered_json::parse(listed.out, nullptr, false),
            (ordered_json{{"conflicts", want_conflicts}}));

  // The last pass, as lastpass.json holds it.
  const Loaded<LastPass> last = load_last_pass(local_dir());
  ASSERT_EQ(last.state, Stored::Held);
  EXPECT_EQ(last.value.errors, 1);
  // Of the six planned changes one was refused, which leaves five operations and one error. The
  // upload of the earlier pass is not added, as the record describes the latest pass only.
  EXPECT_EQ(last.value.operations, 5);
  EXPECT_EQ(doc["lastPass"], (ordered_json{{"tsMs", last.value.tsMs},
                                           {"time", utc_text(last.value.tsMs)},
                                           {"durationMs", last.value.durationMs},
                                           {"operations", last.value.operations},
                                           {"errors", last.value.errors}}));
  // And for people: when, and how many failed.
  const RunResult human = run({"status"});
  const std::string when = utc_text(last.value.tsMs);
  // The first 10 characters of the time are the date, the one at index 10 is the separator, and
  // the 8 from index 11 are the clock time; the rest is dropped. The line ends on both sides pin
  // the whole line and the one after it.
  EXPECT_NE(human.out.find("\nlast pass: " + when.substr(0, 10) + " " + when.substr(11, 8) +
                           " UTC, 1 operation(s) failed (velto-drive history)\nserver:  "),
            std::string::npos)
      << human.out;

  // The activity log entry by entry, the newest --limit of them.
  const std::vector<ActivityEntry> log = load_activity(local_dir()).value;
  // With at least seven entries a limit of 2 really leaves some out, and log.size() - 2 cannot
  // wrap below zero.
  ASSERT_GE(log.size(), 7u);
  for (const std::string limit : {"1000", "2"}) {
    SCOPED_TRACE(limit);
    const RunResult history = run({"history", "--json", "--limit", limit});
    EXPECT_EQ(history.status, 0);
    const ordered_json entries = ordered_json::parse(history.out, nullptr, false)["entries"];
    // With a log of seven entries and a limit of 2, first is 5, so entries 0 and 1 are compared
    // with log[5] and log[6]. The newest are chosen, but they are still listed in the order of the
    // log.
    const std::size_t first = limit == "2" ? log.size() - 2 : 0;
    ASSERT_EQ(entries.size(), log.size() - first);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ActivityEntry& entry = log[first + i];
      EXPECT_EQ(entries[i], (ordered_json{{"tsMs", entry.tsMs},
                                          {"time", utc_text(entry.tsMs)},
                                          {"kind", entry.kind},
                                          {"path", entry.path},
                                          {"detail", entry.detail}}));
    }
  }
}

}  // namespace
}  // namespace velto::test
