/*
 * Checks how the journal and the pairing are kept as JSON files in the hidden state folder of a
 * local folder. The tests go both ways: what is saved is compared byte for byte with the wanted
 * text and then loaded again, and handwritten text is put in place of a saved file to see whether
 * it loads. Loading reports a refused journal as an empty one and a refused pairing as nullopt, so
 * the tables judge by size or presence and not by an error.
 */
#include "sync/journal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Directory iteration has no fixed order, so the names are sorted before they are compared. A
// folder that cannot be opened gives an empty list through the error code, which then shows up as
// a failed comparison and not as an exception.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// --- Journal and pairing ------------------------------------------------------------------

TEST(StateDir, IsTheHiddenFolderInsideTheLocalFolder) {
  EXPECT_EQ(state_dir("/home/u/Drive"), fs::path("/home/u/Drive/.velto-sync"));
}

TEST(Journal, MissingFileLoadsEmptyAndSavingCreatesTheFolder) {
  TempDir tmp;
  const fs::path local = tmp / "not/yet/there";
  EXPECT_TRUE(load_journal(local).empty());
  // Loading must leave the disk as it was: only the save below may make the missing folders, here
  // three levels and the state folder under them.
  EXPECT_FALSE(fs::exists(local));
  ASSERT_OK(save_journal(local, {}));
  EXPECT_EQ(read_text(local / ".velto-sync/journal.json"), "{}");
  EXPECT_EQ(names_in(local / ".velto-sync"), std::vector<std::string>{"journal.json"});
}

TEST(Journal, IsWrittenInTheHouseLayoutInByteOrder) {
  TempDir tmp;
  // The entries are given out of order on purpose. By bytes "B" (0x42) comes before "a" (0x61),
  // and "a" before "a/b" because a prefix sorts first. The last key mixes characters that need
  // escaping with a two-byte "é" that must stay as it is.
  const Journal journal = {
      {"a/b", {NodeType::File, "", 0, 0}},
      {"B", {NodeType::File, R"("e")", 3, -5}},
      {"a", {NodeType::Dir, "", 0, 0}},
      {"x\"y\\z\x01\t\xC3\xA9", {NodeType::File, "", INT64_MAX, INT64_MIN}},
  };
  ASSERT_OK(save_journal(tmp.path(), journal));
  // An empty etag is left out, while a size or time of zero is still written. The raw string ends
  // right after the closing brace, so a final line break in the file would fail the comparison.
  const std::string want = R"({
  "B": {
    "type": "file",
    "etag": "\"e\"",
    "size": 3,
    "localMtime": -5
  },
  "a": {
    "type": "dir",
    "size": 0,
    "localMtime": 0
  },
  "a/b": {
    "type": "file",
    "size": 0,
    "localMtime": 0
  },
  "x\"y\\z\u0001\té": {
    "type": "file",
    "size": 9223372036854775807,
    "localMtime": -9223372036854775808
  }
})";
  const fs::path file = tmp / ".velto-sync/journal.json";
  EXPECT_EQ(read_text(file), want);
  EXPECT_EQ(load_journal(tmp.path()), journal);
  // Replaced through a temporary file that does not stay behind; readable, owner-writable.
  EXPECT_EQ(names_in(tmp / ".velto-sync"), std::vector<std::string>{"journal.json"});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Journal, SavingReplacesTheWholeFile) {
  TempDir tmp;
  ASSERT_OK(save_journal(tmp.path(), {{"old", {NodeType::Dir, "", 0, 0}}}));
  // Shares no key with the first save, so a save that merged into the old file would leave "old"
  // behind and fail the comparison.
  const Journal fresh = {{"new", {NodeType::File, "t", 1, 2}}};
  ASSERT_OK(save_journal(tmp.path(), fresh));
  EXPECT_EQ(load_journal(tmp.path()), fresh);
}

TEST(Journal, LoadsWholeOrNotAtAll) {
  struct Case {
    std::string_view name, text;
    std::size_t want_size;
  };
  // One bad entry costs the whole journal: "entry without type" holds a good "a" and still wants
  // 0, not 1. The NUL row needs its sv suffix, since without it the view would end at the NUL and
  // the text would load as one entry.
  const Case cases[] = {
      {"valid", R"({"a": {"type": "dir"}, "b": {"type": "file", "etag": "x"}})", 2},
      {"trailing blank lines", "{\"a\": {\"type\": \"dir\"}}\n\n  \r\n\t", 1},
      {"unknown keys ignored", R"({"a": {"type": "dir", "mode": [1, {}]}})", 1},
      {"empty object", "{}", 0},
      {"array", R"([{"type": "dir"}])", 0},
      {"null", "null", 0},
      {"empty file", "", 0},
      {"entry without type", R"({"a": {"type": "dir"}, "b": {"size": 1}})", 0},
      {"trailing text", R"({"a": {"type": "dir"}} x)", 0},
      {"second document", R"({"a": {"type": "dir"}} {})", 0},
      {"cut short", R"({"a": {"type": "dir"})", 0},
      {"NUL then text", "{\"a\": {\"type\": \"dir\"}}\0junk"sv, 0},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\": {\"type\": \"dir\"}}", 0},
      {"type twice", R"({"a": {"type": "dir", "type": "dir"}})", 0},
      {"size twice", R"({"a": {"type": "file", "size": 1, "size": 1}})", 0},
      {"capitalised type", R"({"a": {"type": "File"}})", 0},
      {"folder type word", R"({"a": {"type": "folder"}})", 0},
      {"null etag", R"({"a": {"type": "file", "etag": null}})", 0},
      {"fractional size", R"({"a": {"type": "file", "size": 1.5}})", 0},
      {"size beyond int64", R"({"a": {"type": "file", "size": 9223372036854775808}})", 0},
      {"entry is a string", R"({"a": "dir"})", 0},
      {"entry is null", R"({"a": null})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so that no row can load what an earlier one wrote.
    TempDir tmp;
    write_text(tmp / ".velto-sync/journal.json", c.text);
    EXPECT_EQ(load_journal(tmp.path()).size(), c.want_size);
  }
}

TEST(Journal, ARepeatedPathTakesTheLaterEntry) {
  TempDir tmp;
  write_text(tmp / ".velto-sync/journal.json",
             R"({"a": {"type": "dir"}, "a": {"type": "file", "etag": "t", "size": 4}})");
  // The later entry replaces the earlier one whole, and its missing localMtime becomes 0. This
  // differs from a key repeated inside one entry, which makes the whole journal load empty.
  EXPECT_EQ(load_journal(tmp.path()), (Journal{{"a", {NodeType::File, "t", 4, 0}}}));
}

TEST(Journal, SavingFailsWithTheSystemMessageWhenTheFolderCannotBeMade) {
  TempDir tmp;
  // A regular file stands where the local folder should be, so the state folder cannot be made
  // below it and the system answers ENOTDIR. Only that part of the message is looked for.
  write_text(tmp / "file", "x");
  const auto result = save_journal(tmp / "file", {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("Not a directory"), std::string::npos)
      << result.error().message;
}

TEST(Pairing, IsWrittenInFieldOrderAndReadBack) {
  TempDir tmp;
  // A pairing that was never saved is a normal state, told apart from a saved one by nullopt.
  EXPECT_EQ(load_pairing(tmp.path()), std::nullopt);
  const Pairing pairing{"https://dav.example/", "u@example.org", "Team/Docs"};
  ASSERT_OK(save_pairing(tmp.path(), pairing));
  EXPECT_EQ(read_text(tmp / ".velto-sync/pairing.json"), R"({
  "serverUrl": "https://dav.example/",
  "email": "u@example.org",
  "remoteBase": "Team/Docs"
})");
  EXPECT_EQ(load_pairing(tmp.path()), pairing);
}

TEST(Pairing, NeedsAllThreeKeysEachOnce) {
  struct Case {
    std::string_view name, text;
    bool loads;
  };
  // An empty remoteBase is a valid value, but the key must be there: the first row loads and the
  // one without it does not. Unknown keys do no harm, whereas a wrong type or a repeated known key
  // refuses the file.
  const Case cases[] = {
      {"complete", R"({"serverUrl": "s", "email": "e", "remoteBase": ""})", true},
      {"other keys ignored", R"({"x": 1, "serverUrl": "s", "email": "e", "remoteBase": ""})", true},
      {"no remoteBase", R"({"serverUrl": "s", "email": "e"})", false},
      {"email twice", R"({"serverUrl": "s", "email": "e", "email": "e", "remoteBase": ""})", false},
      {"null email", R"({"serverUrl": "s", "email": null, "remoteBase": ""})", false},
      {"number url", R"({"serverUrl": 1, "email": "e", "remoteBase": ""})", false},
      {"array", R"([])", false},
      {"trailing text", R"({"serverUrl": "s", "email": "e", "remoteBase": ""},)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_text(tmp / ".velto-sync/pairing.json", c.text);
    const auto pairing = load_pairing(tmp.path());
    EXPECT_EQ(pairing.has_value(), c.loads);
    // Guards the dereference, as the refused rows leave the optional empty.
    if (pairing) {
      EXPECT_EQ(*pairing, (Pairing{"s", "e", ""}));
    }
  }
}

}  // namespace
}  // namespace velto::test
