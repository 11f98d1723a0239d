/*
 * Tests of reading JSON strictly from text and from files, of taking integers out of it and of
 * writing it back. The text reader matters to the later tests: the integer test parses its inputs
 * with it, and the file test takes its verdict as the one the file reader must match. For accepted
 * files the parse events are compared as well, through a log that is filled once per parse. On the
 * writing side, literal text pins the layout, and dump_json then serves as the reference for
 * append_json_string.
 */
#include "sync/core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

using nlohmann::ordered_json;

// --- Strict JSON reading and the house layout ---------------------------------------------

TEST(ParseJsonStrict, AcceptsOneDocumentWithWhiteSpaceAroundIt) {
  struct Case {
    std::string_view text;
    bool ok;
  };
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
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parse_json_strict(c.text).has_value(), c.ok);
  }
  // The NUL inside the text is part of it, not its end.
  EXPECT_FALSE(parse_json_strict(std::string_view("{} \0", 4)));
}

// A configuration's parse error goes to the system journal: it says where and what, and never
// quotes the text it stopped in, which may be the password.
TEST(ParseJsonStrict, SaysWhereAndWhatIsWrongWithoutQuotingTheText) {
  // Placed so that the parser stops just behind it, at its first byte or shortly before it.
  const std::string secret = "hunter2-secret";
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1. In the first case the opening quote of the value is column 14, the
  // secret fills 15 to 28, the brace is taken into the string at 29, and the missing quote shows
  // at 30, one past the end.
  const Case cases[] = {
      {"{\"password\": \"" + secret + "}",
       "parse error at line 1, column 30: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"{\n  \"password\": \"" + secret + "\n}",
       "parse error at line 2, column 30: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"{\"password\": " + secret + "}",
       "parse error at line 1, column 14: syntax error while parsing value - invalid literal"},
      {"{\"password\": \"a\\q" + secret + "\"}",
       "parse error at line 1, column 17: syntax error while parsing value - invalid string: "
       "forbidden character after backslash"},
      {"{\"email\": \"a\"\n  \"password\": \"" + secret + "\"}",
       "parse error at line 2, column 12: syntax error while parsing object - unexpected string "
       "literal; expected '}'"},
      {"{\"email\": \"a\"",
       "parse error at line 1, column 14: syntax error while parsing object - "
       "unexpected end of input; expected '}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto doc = parse_json_strict(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, c.error);
    // Looking for a part of the secret also catches a message that quotes only its beginning.
    EXPECT_EQ(doc.error().message.find("hunter"), std::string::npos);
  }
}

// Both members named "a" must survive, at the top level and likewise "c" one level down. Readers
// that refuse a repeated key, such as journal_entry_from_json, can only do so if the parser has
// not merged them.
TEST(ParseJsonStrict, KeepsRepeatedKeysInDocumentOrder) {
  const auto doc = parse_json_strict(R"({"a": 1, "b": {"c": 2, "c": 3}, "a": 4})");
  ASSERT_TRUE(doc) << doc.error().message;
  std::vector<std::string> seen;
  for (const auto& [key, value] : doc->items()) seen.push_back(key + "=" + value.dump());
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", R"(b={"c":2,"c":3})", "a=4"}));
}

// Code that called itself once per level, in parsing or in destroying the document, could run out
// of stack at this depth.
TEST(ParseJsonStrict, SurvivesVeryDeepNesting) {
  constexpr std::size_t depth = 100000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_TRUE(parse_json_strict(arrays));
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(depth, '}');
  EXPECT_TRUE(parse_json_strict(objects));
  // Here the input ends with every array still open, so the failure path has to cope with the same
  // depth.
  EXPECT_FALSE(parse_json_strict(std::string(depth, '[')));
}

// The form of the token decides, not its value: 1.0 and 1e2 are whole numbers but are refused.
// 9223372036854775808 is one above INT64_MAX, so only the unsigned reader takes it;
// 18446744073709551616 is one above UINT64_MAX, so neither does.
TEST(JsonIntegers, AcceptOnlyIntegerTokensInRange) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> as_int64;
    std::optional<std::uint64_t> as_uint64;
  };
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
    // Each text is valid JSON, so a refusal below comes from the integer readers and not from the
    // parser.
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(json_int64(*doc), c.as_int64);
    EXPECT_EQ(json_uint64(*doc), c.as_uint64);
  }
}

// Keys stay in the order of insertion (z, a, o, e), each level is indented by two blanks, and
// empty containers stay on one line.
TEST(DumpJson, WritesTheHouseLayout) {
  ordered_json doc = ordered_json::object();
  doc["z"] = ordered_json::array({1, -2});
  doc["a"] = "\"\\/\b\f\n\r\t\x01\x1f\x7f é";
  doc["o"] = ordered_json::object();
  doc["e"] = ordered_json::array();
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

TEST(AppendJsonString, WritesWhatDumpJsonWritesForTheString) {
  std::string controls;
  // NUL is left out here and has a text of its own below, built with an explicit length because a
  // plain literal would end at it.
  for (char c = 1; c < 0x20; ++c) controls += c;
  const std::string texts[] = {
      "",
      "plain/path name.txt",
      "\"quoted\" \\ back\\slash / slash",
      controls + "\x7f",
      std::string("nul\0inside", 11),
      "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
      "bad \xFF end",
      "cut \xE2\x82",
      "overlong \xC0\xAF surrogate \xED\xA0\x80 beyond \xF4\x90\x80\x80",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string out = "before ";
    append_json_string(out, text);
    // The text already in `out` must stay, since the function appends. For the ill-formed texts
    // this asks only that both writers agree, whatever they put in place of the bad bytes.
    EXPECT_EQ(out, "before " + dump_json(ordered_json(text)));
  }
}

// --- Strict JSON reading of files -----------------------------------------------------------

// Writes down the events of a parse, so that two parses can be compared.
class EventLog final : public nlohmann::json_sax<ordered_json> {
 public:
  // Grows with each event and is not cleared by a new parse, so a comparison needs a fresh object.
  // The text [1, "a"] gives "[,u1,sa,],".
  std::string log;
  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(std::int64_t v) override { return add("i" + std::to_string(v)); }
  bool number_unsigned(std::uint64_t v) override { return add("u" + std::to_string(v)); }
  // Logs the number as it was spelled, so 2.5 becomes "f2.5" with no rounding in between.
  bool number_float(double, const std::string& text) override { return add("f" + text); }
  bool string(std::string& v) override { return add("s" + v); }
  // JSON text has no binary values, so this event would be an error; false stops the parse.
  bool binary(ordered_json::binary_t&) override { return false; }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(std::string& k) override { return add("k" + k); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The true returned here is passed on by the callbacks and tells the parser to continue.
  bool add(const std::string& event) {
    log += event + ",";
    return true;
  }
};

// The events of a parse of the text held whole.
std::string events_of_text(const std::string& text) {
  EventLog log;
  // The result can be ignored because the caller asks only about texts that parse_json_strict has
  // accepted.
  ordered_json::sax_parse(text, &log);
  return log.log;
}

TEST(ParseJsonFileStrict, ReadsWhatParseJsonStrictReadsAcrossItsWindow) {
  // Texts longer than the window the file is read through, with the byte that decides at
  // its start, inside and at its end.
  const std::string long_text(200000, 'x');
  const std::string long_object = R"({"a": ")" + long_text + R"(", "b": [1, 2.5, true, null]})";
  const std::string cases[] = {
      "{}",
      " \t\r\n[1, 2]\n\n",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      "{} x",
      "",
      long_object,
      long_object + std::string(100000, ' '),
      long_object + std::string(100000, ' ') + "x",
      long_object + std::string("\0", 1),
      R"({"a": ")" + long_text + std::string("\0", 1) + R"("})",
      std::string("{}\0", 3) + std::string(100000, ' '),
      R"({"a": ")" + long_text + "\xFF\"}",
      std::string(70000, '[') + std::string(70000, ']'),
      std::string(70000, '['),
  };
  for (const std::string& text : cases) {
    // Some texts run to hundreds of thousands of bytes, so the trace shows the first 40 and the
    // size.
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 40)) + " of " + std::to_string(text.size()) +
                 " bytes");
    test::TempDir tmp;
    test::write_text(tmp / "f.json", text);
    const Result<ordered_json> whole = parse_json_strict(text);
    EventLog log;
    const Result<void> read = parse_json_file_strict(tmp / "f.json", log);
    // Only the verdicts must match; the two readers word their errors differently.
    ASSERT_EQ(read.has_value(), whole.has_value()) << (read ? "" : read.error().message);
    if (whole) {
      // For a refused text nothing is required of the events that were delivered before the error.
      EXPECT_EQ(log.log, events_of_text(text));
    }
  }
}

TEST(ParseJsonFileStrict, SaysWhyItRefusedAFile) {
  test::TempDir tmp;
  // Shared by all the reads below, which is harmless because only their errors are examined.
  EventLog log;
  const Result<void> missing = parse_json_file_strict(tmp / "nope.json", log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, (tmp / "nope.json").string() + ": No such file or directory");
  test::write_text(tmp / "bom.json", "\xEF\xBB\xBF{}");
  const Result<void> bom = parse_json_file_strict(tmp / "bom.json", log);
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().message, "a byte-order mark is not JSON");
  // The document is already complete when the NUL arrives at offset 100002, yet the error must
  // name the NUL and not fall back to the general message.
  test::write_text(tmp / "nul.json", std::string(100000, ' ') + std::string("{}\0", 3));
  const Result<void> nul = parse_json_file_strict(tmp / "nul.json", log);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "a NUL byte is not JSON");
  // On Linux a folder can be opened for reading and fails only when it is read, so this covers an
  // error that comes after a successful open.
  const Result<void> folder = parse_json_file_strict(tmp.path(), log);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, tmp.path().string() + ": Is a directory");
  test::write_text(tmp / "bad.json", "{} x");
  const Result<void> bad = parse_json_file_strict(tmp / "bad.json", log);
  ASSERT_FALSE(bad);
  // For ordinary syntax errors the file reader gives neither a position nor a cause, unlike
  // parse_json_strict.
  EXPECT_EQ(bad.error().message, "invalid JSON");
}

}  // namespace
}  // namespace velto
