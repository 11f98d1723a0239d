/*
 * Tests of the small records that the program keeps and reports: journal entries and node types as
 * JSON, the reporter that hands messages to callbacks, and the time helpers. Journal entries are
 * checked in both directions, first by writing them and reading them back, then by reading texts
 * that the writer would not produce. The reporter tests record what each callback receives and
 * compare the whole list, so the order of calls counts too.
 */
#include "sync/core/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sync/core/json.h"
#include "tests/support/check.h"

namespace velto {
namespace {

using nlohmann::ordered_json;

// --- JournalEntry and NodeType as JSON ----------------------------------------------------

TEST(JournalEntryJson, WritesKeysInFieldOrderAndLeavesOutAnEmptyTag) {
  struct Case {
    JournalEntry entry;
    std::string_view want;
  };
  // An empty etag and an unknown localId are left out, while size and localMtime are written even
  // when 0. The localId is a string of two unsigned decimals, which lets both halves reach
  // UINT64_MAX.
  const Case cases[] = {
      {{NodeType::File, R"(W/"a")", 12, -3},
       R"({"type":"file","etag":"W/\"a\"","size":12,"localMtime":-3})"},
      {{NodeType::File, "", 5, 6}, R"({"type":"file","size":5,"localMtime":6})"},
      {{NodeType::Dir, "", 0, 0}, R"({"type":"dir","size":0,"localMtime":0})"},
      {{NodeType::File, "t", 1, 2, LocalId{2049, 131075}},
       R"({"type":"file","etag":"t","size":1,"localMtime":2,"localId":"2049:131075"})"},
      {{NodeType::Dir, "", 0, 0, LocalId{UINT64_MAX, UINT64_MAX}},
       R"({"type":"dir","size":0,"localMtime":0,"localId":"18446744073709551615:18446744073709551615"})"},
      // An inode of 0 is no identity: nothing is written.
      {{NodeType::Dir, "", 0, 0, LocalId{7, 0}}, R"({"type":"dir","size":0,"localMtime":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ordered_json(c.entry).dump(), c.want);
    const auto back = journal_entry_from_json(ordered_json(c.entry));
    ASSERT_TRUE(back) << back.error().message;
    JournalEntry want = c.entry;
    // LocalId{7, 0} is not written, so its 7 cannot come back; the entry read has a default
    // LocalId instead.
    if (!want.localId.known()) want.localId = LocalId{};
    EXPECT_EQ(*back, want);
  }
}

// Only "type" is required; an absent field takes its empty or zero value. Unknown keys are
// ignored, and as keys are case-sensitive, "Size" is one of them. A known key with the wrong type,
// null included, refuses the whole entry.
TEST(JournalEntryJson, ReadsWhatTheRulesAllowAndRejectsTheRest) {
  struct Case {
    std::string_view text;
    std::optional<JournalEntry> want;
  };
  // In a localId the first number may be 0 but the second may not, and signs, blanks and extra
  // parts are refused. A repeated known key is refused even when both values are equal.
  const Case cases[] = {
      {R"({"type": "file"})", JournalEntry{NodeType::File, "", 0, 0}},
      {R"({"type": "dir"})", JournalEntry{NodeType::Dir, "", 0, 0}},
      {R"({"localMtime": -9223372036854775808, "size": 9223372036854775807, "type": "file"})",
       JournalEntry{NodeType::File, "", INT64_MAX, INT64_MIN}},
      {R"({"type": "file", "etag": "e", "other": null, "Size": "x"})",
       JournalEntry{NodeType::File, "e", 0, 0}},
      {R"({"type": "dir", "localId": "0:12"})", JournalEntry{NodeType::Dir, "", 0, 0, {0, 12}}},
      {R"({"etag": "e"})", std::nullopt},
      {R"({"type": "file", "localId": "12"})", std::nullopt},
      {R"({"type": "file", "localId": "1:0"})", std::nullopt},
      {R"({"type": "file", "localId": "1:-2"})", std::nullopt},
      {R"({"type": "file", "localId": "+1:2"})", std::nullopt},
      {R"({"type": "file", "localId": " 1:2"})", std::nullopt},
      {R"({"type": "file", "localId": "1:2:3"})", std::nullopt},
      {R"({"type": "file", "localId": "1:18446744073709551616"})", std::nullopt},
      {R"({"type": "file", "localId": 12})", std::nullopt},
      {R"({"type": "file", "localId": null})", std::nullopt},
      {R"({"type": "file", "localId": "1:2", "localId": "1:2"})", std::nullopt},
      {R"({"type": "File"})", std::nullopt},
      {R"({"type": "folder"})", std::nullopt},
      {R"({"type": 0})", std::nullopt},
      {R"({"type": null})", std::nullopt},
      {R"({"type": "file", "etag": null})", std::nullopt},
      {R"({"type": "file", "etag": 5})", std::nullopt},
      {R"({"type": "file", "size": 1.0})", std::nullopt},
      {R"({"type": "file", "size": 1e3})", std::nullopt},
      {R"({"type": "file", "size": "1"})", std::nullopt},
      {R"({"type": "file", "size": 9223372036854775808})", std::nullopt},
      {R"({"type": "file", "localMtime": -9223372036854775809})", std::nullopt},
      {R"({"type": "file", "localMtime": null})", std::nullopt},
      {R"({"type": "file", "type": "file"})", std::nullopt},
      {R"({"type": "file", "etag": "a", "etag": "a"})", std::nullopt},
      {R"({"type": "file", "localMtime": 1, "localMtime": 1})", std::nullopt},
      {R"("file")", std::nullopt},
      {R"(7)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto doc = parse_json_strict(c.text);
    // The texts are all well-formed JSON, so the refusals tested here come from the entry reader
    // alone.
    ASSERT_TRUE(doc) << doc.error().message;
    const auto entry = journal_entry_from_json(*doc);
    ASSERT_EQ(entry.has_value(), c.want.has_value());
    if (entry) {
      EXPECT_EQ(*entry, *c.want);
    } else {
      EXPECT_FALSE(entry.error().message.empty());
    }
  }
}

TEST(NodeTypeJson, AcceptsOnlyTheTwoExactWords) {
  EXPECT_EQ(ordered_json(NodeType::File).dump(), R"("file")");
  EXPECT_EQ(ordered_json(NodeType::Dir).dump(), R"("dir")");
  EXPECT_EQ(node_type_from_json(ordered_json("dir")).value(), NodeType::Dir);
  // Near misses and other JSON types: the words must match in letter case, and a number or boolean
  // is not converted.
  for (const ordered_json& bad : {ordered_json("DIR"), ordered_json(""), ordered_json(1),
                                  ordered_json(false), ordered_json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(node_type_from_json(bad));
  }
}

// The first half passes if calling a reporter that has no callbacks does nothing; a std::function
// called while empty would throw.
TEST(Reporter, WithoutCallbacksIsSilentAndWithThemPassesTextsOn) {
  const Reporter silent;
  silent.status("Scanning…");
  silent.op("upload", "a.txt");
  std::vector<std::string> heard;
  Reporter loud;
  loud.on_status = [&](const std::string& m) { heard.push_back("status " + m); };
  loud.on_op = [&](const std::string& k, const std::string& p) { heard.push_back(k + " " + p); };
  loud.status("Idle");
  loud.op("download", "b");
  EXPECT_EQ(heard, (std::vector<std::string>{"status Idle", "download b"}));
}

// One call to operation or failure feeds two kinds of listener. on_op gets a finished line of
// text, while on_operation and on_failure get the kind, path and message separately.
TEST(Reporter, TellsOperationsAndFailuresAsLinesAndWithTheirPartsApart) {
  std::vector<std::string> lines, parts;
  Reporter both;
  both.on_op = [&](const std::string& k, const std::string& p) { lines.push_back(k + "|" + p); };
  both.on_operation = [&](const OpNotice& op) {
    // Copied into strings at once, so the record does not depend on how long the notice and its
    // texts live.
    parts.push_back(std::string(op.kind) + "|" + std::string(op.path) + "|" + std::string(op.from));
  };
  both.on_failure = [&](const OpNotice* op, const std::string& message) {
    // The pointer is null when a failure belongs to no single operation; the record then shows
    // "-".
    parts.push_back((op ? std::string(op->kind) + "|" + std::string(op->path) : "-") + "|" +
                    message);
  };
  const OpNotice upload{"upload", "a b.txt", ""};
  const OpNotice move{"moveRemote", "new/x", "old/x"};
  both.operation(upload);
  both.operation(move);
  both.failure(&upload, "PUT \"a b.txt\": 500");
  both.failure(&move, "MOVE \"old/x\": 412");
  both.failure(nullptr, "cannot list \"/d\"");
  // A failure reaches on_op under the kind "error", with the operation put in front of the message
  // if there is one. A move is written as "old → new", so its line starts with `from` and not with
  // `path`.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "upload|a b.txt",
                       "moveRemote|old/x → new/x",
                       "error|upload a b.txt: PUT \"a b.txt\": 500",
                       "error|moveRemote old/x → new/x: MOVE \"old/x\": 412",
                       "error|cannot list \"/d\"",
                   }));
  // Here `path` is the new place of a move and `from` the old one, with no arrow to take apart
  // again. For the upload `from` is empty, hence the bar at the end.
  EXPECT_EQ(parts, (std::vector<std::string>{
                       "upload|a b.txt|",
                       "moveRemote|new/x|old/x",
                       "upload|a b.txt|PUT \"a b.txt\": 500",
                       "moveRemote|new/x|MOVE \"old/x\": 412",
                       "-|cannot list \"/d\"",
                   }));
  // Either half alone is enough, and neither is required.
  Reporter silent;
  silent.operation(upload);
  silent.failure(nullptr, "x");
}

TEST(UtcText, WritesTheTimeInUtcToTheMillisecond) {
  struct Case {
    std::int64_t ms;
    std::string_view want;
  };
  // For -1 the seconds must round down: second -1 plus 999 ms gives 23:59:59.999. Division that
  // rounds towards zero would give second 0 and -1 ms.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1714555800250, "2024-05-01T09:30:00.250Z"},
      {951782400001, "2000-02-29T00:00:00.001Z"},  // a leap day
      {-1, "1969-12-31T23:59:59.999Z"},            // before 1970 it still counts forwards
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(utc_text(c.ms), c.want);
  }
}

TEST(NowMs, ReadsTheUtcClockInMilliseconds) {
  const std::int64_t before = std::time(nullptr) * std::int64_t{1000};
  const std::int64_t now = now_ms();
  // std::time counts whole seconds, so the upper bound is the start of the next one. If the clock
  // stands at 1000.7 s, `before` is 1000000, `now` about 1000700 and `after` 1001000.
  const std::int64_t after = (std::time(nullptr) + 1) * std::int64_t{1000};
  EXPECT_GE(now, before);
  EXPECT_LT(now, after);
}

}  // namespace
}  // namespace velto
