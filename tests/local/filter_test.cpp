#include "sync/local/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velto {
namespace {

TEST(GlobMatch, MatchesOneSegmentByCharacters) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  };
  const Case cases[] = {
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"?", "é", true},  // two bytes, one character
      {"?", "日", true},
      {"?", "😀", true},  // four bytes
      {"??", "é", false},
      {"caf?", "café", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "acb", false},
      {"*.txt", "txt", false},
      {"*.txt", ".txt", true},
      {"*.tmp", "a.tmp.bak", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"**", "anything", true},  // two stars act as one
      {"a**", "a", true},
      {"*a", "bbba", true},
      {"*ab", "aab", true},  // needs the backtrack
      {"Docs", "docs", false},
      {"docs", "Docs", false},
      {"É", "é", false},
      // A pattern star is first compared literally with a star in the text.
      {"*x", "*ax", false},
      {"*x", "*x", true},
      {"*", "*", true},
      {"a*", "a*b", false},  // the star went on the literal star; nothing is left for b
      {"?", "*", true},
      {"x?", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + std::string(c.text));
    EXPECT_EQ(glob_match(c.pattern, c.text), c.want);
  }
}

TEST(MatchesPattern, WithoutSlashMatchesAnySegmentAndWithSlashIsAnchored) {
  struct Case {
    std::string_view pattern, path;
    bool want;
  };
  const Case cases[] = {
      {"node_modules", "node_modules", true},
      {"node_modules", "node_modules/x.js", true},
      {"node_modules", "web/node_modules/lib/y.js", true},
      {"node_modules", "web/node_modules2", false},
      {"*.tmp", "old.tmp/inside.txt", true},
      {"docs/old", "docs/old", true},
      {"docs/old", "docs/old/x", true},
      {"docs/old", "x/docs/old", false},
      {"docs/old", "docs", false},  // fewer pieces than the pattern
      {"docs//old", "docs/old/x", true},
      {"build/*", "build/a", true},
      {"build/*", "build/a/b", true},
      {"build/*", "build", false},
      {"*/b", "a/b", true},
      {"*/b", "b", false},
      {"a/?", "a/é", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + std::string(c.path));
    EXPECT_EQ(matches_pattern(c.pattern, c.path), c.want);
  }
}

TEST(IsExcluded, PreparesEachPatternAndMatchesAnyOfThem) {
  struct Case {
    std::vector<std::string> patterns;
    std::string_view path;
    bool want;
  };
  const Case cases[] = {
      {{"*.tmp"}, "a.tmp", true},
      {{"*.tmp"}, "docs/a.tmp", true},
      {{"*.tmp"}, "old.tmp/x/y.txt", true},
      {{"*.tmp"}, "a.tmp.bak", false},
      {{"/docs/"}, "docs", true},
      {{"/docs/"}, "x/docs/y", true},  // after trimming it has no "/" left
      {{"  docs\t"}, "docs/a", true},
      {{"\u3000docs\u00A0"}, "docs", true},  // Unicode white space counts too
      {{"///docs//old//"}, "docs/old/x", true},
      {{"///docs//old//"}, "x/docs/old", false},
      {{"Docs"}, "docs", false},
      {{"*"}, "anything/at/all", true},
      {{""}, "a", false},
      {{"   "}, "a", false},
      {{"///"}, "a", false},
      {{" / "}, "a", false},
      {{}, "a", false},
      {{"", "zzz", "a*"}, "b/abc", true},  // any one pattern suffices
      {{"zzz", "yyy"}, "b/abc", false},
      {{"*"}, "", false},  // the top itself has no segment to match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + std::to_string(c.patterns.size()) +
                 " pattern(s)" + (c.patterns.empty() ? "" : ", first " + c.patterns[0]));
    EXPECT_EQ(is_excluded(c.path, c.patterns), c.want);
  }
}

}  // namespace
}  // namespace velto
