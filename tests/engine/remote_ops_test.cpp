/*
 * Drives the sending, deleting and moving of single files against a server that answers from a
 * queued script, and checks both the outcome and the exact order of requests. A write can carry a
 * condition (If-Match or If-None-Match); when the server refuses it with 412, the code under test
 * looks at the path with a PROPFIND of depth 0 and decides whether the refusal holds.
 * ServerConditions is handed from call to call and remembers whether the server's refusals can
 * still be believed. Answers must be queued before the call, in the order the requests come, since
 * the script does not look at what is asked.
 */
#include "sync/engine/remote_ops.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/check.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

// "%40" is the encoded "@" of the user name the clients log in with, so listed paths fall under
// that user's folder.
constexpr std::string_view ROOT = "/dav/files/e%40example.org/";

CannedResponse status(int code) {
  CannedResponse r;
  r.status = code;
  return r;
}

// "METHOD" for each request the server got, with its depth or the condition it carried.
std::vector<std::string> requests_of(const ScriptedServer& server) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : server.requests()) {
    std::string line = r.method;
    // A PROPFIND without a Depth header shows as "?", so it fails the comparison instead of
    // passing unnoticed.
    if (r.method == "PROPFIND") line += " depth " + r.header("Depth").value_or("?");
    // Conditions are appended when present, so a bare "PUT" in an expected list proves that the
    // request went out without one.
    if (const std::optional<std::string> m = r.header("If-Match")) line += " If-Match " + *m;
    if (const std::optional<std::string> n = r.header("If-None-Match")) {
      line += " If-None-Match " + *n;
    }
    out.push_back(line);
  }
  return out;
}

// Writes through the scripted server, whose answers each test queues in order.
class RemoteOpsTest : public ::testing::Test {
 protected:
  // Each call builds a separate client for the same server_, so a test that changes a client's
  // settings must keep its own.
  WebDavClient client() const { return WebDavClient(server_.url(), "e@example.org", "p", ""); }

  ScriptedServer server_;
  TempDir dir_;
};

// If-Match compares tags strongly, so a weak tag could not match even an unchanged file; the "lm:"
// tag and the folder's empty one give no condition either.
TEST(ConditionOver, NamesOnlyStrongTagsAndAbsence) {
  const RemoteEntry strong{"5-abc", 5, false};
  const RemoteEntry weak{"W/\"5-abc", 5, false};
  const RemoteEntry made_up{"lm:Mon, 01 Jan 2024 00:00:00 GMT:5", 5, false};
  const RemoteEntry folder{"", 0, true};
  const JournalEntry agreed{NodeType::File, "5-abc", 5, 1};
  const JournalEntry agreed_weak{NodeType::File, "W/\"5-abc", 5, 1};
  EXPECT_EQ(condition_over(&strong), Condition::matches("5-abc"));
  EXPECT_EQ(condition_over(&weak), Condition{});
  EXPECT_EQ(condition_over(&made_up), Condition{});
  EXPECT_EQ(condition_over(&folder), Condition{});
  // The casts pick the overload, as a bare nullptr would fit both. The two differ on null: no
  // remote entry demands that the path be absent, while no journal entry demands nothing.
  EXPECT_EQ(condition_over(static_cast<const RemoteEntry*>(nullptr)), Condition::absent());
  EXPECT_EQ(condition_over(&agreed), Condition::matches("5-abc"));
  EXPECT_EQ(condition_over(&agreed_weak), Condition{});
  EXPECT_EQ(condition_over(static_cast<const JournalEntry*>(nullptr)), Condition{});
}

TEST_F(RemoteOpsTest, ARefusalIsCheckedAgainstAFreshLookAndTwoRefutedOnesDropTheCondition) {
  write_text(dir_ / "a.txt", "mine");
  const std::string changed =
      "PUT \"a.txt\": the server's copy changed meanwhile; nothing was sent, and the next pass "
      "keeps both versions";
  struct Case {
    const char* what;
    Condition condition;
    std::vector<CannedResponse> answers;  // in the order the requests come
    std::vector<std::string> requests;
    std::string error;  // "" when the file was sent
  };
  // "same" carries the tag that the If-Match cases name, so it refutes their refusal; "other"
  // carries a new tag and confirms it. For Condition::absent() the tag is irrelevant: a file being
  // there is enough to confirm.
  const CannedResponse same = dav_listing(ROOT, {"a.txt=5-abc"});
  const CannedResponse other = dav_listing(ROOT, {"a.txt=6-def"});
  const Case cases[] = {
      {"the server's copy changed",
       Condition::matches("5-abc"),
       {status(412), other},
       {"PUT If-Match \"5-abc\"", "PROPFIND depth 0"},
       changed},
      {"the server's copy was deleted",
       Condition::matches("5-abc"),
       {status(412), status(404)},
       {"PUT If-Match \"5-abc\"", "PROPFIND depth 0"},
       "PUT \"a.txt\": the server's copy was deleted meanwhile; nothing was sent, and the next "
       "pass sends the file again"},
      {"a file appeared",
       Condition::absent(),
       {status(412), same},
       {"PUT If-None-Match *", "PROPFIND depth 0"},
       "PUT \"a.txt\": a file appeared there on the server meanwhile; nothing was sent, and the "
       "next pass keeps both versions"},
      {"one refusal the look refutes: tried again, with the condition",
       Condition::matches("5-abc"),
       {status(412), same, status(204)},
       {"PUT If-Match \"5-abc\"", "PROPFIND depth 0", "PUT If-Match \"5-abc\""},
       ""},
      {"two refusals the looks refute: sent without the condition",
       Condition::absent(),
       {status(412), status(404), status(412), status(404), status(201)},
       {"PUT If-None-Match *", "PROPFIND depth 0", "PUT If-None-Match *", "PROPFIND depth 0",
        "PUT"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A server per case keeps the recorded requests and any unused answers of one case out of the
    // next.
    ScriptedServer server;
    for (const CannedResponse& answer : c.answers) server.reply(answer);
    WebDavClient dav(server.url(), "e@example.org", "p", "");
    // Must be new for each case: distrust learned in one would strip the condition from the next.
    ServerConditions conditions;
    const Result<Agreement> done = send_file(dav, "a.txt", dir_ / "a.txt", c.condition, conditions);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().message;
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.error);
    }
    EXPECT_EQ(requests_of(server), c.requests);
  }
}

TEST_F(RemoteOpsTest, OnceConditionsAreFoundIgnoredLaterWritesGoWithoutThem) {
  write_text(dir_ / "a.txt", "mine");
  // Both rounds refuse "must be absent" and then report 404, so the look contradicts the refusal
  // twice.
  for (int i = 0; i < 2; ++i) {
    server_.reply(status(412));
    server_.reply(status(404));
  }
  // Answers the third PUT of a.txt, sent bare; the two 204 that follow are for b.txt and c.txt.
  server_.reply(status(201));
  server_.reply(status(204));
  server_.reply(status(204));
  WebDavClient dav = client();
  ServerConditions conditions;
  ASSERT_OK(send_file(dav, "a.txt", dir_ / "a.txt", Condition::absent(), conditions));
  EXPECT_FALSE(conditions.trusted());
  // The condition on "1-x" is passed in, yet the expected list shows a bare PUT, because the
  // shared conditions object is already distrusted.
  ASSERT_OK(send_file(dav, "b.txt", dir_ / "a.txt", Condition::matches("1-x"), conditions));
  ASSERT_OK(delete_on_server(dav, "c.txt", false, Condition::matches("2-y"), conditions, {}, {}));
  EXPECT_EQ(
      requests_of(server_),
      (std::vector<std::string>{"PUT If-None-Match *", "PROPFIND depth 0", "PUT If-None-Match *",
                                "PROPFIND depth 0", "PUT", "PUT", "DELETE"}));
}

TEST_F(RemoteOpsTest, ADeletionOfAFileThatChangedIsRefusedAndAFolderIsListedInstead) {
  server_.reply(status(412));
  server_.reply(dav_listing(ROOT, {"gone.txt=7-new"}));
  WebDavClient dav = client();
  ServerConditions conditions;
  const Result<void> refused =
      delete_on_server(dav, "gone.txt", false, Condition::matches("5-abc"), conditions, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "DELETE \"gone.txt\": the server's copy changed meanwhile; it was not deleted, and the "
            "next pass fetches it");
  // A folder carries no condition: what is below it is listed again instead (folder by
  // folder here, so that the answers are the ones scripted).
  dav.with_listing(TreeListing::Folders);
  // The listing names just the folder itself, so nothing unknown lies below it and the DELETE may
  // follow.
  server_.reply(dav_listing(ROOT, {"d/"}));
  server_.reply(status(204));
  // The If-Match handed in for the folder is not sent: the last expected request is a bare DELETE.
  ASSERT_OK(delete_on_server(dav, "d", true, Condition::matches("5-abc"), conditions,
                             {{"d", {NodeType::Dir, "", 0, 0}}}, {}));
  EXPECT_EQ(requests_of(server_),
            (std::vector<std::string>{"DELETE If-Match \"5-abc\"", "PROPFIND depth 0",
                                      "PROPFIND depth 1", "DELETE"}));
}

TEST_F(RemoteOpsTest, ARefusalAfterWhichNothingIsThereIsADeletionDone) {
  // A server that keeps to the letter refuses If-Match on a file it no longer holds.
  server_.reply(status(412));
  // Under If-Match a 404 agrees with the refusal, unlike under If-None-Match, so trust stays and
  // the deletion counts as done.
  server_.reply(status(404));
  WebDavClient dav = client();
  ServerConditions conditions;
  ASSERT_OK(
      delete_on_server(dav, "gone.txt", false, Condition::matches("5-abc"), conditions, {}, {}));
  EXPECT_TRUE(conditions.trusted());
  EXPECT_EQ(requests_of(server_),
            (std::vector<std::string>{"DELETE If-Match \"5-abc\"", "PROPFIND depth 0"}));
}

TEST_F(RemoteOpsTest, AMoveRefusedStandsOnlyWhileItsSourceIsThere) {
  const std::string refused = "MOVE \"a.txt\": 412";
  struct Case {
    const char* what;
    std::vector<CannedResponse> answers;  // MOVE, then the looks at the source and the target
    std::optional<MoveDone> done;         // nothing: refused
    std::vector<std::string> requests;
  };
  // Once the source is gone, the tag at the target decides: "5-abc", the one in the condition,
  // means Moved, while "7-xyz" or a 404 means Gone. A source still there ends in the refusal
  // without a look at the target.
  const Case cases[] = {
      {"the source changed",
       {status(412), dav_listing(ROOT, {"a.txt=6-def"})},
       std::nullopt,
       {"MOVE If-Match \"5-abc\"", "PROPFIND depth 0"}},
      {"the source gone, and the same version at the target: moved already",
       {status(412), status(404), dav_listing(ROOT, {"b.txt=5-abc"})},
       MoveDone::Moved,
       {"MOVE If-Match \"5-abc\"", "PROPFIND depth 0", "PROPFIND depth 0"}},
      {"the source gone, and nothing of it at the target: nothing left to move",
       {status(412), status(404), status(404)},
       MoveDone::Gone,
       {"MOVE If-Match \"5-abc\"", "PROPFIND depth 0", "PROPFIND depth 0"}},
      {"the source gone, and another file at the target",
       {status(412), status(404), dav_listing(ROOT, {"b.txt=7-xyz"})},
       MoveDone::Gone,
       {"MOVE If-Match \"5-abc\"", "PROPFIND depth 0", "PROPFIND depth 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server;
    for (const CannedResponse& answer : c.answers) server.reply(answer);
    WebDavClient dav(server.url(), "e@example.org", "p", "");
    const Result<MoveDone> done =
        move_on_server(dav, "a.txt", "b.txt", false, Condition::matches("5-abc"));
    if (c.done) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(*done, *c.done);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, refused);
    }
    EXPECT_EQ(requests_of(server), c.requests);
  }
  // Without a condition, a refusal is the target taken, and nothing is looked at.
  server_.reply(status(412));
  WebDavClient dav = client();
  // One answer is queued and one request expected, so a look after this refusal would show up as
  // an extra PROPFIND.
  const Result<MoveDone> taken = move_on_server(dav, "d", "e", true, Condition{});
  ASSERT_FALSE(taken);
  EXPECT_EQ(requests_of(server_), std::vector<std::string>{"MOVE"});
}

}  // namespace
}  // namespace velto::test
