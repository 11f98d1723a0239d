#include "sync/core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velto {
namespace {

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
  EXPECT_EQ(to_code_points("aé\xFF😀"), U"aé\uFFFD😀");
}

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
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

TEST(NearestWord, PicksTheFewestEditsIgnoringLetterCase) {
  const std::string_view words[] = {"dry-run", "dir", "down-limit", "server", "maxDeletePercent"};
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"dryrun", "dry-run"},  // one insertion
      {"Server", "server"},   // case alone costs nothing
      {"SERVR", "server"},    // case, and one deletion
      {"dri", "dir"},         // two substitutions beat the rest
      {"maxDeletePct", "maxDeletePercent"},
      {"down_limit", "down-limit"},  // one substitution
      {"", "dir"},                   // three insertions: the shortest wins
      {"xyzzy", "dir"},              // far from all: still the nearest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(nearest_word(c.in, words), c.want);
  }
  const std::string_view tie[] = {"ab", "ba"};
  EXPECT_EQ(nearest_word("aa", tie), "ab");  // one substitution each: the earlier
}
}  // namespace
}  // namespace velto
