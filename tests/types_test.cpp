/*
 * Pins down the behaviour of the sync types and their helpers: journal entries as JSON, the strict
 * JSON reader and writer, UTF-8 and quoting functions, time conversion, status callbacks and
 * whole-file access. Most tests loop over a local table of inputs and expected results, with a
 * trace that names the failing row. Results that can fail are checked for success before they are
 * dereferenced, and an ASSERT there ends the whole test, so later rows do not run. The tests share
 * no state, and those that touch the disk work in a temporary directory of their own.
 */
#include "sync/types.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// --- JournalEntry and NodeType as JSON ----------------------------------------------------

TEST(JournalEntryJson, WritesKeysInFieldOrderAndLeavesOutAnEmptyTag) {
  struct Case {
    JournalEntry entry;
    std::string_view want;
  };
  // Entry values are given as type, etag, size, localMtime. Only an empty etag drops its key; a
  // zero size or time is still written, as the dir row shows.
  const Case cases[] = {
      {{NodeType::File, R"(W/"a")", 12, -3},
       R"({"type":"file","etag":"W/\"a\"","size":12,"localMtime":-3})"},
      {{NodeType::File, "", 5, 6}, R"({"type":"file","size":5,"localMtime":6})"},
      {{NodeType::Dir, "", 0, 0}, R"({"type":"dir","size":0,"localMtime":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Comparing the dumped text rather than parsed values is what makes key order part of the
    // check.
    EXPECT_EQ(ordered_json(c.entry).dump(), c.want);
    // Reading back must restore the missing etag as an empty string, or the second and third rows
    // would not compare equal.
    const auto back = journal_entry_from_json(ordered_json(c.entry));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.entry);
  }
}

TEST(JournalEntryJson, ReadsWhatTheRulesAllowAndRejectsTheRest) {
  struct Case {
    std::string_view text;
    std::optional<JournalEntry> want;
  };
  // Only "type" is required; an absent etag reads as empty and absent numbers as 0. Keys may come
  // in any order, and unknown ones are ignored, including "Size", which differs from "size" by
  // case. A known key that is present must have the right type, so null is refused where absence
  // is fine. 1.0 and 1e3 are refused although their values are whole, and so are numbers one past
  // either int64 limit. Repeating a known key fails even when both values agree.
  const Case cases[] = {
      {R"({"type": "file"})", JournalEntry{NodeType::File, "", 0, 0}},
      {R"({"type": "dir"})", JournalEntry{NodeType::Dir, "", 0, 0}},
      {R"({"localMtime": -9223372036854775808, "size": 9223372036854775807, "type": "file"})",
       JournalEntry{NodeType::File, "", INT64_MAX, INT64_MIN}},
      {R"({"type": "file", "etag": "e", "other": null, "Size": "x"})",
       JournalEntry{NodeType::File, "e", 0, 0}},
      {R"({"etag": "e"})", std::nullopt},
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
    // Each row has to be well-formed JSON, so that a rejection comes from the entry reader and not
    // from the parser. The repeated-key rows rely on the parser keeping both copies.
    const auto doc = parse_json_strict(c.text);
    ASSERT_TRUE(doc) << doc.error().message;
    const auto entry = journal_entry_from_json(*doc);
    // Has to be an ASSERT: once both sides agree on having a value, dereferencing the expected one
    // below is valid.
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
  // Matching is by case and by JSON type; a number, boolean or null must come back as a failed
  // result, not as an exception.
  for (const ordered_json& bad : {ordered_json("DIR"), ordered_json(""), ordered_json(1),
                                  ordered_json(false), ordered_json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(node_type_from_json(bad));
  }
}

// --- Strict JSON reading and the house layout ---------------------------------------------

TEST(ParseJsonStrict, AcceptsOneDocumentWithWhiteSpaceAroundIt) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // White space may surround the document, but a second value, a trailing comma or a comment makes
  // it fail. Empty or blank input is an error too, not a null document.
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n[1, 2]\n\n", true},
      {"\"x\"", true},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark is not white space
      {"{} x", false},
      {"{}{}", false},
      {"[1,]", false},
      {"{\"a\": 1,}", false},
      {"", false},
      {"  ", false},
      {"// note\n{}", false},
      {"{\"a\": \"\xFF\"}", false},  // strings must be UTF-8
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, which would otherwise garble the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.ok);
  }
  // The NUL inside the text is part of it, not its end.
  EXPECT_FALSE(parse_json_strict(std::string_view("{} \0", 4)));
}

TEST(ParseJsonStrict, KeepsRepeatedKeysInDocumentOrder) {
  const auto doc = parse_json_strict(R"({"a": 1, "b": {"c": 2, "c": 3}, "a": 4})");
  ASSERT_TRUE(doc) << doc.error().message;
  std::vector<std::string> seen;
  // Walking the items is needed to see both "a" entries, as a lookup by key gives just one value.
  // Dumping the nested object shows that repeats survive below the top level as well.
  for (const auto& [key, value] : doc->items()) seen.push_back(key + "=" + value.dump());
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", R"(b={"c":2,"c":3})", "a=4"}));
}

TEST(ParseJsonStrict, SurvivesVeryDeepNesting) {
  // Deep enough that a parser using a stack frame per level would be likely to overflow the stack.
  // The parsed temporaries are also destroyed at this depth, so teardown is exercised along with
  // parsing.
  constexpr std::size_t depth = 100000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_TRUE(parse_json_strict(arrays));
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
  // The innermost value is 1; a depth of 2 would give {"k":{"k":1}}.
  objects += "1" + std::string(depth, '}');
  EXPECT_TRUE(parse_json_strict(objects));
  // Input that ends with its arrays still open must be reported as an error, however deep it got.
  EXPECT_FALSE(parse_json_strict(std::string(depth, '[')));
}

TEST(JsonIntegers, AcceptOnlyIntegerTokensInRange) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> as_int64;
    std::optional<std::uint64_t> as_uint64;
  };
  // The two readers overlap from 0 to INT64_MAX. Below zero only the signed one answers, and from
  // 9223372036854775808 to UINT64_MAX only the unsigned one. One more than that fits neither, yet
  // the document itself still has to parse.
  const Case cases[] = {
      {"0", 0, 0u},
      {"-1", -1, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto doc = parse_json_strict(c.text);
    ASSERT_TRUE(doc) << doc.error().message;
    // Comparing optionals checks presence and value at once, since two empty ones are equal.
    EXPECT_EQ(json_int64(*doc), c.as_int64);
    EXPECT_EQ(json_uint64(*doc), c.as_uint64);
  }
}

TEST(DumpJson, WritesTheHouseLayout) {
  ordered_json doc = ordered_json::object();
  // The keys are added out of alphabetical order, so a writer that sorted them would fail.
  doc["z"] = ordered_json::array({1, -2});
  doc["a"] = "\"\\/\b\f\n\r\t\x01\x1f\x7f é";
  doc["o"] = ordered_json::object();
  doc["e"] = ordered_json::array();
  // Two spaces per level, one array element per line, empty containers kept closed on one line,
  // and no newline at the end.
  EXPECT_EQ(dump_json(doc),
            "{\n"
            "  \"z\": [\n"
            "    1,\n"
            "    -2\n"
            "  ],\n"
            "  \"a\": \"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\",\n"
            "  \"o\": {},\n"
            "  \"e\": []\n"
            "}");
  EXPECT_EQ(dump_json(ordered_json::object()), "{}");
  EXPECT_EQ(dump_json(ordered_json::array()), "[]");
}

// --- Text helpers -------------------------------------------------------------------------

TEST(Quoted, EscapesWhatWouldBreakTheQuotes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"docs/a.txt", R"("docs/a.txt")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"a\tb\r\n", R"("a\tb\r\n")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"it's", R"("it's")"},  // single quotes need no escape
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"zero\u200Bwidth", R"("zero\u{200b}width")"},
      {"rtl\u202Eoverride", R"("rtl\u{202e}override")"},
      {"nb\u00A0sp", R"("nb\u{a0}sp")"},
      {"café 日本", R"("café 日本")"},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(quoted(c.in), c.want);
  }
}

TEST(Utf8, ValidatesAndRepairsSequences) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view repaired;
  };
  // One replacement stands for the longest run that could still begin a valid character. E6 97 is
  // such a prefix and yields one, while E0 cannot be followed by 80, so E0 80 AF yields three.
  // After a bad continuation the next byte is read afresh, which is why "(" survives. The literal
  // with FF is split because \xFFb would be read as a single hex escape.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"é日😀", true, "é日😀"},
      {"a\xFF"
       "b",
       false, "a\uFFFDb"},
      {"\xC3", false, "\uFFFD"},                                // cut short at the end
      {"\xC3(", false, "\uFFFD("},                              // bad continuation
      {"\xC0\xAF", false, "\uFFFD\uFFFD"},                      // overlong "/"
      {"\xE0\x80\xAF", false, "\uFFFD\uFFFD\uFFFD"},            // overlong, three bytes
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE6\x97", false, "\uFFFD"},                            // a prefix is one replacement
      {"\xF0\x9F\x98", false, "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired);
  }
  // Eight bytes become four code points: one for a, one for the two-byte é, one replacement for FF
  // and one for the four-byte emoji.
  EXPECT_EQ(to_code_points("aé\xFF😀"), U"aé\uFFFD😀");
}

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  // Inner spaces stay, and text made only of white space becomes empty. Trimming does not repair:
  // the invalid byte FF comes through unchanged.
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\u00A0\u2003\u3000x\u2028\u205F", "x"},
      {"\u0085x\u1680", "x"},
      {"\u200Bx", "\u200Bx"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"é ", "é"},
      {" \xFF ", "\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(trim_unicode(c.in), c.want);
  }
}

TEST(ToMtimeMs, TruncatesTowardZeroOnBothSidesOfTheEpoch) {
  struct Case {
    std::int64_t seconds, nanoseconds, want;
  };
  // Nanoseconds count forward from the second, even before the epoch, so -10 s and 500000 ns is
  // -9999.5 ms and truncates to -9999. Converting the parts separately would give -10000 + 0 =
  // -10000. Likewise -1 s and 998999999 ns is -1.000001 ms, which gives -1 and not -2.
  const Case cases[] = {
      {0, 0, 0},
      {0, 900000, 0},
      {0, 1000000, 1},
      {1700000000, 999999999, 1700000000999},
      {-1, 0, -1000},
      {-1, 1, -999},
      {-1, 999000000, -1},
      {-1, 998999999, -1},
      {-1, 100000000, -900},
      {-10, 500000, -9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + "s " + std::to_string(c.nanoseconds) + "ns");
    EXPECT_EQ(to_mtime_ms(c.seconds, c.nanoseconds), c.want);
  }
}

TEST(Reporter, WithoutCallbacksIsSilentAndWithThemPassesTextsOn) {
  // Neither callback is set, so both calls must return without trying to invoke one.
  const Reporter silent;
  silent.status("Scanning…");
  silent.op("upload", "a.txt");
  std::vector<std::string> heard;
  Reporter loud;
  // The callbacks hold heard by reference, so it is declared before loud and outlives it.
  loud.on_status = [&](const std::string& m) { heard.push_back("status " + m); };
  loud.on_op = [&](const std::string& k, const std::string& p) { heard.push_back(k + " " + p); };
  loud.status("Idle");
  loud.op("download", "b");
  EXPECT_EQ(heard, (std::vector<std::string>{"status Idle", "download b"}));
}

// --- Whole files ----------------------------------------------------------------------------

TEST(WriteFileAtomically, ReplacesTheFileWithTheGivenModeAndLeavesNoTemporary) {
  test::TempDir tmp;
  // Nothing in the test creates deep/er, so the write has to make the parent directories itself.
  const fs::path file = tmp / "deep/er/f.json";
  ASSERT_OK(write_file_atomically(file, "first", fs::perms::owner_read | fs::perms::owner_write));
  // The second write goes over an existing file, and its explicit length keeps the NUL and the
  // four bytes after it.
  ASSERT_OK(write_file_atomically(file, std::string_view("se\0cond", 7),
                                  fs::perms::owner_read | fs::perms::owner_write));
  const auto back = read_file(file);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, std::string("se\0cond", 7));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(tmp / "deep/er")) {
    names.push_back(item.path().filename().string());
  }
  // A temporary file left beside the target by either write would show up as an extra name.
  EXPECT_EQ(names, std::vector<std::string>{"f.json"});
}

TEST(ReadFile, FailsWithThePathAndTheSystemText) {
  test::TempDir tmp;
  const auto missing = read_file(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, (tmp / "nope").string() + ": No such file or directory");
  // On Linux a directory can be opened for reading and the error appears only at the read, so
  // checking the open alone would not produce this message.
  const auto folder = read_file(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, tmp.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace velto
