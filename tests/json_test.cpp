/*
 * Checks the strict JSON reader, the integer readers that work on its result, and the writer that
 * lays documents out for saving. Parsing takes exactly one document and keeps repeated keys, so
 * that a caller can notice them. The integer readers then decide by token and range, apart from
 * whether the text was valid JSON.
 */
#include "sync/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tests/support/check.h"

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

TEST(ParseJsonStrict, KeepsRepeatedKeysInDocumentOrder) {
  const auto doc = parse_json_strict(R"({"a": 1, "b": {"c": 2, "c": 3}, "a": 4})");
  ASSERT_TRUE(doc) << doc.error().message;
  std::vector<std::string> seen;
  // Walks the items instead of looking keys up, because a lookup by name would show only one of
  // the two "a" entries. The inner object is dumped compactly, so its repeated "c" is visible too.
  for (const auto& [key, value] : doc->items()) seen.push_back(key + "=" + value.dump());
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", R"(b={"c":2,"c":3})", "a=4"}));
}

TEST(ParseJsonStrict, SurvivesVeryDeepNesting) {
  // Deep enough that a reader or a destructor using one stack frame per level would risk running
  // out of stack. The last check leaves the arrays unclosed, so a half-built document of the same
  // depth must be given up cleanly as well.
  constexpr std::size_t depth = 100000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_TRUE(parse_json_strict(arrays));
  std::string objects;
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(depth, '}');
  EXPECT_TRUE(parse_json_strict(objects));
  EXPECT_FALSE(parse_json_strict(std::string(depth, '[')));
}

TEST(JsonIntegers, AcceptOnlyIntegerTokensInRange) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> as_int64;
    std::optional<std::uint64_t> as_uint64;
  };
  // The form of the token counts, not its value: 1.0 and 1e2 are whole numbers but are refused.
  // 9223372036854775808 is one above INT64_MAX, so only the unsigned reader takes it, and -1 is
  // taken only by the signed one.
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
    // Numbers beyond 64 bits must still parse as JSON. It is the integer readers that turn them
    // down.
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(json_int64(*doc), c.as_int64);
    EXPECT_EQ(json_uint64(*doc), c.as_uint64);
  }
}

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
}  // namespace
}  // namespace velto
