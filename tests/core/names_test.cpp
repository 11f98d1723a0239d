/*
 * Tests of the rule that decides which names can be synchronised, applied at three levels. A
 * single name yields either nothing or the reason for refusing it; a path is refused if one of its
 * names is; and a journal loses the entries whose paths are refused. The tests build on each other
 * in that order, so a change to the rule for names shows in the other two as well.
 */
#include "sync/core/names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace velto {
namespace {

// The reasons are compared word for word, so rewording one means changing it here too.
TEST(UnsyncableName, RefusesOnlyWhatOneSideCannotCarry) {
  struct Case {
    std::string name;
    std::optional<std::string_view> want;
  };
  // The limit of 255 counts bytes, not characters: 85 euro signs are exactly 255 bytes and pass,
  // while 86 make 258 and fail.
  const Case cases[] = {
      {"a.txt", std::nullopt},
      {"back\\slash.txt", std::nullopt},
      {"  spaced  ", std::nullopt},
      {"100%", std::nullopt},
      {"#?*:<>|\"'", std::nullopt},
      {"...", std::nullopt},
      {".hidden", std::nullopt},
      {"Caf\xC3\xA9", std::nullopt},              // NFC
      {"Cafe\xCC\x81", std::nullopt},             // NFD of the same word
      {"\xF0\x9F\x93\x81 folder", std::nullopt},  // four bytes, above the BMP
      {"\xC2\xA0nbsp", std::nullopt},             // U+00A0, just past the C1 controls
      {std::string(255, 'n'), std::nullopt},
      {std::string(256, 'n'), "is longer than 255 bytes"},
      // 85 three-byte characters: 255 bytes; one more is too long whatever it counts as.
      {[] {
         std::string s;
         for (int i = 0; i < 85; ++i) s += "\xE2\x82\xAC";
         return s;
       }(),
       std::nullopt},
      {[] {
         std::string s;
         for (int i = 0; i < 86; ++i) s += "\xE2\x82\xAC";
         return s;
       }(),
       "is longer than 255 bytes"},
      {".", R"(is ".")"},
      {"..", R"(is "..")"},
      {"a/b", R"(holds "/")"},
      {std::string("a\0b", 3), "holds a NUL byte"},
      {"tab\there", "holds a control character"},
      {"line\nbreak", "holds a control character"},
      {"ctl\x01", "holds a control character"},
      {"\x1F", "holds a control character"},
      {"del\x7F", "holds a control character"},
      {"c1\xC2\x85", "holds a control character"},  // U+0085, next line
      {"c1\xC2\x9F", "holds a control character"},
      {"caf\xE9", "is not valid UTF-8"},  // Latin-1
      {"\xC3(", "is not valid UTF-8"},
      {"\xED\xA0\x80", "is not valid UTF-8"},  // a surrogate
      {"x\xEF\xBF\xBDy", "holds U+FFFD, which stands for bytes that were not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unsyncable_name(c.name), c.want);
  }
}

TEST(UnsyncableName, APathIsRefusedThroughAnyOfItsNames) {
  struct Case {
    std::string rel;
    bool want;
  };
  // The path is cut at "/" and its pieces are judged one by one, so a bad folder in the middle is
  // enough. The empty path has no names and passes; ".." counts as a name and is refused.
  const Case cases[] = {
      {"", false},
      {"a/b\\c/d.txt", false},
      {"a//b", false},  // empty pieces are no names
      {"bad\x01/x.txt", true},
      {"a/b/bad\x01", true},
      {"a/caf\xE9/x", true},
      {"a/" + std::string(256, 'n') + "/x", true},
      {"a/../b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(through_unsyncable_name(c.rel), c.want);
  }
}

TEST(UnsyncableName, TheJournalForgetsPathsThroughSuchNames) {
  const JournalEntry file{NodeType::File, "t", 1, 2};
  const JournalEntry dir{NodeType::Dir, "", 0, 0};
  Journal journal{
      {"ok.txt", file}, {"back\\slash", file},   {"bad\x01", dir},    {"bad\x01/in.txt", file},
      {"d", dir},       {"d/ctl\x02.txt", file}, {"d/fine.txt", file}};
  // Works on the journal in place. "bad\x01/in.txt" goes because of its folder although its own
  // last name is fine, while "d" stays although one of its children goes.
  drop_unsyncable(journal);
  EXPECT_EQ(journal,
            (Journal{{"ok.txt", file}, {"back\\slash", file}, {"d", dir}, {"d/fine.txt", file}}));
}

}  // namespace
}  // namespace velto
