/*
 * Checks the activity log from making entries through capping the list to saving and loading it as
 * JSON. Loading yields a value together with a state, so that a missing, an empty and a damaged
 * log can be told apart although all three hold no entries. The usual cycle is to load, add the
 * new events to the loaded value and save the whole list again, and the damaged-log test runs
 * through it for each text.
 */
#include "sync/state/activity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Entries numbered by their time stamp, so the kept range is easy to read.
std::vector<ActivityEntry> numbered(std::int64_t from, std::int64_t count) {
  // Covers from up to but not including from + count, so a count of 0 gives an empty list.
  std::vector<ActivityEntry> out;
  for (std::int64_t i = from; i < from + count; ++i) {
    out.push_back(ActivityEntry::make(i, "upload", "f" + std::to_string(i)));
  }
  return out;
}

TEST(ActivityEntry, MakeAndWithDetailFillTheirFields) {
  EXPECT_EQ(ActivityEntry::make(5, "download", "a.txt"),
            (ActivityEntry{5, "download", "a.txt", ""}));
  EXPECT_EQ(ActivityEntry::with_detail(6, "error", "upload a.txt: refused"),
            (ActivityEntry{6, "error", "", "upload a.txt: refused"}));
}

TEST(Activity, IsWrittenWithoutEmptyPathOrDetail) {
  TempDir tmp;
  ASSERT_OK(save_activity(tmp.path(), {
                                          ActivityEntry::make(-1, "download", "d/é.txt"),
                                          ActivityEntry::with_detail(2, "error", "x: \"no\""),
                                          ActivityEntry{3, "conflict", "p", "d"},
                                      }));
  // The text is compared in full, so the member order, the two-space indent and the lack of a
  // final newline are part of the format. The é is written as it is, not as an escape.
  EXPECT_EQ(read_text(tmp / ".velto-sync/activity.json"), R"([
  {
    "tsMs": -1,
    "kind": "download",
    "path": "d/é.txt"
  },
  {
    "tsMs": 2,
    "kind": "error",
    "detail": "x: \"no\""
  },
  {
    "tsMs": 3,
    "kind": "conflict",
    "path": "p",
    "detail": "d"
  }
])");
  EXPECT_EQ(load_activity(tmp.path()).state, Stored::Held);
  // Members left out of the file come back as empty strings, so saving and loading returns equal
  // entries.
  EXPECT_EQ(load_activity(tmp.path()).value,
            (std::vector<ActivityEntry>{{-1, "download", "d/é.txt", ""},
                                        {2, "error", "", "x: \"no\""},
                                        {3, "conflict", "p", "d"}}));
}

TEST(Activity, KeepsTheNewestFiveHundred) {
  struct Case {
    std::string_view name;
    std::int64_t before, added, first_kept;
  };
  // The oldest entries go first: 499 plus 3 makes 502, so entries 0 and 1 are dropped and 2 is the
  // first one kept. A single batch above the cap is cut as well, 600 leaving 100 to 599.
  const Case cases[] = {
      {"499 plus 3", 499, 3, 2},
      {"500 plus 1", 500, 1, 1},
      {"nothing plus 600", 0, 600, 100},
      {"10 plus 5", 10, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ActivityEntry> log = numbered(0, c.before);
    add_activity(log, numbered(c.before, c.added));
    const std::int64_t total = c.before + c.added;
    EXPECT_EQ(log, numbered(c.first_kept, total - c.first_kept));
    EXPECT_LE(log.size(), ACTIVITY_CAP);
  }
}

TEST(Activity, ADamagedLogReadsEmptyAndIsReplacedByTheNextAppend) {
  struct Case {
    std::string_view name, text;
    std::size_t want_size;
    Stored want_state;
  };
  const Stored held = Stored::Held, damaged = Stored::Damaged;
  // One bad entry spoils the whole log: "no kind" begins with a good entry and still yields none.
  // Unknown members such as "extra" are accepted, and members may come in any order.
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. White space may follow
  // the array, other text may not.
  const Case cases[] = {
      {"valid", R"([{"tsMs": 1, "kind": "upload", "extra": [1]}, {"kind": "x", "tsMs": -2}])", 2,
       held},
      {"empty array", "[]", 0, Stored::Empty},
      {"trailing white space", "[{\"tsMs\": 1, \"kind\": \"upload\"}]\n \n", 1, held},
      {"no kind", R"([{"tsMs": 1, "kind": "upload"}, {"tsMs": 2}])", 0, damaged},
      {"no tsMs", R"([{"kind": "upload"}])", 0, damaged},
      {"kind twice", R"([{"tsMs": 1, "kind": "a", "kind": "a"}])", 0, damaged},
      {"path twice", R"([{"tsMs": 1, "kind": "a", "path": "p", "path": "p"}])", 0, damaged},
      {"fractional tsMs", R"([{"tsMs": 1.5, "kind": "a"}])", 0, damaged},
      {"tsMs beyond int64", R"([{"tsMs": 9223372036854775808, "kind": "a"}])", 0, damaged},
      {"null path", R"([{"tsMs": 1, "kind": "a", "path": null}])", 0, damaged},
      {"numeric detail", R"([{"tsMs": 1, "kind": "a", "detail": 3}])", 0, damaged},
      {"object, not array", R"({"tsMs": 1, "kind": "a"})", 0, damaged},
      {"null", "null", 0, damaged},
      {"entry is a string", R"(["upload"])", 0, damaged},
      {"trailing text", R"([{"tsMs": 1, "kind": "a"}] [])", 0, damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_text(tmp / ".velto-sync/activity.json", c.text);
    Loaded<std::vector<ActivityEntry>> loaded = load_activity(tmp.path());
    EXPECT_EQ(loaded.value.size(), c.want_size);
    EXPECT_EQ(loaded.state, c.want_state);
    // What the next pass makes of it: the damaged log read as empty, its events added.
    add_activity(loaded.value, {ActivityEntry::make(9, "upload", "n")});
    ASSERT_OK(save_activity(tmp.path(), loaded.value));
    // A damaged log ends up with just the new entry, 0 + 1, while a valid one keeps its entries
    // and gains one.
    EXPECT_EQ(load_activity(tmp.path()).value.size(), c.want_size + 1);
  }
  TempDir tmp;
  EXPECT_EQ(load_activity(tmp.path()).state, Stored::Missing);
}

TEST(Activity, AppendingFailsWithTheSystemMessageWhenTheFolderCannotBeMade) {
  TempDir tmp;
  // The folder to save into is a plain file here, so no state folder can be made below it.
  write_text(tmp / "file", "x");
  const auto result = save_activity(tmp / "file", {ActivityEntry::make(1, "upload", "a")});
  ASSERT_FALSE(result);
  // Searches for the system's words instead of comparing the whole message, which may also name
  // the path.
  EXPECT_NE(result.error().message.find("Not a directory"), std::string::npos)
      << result.error().message;
}

}  // namespace
}  // namespace velto
