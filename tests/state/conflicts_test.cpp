/*
 * Checks the register of sync conflicts kept in the state folder and the names given to conflict
 * copies. Records are saved as a JSON array and loaded as a value with a state, so a caller can
 * tell a missing register from an empty or a damaged one. add_conflicts works on the list in
 * memory and save_conflicts writes it out separately, so recording a conflict for good takes both.
 * The name tests stand apart and need no folder.
 */
#include "sync/state/conflicts.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/check.h"
#include "tests/support/stamps.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Builds a record whose copy name contains the time: conflict("a", 2) gives the copy "a (conflict
// 2)". Two records of one path therefore differ in two fields, and a half-replaced record would be
// noticed.
Conflict conflict(std::string path, std::int64_t ms) {
  return Conflict{path, path + " (conflict " + std::to_string(ms) + ")", ms};
}

TEST(Conflicts, LiveInTheStateFolder) {
  EXPECT_EQ(conflicts_path("/d"), fs::path("/d/.velto-sync/conflicts.json"));
}

TEST(Conflicts, AreWrittenInFieldOrderAndReadBack) {
  TempDir tmp;
  // Saving an empty list still writes a file, which is why the state below is Empty and not
  // Missing.
  ASSERT_OK(save_conflicts(tmp.path(), {}));
  EXPECT_EQ(read_text(conflicts_path(tmp.path())), "[]");
  const Loaded<std::vector<Conflict>> empty = load_conflicts(tmp.path());
  EXPECT_EQ(empty.state, Stored::Empty);
  EXPECT_TRUE(empty.value.empty());

  // The first time is 2024-01-02 03:04:05 UTC in milliseconds, matching the stamp in the copy
  // name. The second is negative to show that the field is signed.
  const std::vector<Conflict> register_ = {
      {"docs/a.txt", "docs/a (conflict 2024-01-02 030405).txt", 1704164645000},
      {"old", "old (conflict)", -7},
  };
  ASSERT_OK(save_conflicts(tmp.path(), register_));
  EXPECT_EQ(read_text(conflicts_path(tmp.path())), R"json([
  {
    "path": "docs/a.txt",
    "conflictCopy": "docs/a (conflict 2024-01-02 030405).txt",
    "detectedMs": 1704164645000
  },
  {
    "path": "old",
    "conflictCopy": "old (conflict)",
    "detectedMs": -7
  }
])json");
  EXPECT_EQ(load_conflicts(tmp.path()).value, register_);
}

// The register holds one record for a path, and the order of the list tells which was recorded
// last.
TEST(Conflicts, RecordingKeepsOnlyTheNewestRecordOfAPathAndPutsItLast) {
  struct Case {
    std::string_view name;
    std::vector<Conflict> stored, added, want;
  };
  // In the second case the old record of a is taken out and the new one goes to the end, so b now
  // comes first. Paths are compared byte by byte, hence docs/a.txt and docs/A.txt each keep a
  // record.
  const Case cases[] = {
      {"new paths are appended",
       {conflict("a", 1)},
       {conflict("b", 2), conflict("c", 2)},
       {conflict("a", 1), conflict("b", 2), conflict("c", 2)}},
      {"a registered path is replaced and moves last",
       {conflict("a", 1), conflict("b", 1)},
       {conflict("a", 2)},
       {conflict("b", 1), conflict("a", 2)}},
      {"the same path twice in one call keeps the second",
       {},
       {conflict("a", 1), conflict("a", 2)},
       {conflict("a", 2)}},
      {"letter case makes another path",
       {conflict("docs/a.txt", 1)},
       {conflict("docs/A.txt", 2)},
       {conflict("docs/a.txt", 1), conflict("docs/A.txt", 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Conflict> register_ = c.stored;
    add_conflicts(register_, c.added);
    EXPECT_EQ(register_, c.want);
  }
}

// One bad record discards the whole register, so a caller is not handed a partial list that looks
// complete.
TEST(Conflicts, ADamagedRegisterReadsEmpty) {
  struct Case {
    std::string_view name, text;
    std::size_t want_size;
    Stored want_state;
  };
  const Stored held = Stored::Held, damaged = Stored::Damaged;
  // Key order and unknown keys do not matter, but each of the three known keys must be there
  // exactly once with the right type. In "no path" the first record is good and the result is
  // still empty.
  const Case cases[] = {
      {"valid with other keys",
       R"([{"detectedMs": 1, "conflictCopy": "c", "path": "p", "note": {}}])", 1, held},
      {"trailing new lines", "[{\"path\": \"p\", \"conflictCopy\": \"c\", \"detectedMs\": 1}]\n\n",
       1, held},
      {"empty", "[]", 0, Stored::Empty},
      {"no detectedMs", R"([{"path": "p", "conflictCopy": "c"}])", 0, damaged},
      {"no conflictCopy", R"([{"path": "p", "detectedMs": 1}])", 0, damaged},
      {"no path",
       R"([{"path": "p", "conflictCopy": "c", "detectedMs": 1}, {"conflictCopy": "c", "detectedMs": 1}])",
       0, damaged},
      {"path twice", R"([{"path": "p", "path": "p", "conflictCopy": "c", "detectedMs": 1}])", 0,
       damaged},
      {"detectedMs twice",
       R"([{"path": "p", "conflictCopy": "c", "detectedMs": 1, "detectedMs": 1}])", 0, damaged},
      {"fractional detectedMs", R"([{"path": "p", "conflictCopy": "c", "detectedMs": 0.5}])", 0,
       damaged},
      {"null path", R"([{"path": null, "conflictCopy": "c", "detectedMs": 1}])", 0, damaged},
      {"an object", R"({"path": "p", "conflictCopy": "c", "detectedMs": 1})", 0, damaged},
      {"null", "null", 0, damaged},
      {"trailing text", R"([] x)", 0, damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_text(conflicts_path(tmp.path()), c.text);
    const Loaded<std::vector<Conflict>> loaded = load_conflicts(tmp.path());
    EXPECT_EQ(loaded.value.size(), c.want_size);
    EXPECT_EQ(loaded.state, c.want_state);
  }
  TempDir tmp;
  // Nothing was written in this folder, so the state is Missing and not Damaged.
  EXPECT_EQ(load_conflicts(tmp.path()).state, Stored::Missing);
}

TEST(Conflicts, SavingFailsWithTheSystemMessageWhenTheFolderCannotBeMade) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  // A regular file is passed as the local folder, so the state folder cannot be created inside it.
  const auto result = save_conflicts(tmp / "file", {conflict("a", 1)});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("Not a directory"), std::string::npos)
      << result.error().message;
}

// --- Conflict names ---------------------------------------------------------------------

using test::STAMP;
using test::stamp_at;

// The stamp goes before the last dot of the last path component, so the copy keeps its extension.
TEST(ConflictName, PutsTheStampBeforeTheExtensionOfTheLastName) {
  struct Case {
    std::string_view rel, before, after;
  };
  // A dot in a folder name is ignored, as in notes.d/plan. A leading dot counts like any other, so
  // .env has nothing before the stamp, and a trailing dot leaves a bare dot as the extension.
  const Case cases[] = {
      {"docs/report.pdf", "docs/report (conflict ", ").pdf"},
      {"Makefile", "Makefile (conflict ", ")"},
      {"archive.tar.gz", "archive.tar (conflict ", ").gz"},
      {"notes.d/plan", "notes.d/plan (conflict ", ")"},
      {".env", " (conflict ", ").env"},
      {"dir/.env", "dir/ (conflict ", ").env"},
      {"a.b/c.d.e", "a.b/c.d (conflict ", ").e"},
      {"trailing.", "trailing (conflict ", ")."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string name = conflict_name(c.rel);
    ASSERT_TRUE(name.starts_with(c.before) && name.ends_with(c.after)) << name;
    // Cuts out what lies between the expected start and end, so the pattern is matched against the
    // stamp alone.
    const std::string stamp =
        name.substr(c.before.size(), name.size() - c.before.size() - c.after.size());
    EXPECT_TRUE(std::regex_match(stamp, std::regex(STAMP))) << stamp;
  }
  // The stamp is the current UTC time.
  const std::time_t before = std::time(nullptr);
  // The clock is read on both sides of the call because the second may change in between; either
  // reading is accepted.
  const std::string name = conflict_name("x");
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(name == "x (conflict " + stamp_at(before) + ")" ||
              name == "x (conflict " + stamp_at(after) + ")")
      << name;
}

}  // namespace
}  // namespace velto
