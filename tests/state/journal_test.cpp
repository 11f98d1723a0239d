/*
 * Checks the two files that record what was last synchronised: the journal, with one entry per
 * path, and the pairing, which names the server, account and remote folder. Journal output is
 * compared with a document built in memory by nlohmann::json, and journal input with a plain read
 * through such a document, so the quick paths for large files must agree with the simple ones.
 * Loading gives a value together with a state, and a damaged file yields an empty value, never
 * part of one.
 */
#include "sync/state/journal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/core/json.h"
#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Sorted because a directory is listed in no fixed order. The error code keeps a missing folder
// from throwing, so it gives an empty list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The journal as one document, built whole and written by the house writer: the bytes the
// file must hold.
std::string as_document(const Journal& journal) {
  // The ordered form keeps members as they are added, so the document takes over the order of the
  // journal.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // Appended to the ordered map's vector: a key lookup per entry would make 100,000 slow.
  auto& members = static_cast<std::vector<std::pair<const std::string, nlohmann::ordered_json>>&>(
      doc.get_ref<nlohmann::ordered_json::object_t&>());
  // Appending skips the check for repeated keys, which is sound because the paths of a journal are
  // already unique.
  for (const auto& [path, entry] : journal) members.emplace_back(path, entry);
  return dump_json(doc);
}

// The journal a text holds, read through the whole document and the entry reader: whole or
// nothing, a repeated path taking the later entry.
Journal read_as_document(std::string_view text) {
  const Result<nlohmann::ordered_json> doc = parse_json_strict(text);
  // Text that does not parse and a top level that is no object both give an empty journal, the
  // same value a damaged file loads as.
  if (!doc || !doc->is_object()) return {};
  Journal journal;
  for (const auto& [path, item] : doc->items()) {
    Result<JournalEntry> entry = journal_entry_from_json(item);
    // Drops the entries gathered so far as well, which is what makes the read whole or nothing.
    if (!entry) return {};
    journal.insert_or_assign(path, std::move(*entry));
  }
  return journal;
}

// 100,000 entries in 10,000 folders, one folder name in twenty not ASCII.
Journal large_journal() {
  // Each folder adds one entry for itself and nine for its files, so 10,000 folders make 100,000
  // entries.
  Journal journal;
  for (int folder = 0; folder < 10000; ++folder) {
    const std::string dir =
        "folder " + std::to_string(folder) + (folder % 20 ? "" : " \xC3\xA9t\xC3\xA9");
    journal.emplace(dir, JournalEntry{NodeType::Dir, "", 0, 0});
    for (int file = 0; file < 9; ++file) {
      // A number unique to the file, from which size, tag and time are derived. Folder 12, file 3
      // gives 123, so the size is 123, the tag starts with 974037 and the time ends in 123.
      const std::int64_t n = folder * 10 + file;
      journal.emplace(dir + "/file " + std::to_string(file) + ".txt",
                      JournalEntry{NodeType::File, "\"" + std::to_string(n * 7919) + "-5f3a\"", n,
                                   1700000000000 + n});
    }
  }
  return journal;
}

// --- Journal and pairing ------------------------------------------------------------------

TEST(StateDir, IsTheHiddenFolderInsideTheLocalFolder) {
  EXPECT_EQ(state_dir("/home/u/Drive"), fs::path("/home/u/Drive/.velto-sync"));
}

// Loading must leave the disk alone, so the folder may not appear until the first save, which
// creates the whole chain of parents.
TEST(Journal, MissingFileLoadsEmptyAndSavingCreatesTheFolder) {
  TempDir tmp;
  const fs::path local = tmp / "not/yet/there";
  const Loaded<Journal> missing = load_journal(local);
  EXPECT_EQ(missing.state, Stored::Missing);
  EXPECT_TRUE(missing.value.empty());
  EXPECT_FALSE(fs::exists(local));
  ASSERT_OK(save_journal(local, {}));
  EXPECT_EQ(read_text(local / ".velto-sync/journal.json"), "{}");
  EXPECT_EQ(names_in(local / ".velto-sync"), std::vector<std::string>{"journal.json"});
}

// Entries are sorted by the bytes of the path, so "B" comes before "a", and "a" before "a/b". An
// empty tag is left out, while a size or time of 0 is written.
TEST(Journal, IsWrittenInTheHouseLayoutInByteOrder) {
  TempDir tmp;
  // Listed out of order on purpose. The last path mixes a quote, a backslash, two control
  // characters and a two-byte letter, and its numbers are the two ends of the signed 64-bit range.
  const Journal journal = {
      {"a/b", {NodeType::File, "", 0, 0}},
      {"B", {NodeType::File, R"("e")", 3, -5}},
      {"a", {NodeType::Dir, "", 0, 0}},
      {"x\"y\\z\x01\t\xC3\xA9", {NodeType::File, "", INT64_MAX, INT64_MIN}},
  };
  ASSERT_OK(save_journal(tmp.path(), journal));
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
  EXPECT_EQ(load_journal(tmp.path()).value, journal);
  // Replaced through a temporary file that does not stay behind; readable, owner-writable.
  EXPECT_EQ(names_in(tmp / ".velto-sync"), std::vector<std::string>{"journal.json"});
  struct stat st {};
  // Checked first, because the mode below means nothing when the file could not be examined.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Both the bytes written and, where the text allows it, the journal read back are checked for each
// case.
TEST(Journal, IsWrittenByteForByteAsTheWholeDocumentWouldBe) {
  // Collects bytes 1 to 31 and 127. NUL is left to a case of its own, where the strings are built
  // with explicit lengths because a plain literal would end at the NUL.
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls += c;
  controls += '\x7f';
  struct Case {
    const char* name;
    Journal journal;
    bool reads_back;  // false where ill-formed UTF-8 is written as replacement characters
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"one folder", {{"a", {NodeType::Dir, "", 0, 0}}}, true},
      {"files and folders",
       {{"a", {NodeType::Dir, "", 0, 0}},
        {"a/b.txt", {NodeType::File, R"("5-61a2b3c4")", 5, 1700000000123}},
        {"c", {NodeType::File, "", 0, -1}}},
       true},
      {"quotes, backslashes and slashes",
       {{R"(say "hi"\there/x)", {NodeType::File, R"(W/"a\"b\\c/")", 1, 2}}},
       true},
      {"control characters",
       {{"p" + controls, {NodeType::File, controls, 3, 4}},
        {std::string("nul\0in path", 11), {NodeType::File, std::string("t\0t", 3), 5, 6}}},
       true},
      {"not ASCII",
       {{"caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.txt",
         {NodeType::File, "\xE2\x82\xAC", 7, 8}},
        {"e\xCC\x81", {NodeType::Dir, "", 0, 0}}},
       true},
      {"ill-formed UTF-8",
       {{"bad \xFF", {NodeType::File, "\xC3", 1, 1}},
        {"overlong \xC0\xAF", {NodeType::File, "surrogate \xED\xA0\x80", 2, 2}},
        {"beyond \xF4\x90\x80\x80", {NodeType::File, "cut \xE2\x82", 3, 3}}},
       false},
      {"integer extremes",
       {{"max", {NodeType::File, "", INT64_MAX, INT64_MAX}},
        {"min", {NodeType::File, "", INT64_MIN, INT64_MIN}}},
       true},
      {"large", large_journal(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_OK(save_journal(tmp.path(), c.journal));
    // The expected text comes from the general JSON writer, so a difference in escaping, spacing
    // or order shows up without spelling the text out here.
    EXPECT_EQ(read_text(tmp / ".velto-sync/journal.json"), as_document(c.journal));
    if (c.reads_back) {
      EXPECT_EQ(load_journal(tmp.path()).value, c.journal);
    }
  }
}

// No expected result is written down per case: whatever the simple reader makes of a text,
// load_journal must make the same, and for rejected input that is an empty journal on both sides.
TEST(Journal, ReadsWhatTheWholeDocumentReaderReads) {
  // Nested 100,000 levels deep, because a reader that calls itself once per level could run out of
  // stack on it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_objects;
  // Each level uses the known key "type", so a reader that loses track of depth would take an
  // inner one for the type of the entry.
  for (int i = 0; i < 100000; ++i) deep_objects += R"({"type": )";
  deep_objects += "1" + std::string(100000, '}');
  struct Case {
    std::string_view name;
    std::string text;
  };
  // The cases concentrate on places where a streaming reader could drift from a document: unknown
  // values that must be skipped whole, keys in unusual order, repeated keys and paths, numbers at
  // or past the 64-bit limits, and errors that come after good entries have been read.
  const Case cases[] = {
      {"unknown key holding deep arrays", R"({"a": {"type": "dir", "x": )" + deep + "}}"},
      {"unknown key holding deep objects", R"({"a": {"type": "dir", "x": )" + deep_objects + "}}"},
      {"deep arrays never closed", R"({"a": {"type": "dir", "x": )" + std::string(100000, '[')},
      {"deep arrays as an entry", R"({"a": )" + deep + "}"},
      {"known keys inside an unknown one",
       R"({"a": {"x": {"type": 5, "size": "s"}, "type": "dir"}})"},
      {"type after the others",
       R"({"a": {"size": 3, "etag": "e", "localMtime": -4, "type": "file"}})"},
      {"etag twice", R"({"a": {"type": "file", "etag": "x", "etag": "x"}})"},
      {"localMtime twice", R"({"a": {"type": "file", "localMtime": 1, "localMtime": 1}})"},
      {"type as an object", R"({"a": {"type": {"x": "dir"}}})"},
      {"type as an array", R"({"a": {"type": ["dir"]}})"},
      {"etag as an array", R"({"a": {"type": "file", "etag": []}})"},
      {"size as a text", R"({"a": {"type": "file", "size": "1"}})"},
      {"size as a boolean", R"({"a": {"type": "file", "size": true}})"},
      {"size with an exponent", R"({"a": {"type": "file", "size": 1e2}})"},
      {"smallest integers",
       R"({"a": {"type": "file", "size": -9223372036854775808, "localMtime": -9223372036854775808}})"},
      {"time below int64", R"({"a": {"type": "file", "localMtime": -9223372036854775809}})"},
      {"time far beyond", R"({"a": {"type": "file", "localMtime": 184467440737095516160}})"},
      {"entry is an array", R"({"a": [], "b": {"type": "dir"}})"},
      {"entry is a number", R"({"a": 1})"},
      {"a repeated path", R"({"a": {"type": "dir"}, "b": {"type": "dir"}, "a": {"type": "file"}})"},
      {"paths out of order",
       R"({"b": {"type": "dir"}, "a": {"type": "dir"}, "c": {"type": "dir"}})"},
      {"a bad entry after good ones",
       R"({"a": {"type": "dir"}, "b": {"type": "dir", "size": 1.0}})"},
      {"text at the top", R"("a")"},
      {"number at the top", "1"},
      {"one closing brace too many", R"({"a": {"type": "dir"}}})"},
      {"escapes in paths and tags", R"({"\u00e9\"\n": {"type": "file", "etag": "\ud83d\ude00"}})"},
      {"not UTF-8", "{\"\xFF\": {\"type\": \"dir\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_text(tmp / ".velto-sync/journal.json", c.text);
    // The state is not compared here, only the entries.
    EXPECT_EQ(load_journal(tmp.path()).value, read_as_document(c.text));
  }
}

TEST(Journal, SavingReplacesTheWholeFile) {
  TempDir tmp;
  ASSERT_OK(save_journal(tmp.path(), {{"old", {NodeType::Dir, "", 0, 0}}}));
  const Journal fresh = {{"new", {NodeType::File, "t", 1, 2}}};
  ASSERT_OK(save_journal(tmp.path(), fresh));
  // A save that merged with the old file would leave "old" in the result.
  EXPECT_EQ(load_journal(tmp.path()).value, fresh);
}

// Half a journal would be worse than none, since paths missing from it would look as if they had
// never been synchronised.
TEST(Journal, LoadsWholeOrNotAtAll) {
  struct Case {
    std::string_view name, text;
    std::size_t want_size;
    Stored want_state;
  };
  // Size and state are checked together, because an empty result can mean an empty object or a
  // damaged file. The NUL case needs the sv suffix: without it the literal would end at the NUL
  // and be a valid journal. 9223372036854775808 is one more than a signed 64-bit number can hold,
  // and an identity must be a string with a colon between its two numbers.
  const Case cases[] = {
      {"valid", R"({"a": {"type": "dir"}, "b": {"type": "file", "etag": "x"}})", 2, Stored::Held},
      {"trailing blank lines", "{\"a\": {\"type\": \"dir\"}}\n\n  \r\n\t", 1, Stored::Held},
      {"unknown keys ignored", R"({"a": {"type": "dir", "mode": [1, {}]}})", 1, Stored::Held},
      {"empty object", "{}", 0, Stored::Empty},
      {"array", R"([{"type": "dir"}])", 0, Stored::Damaged},
      {"null", "null", 0, Stored::Damaged},
      {"empty file", "", 0, Stored::Damaged},
      {"entry without type", R"({"a": {"type": "dir"}, "b": {"size": 1}})", 0, Stored::Damaged},
      {"trailing text", R"({"a": {"type": "dir"}} x)", 0, Stored::Damaged},
      {"second document", R"({"a": {"type": "dir"}} {})", 0, Stored::Damaged},
      {"cut short", R"({"a": {"type": "dir"})", 0, Stored::Damaged},
      {"NUL then text", "{\"a\": {\"type\": \"dir\"}}\0junk"sv, 0, Stored::Damaged},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\": {\"type\": \"dir\"}}", 0, Stored::Damaged},
      {"type twice", R"({"a": {"type": "dir", "type": "dir"}})", 0, Stored::Damaged},
      {"size twice", R"({"a": {"type": "file", "size": 1, "size": 1}})", 0, Stored::Damaged},
      {"capitalised type", R"({"a": {"type": "File"}})", 0, Stored::Damaged},
      {"folder type word", R"({"a": {"type": "folder"}})", 0, Stored::Damaged},
      {"null etag", R"({"a": {"type": "file", "etag": null}})", 0, Stored::Damaged},
      {"fractional size", R"({"a": {"type": "file", "size": 1.5}})", 0, Stored::Damaged},
      {"size beyond int64", R"({"a": {"type": "file", "size": 9223372036854775808}})", 0,
       Stored::Damaged},
      {"entry is a string", R"({"a": "dir"})", 0, Stored::Damaged},
      {"entry is null", R"({"a": null})", 0, Stored::Damaged},
      {"local identity", R"({"a": {"type": "dir", "localId": "3:4"}})", 1, Stored::Held},
      {"local identity of another form", R"({"a": {"type": "dir", "localId": "3-4"}})", 0,
       Stored::Damaged},
      {"local identity as a number", R"({"a": {"type": "dir", "localId": 34}})", 0,
       Stored::Damaged},
      {"local identity twice", R"({"a": {"type": "dir", "localId": "3:4", "localId": "3:4"}})", 0,
       Stored::Damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_text(tmp / ".velto-sync/journal.json", c.text);
    const Loaded<Journal> loaded = load_journal(tmp.path());
    EXPECT_EQ(loaded.value.size(), c.want_size);
    EXPECT_EQ(loaded.state, c.want_state);
  }
  // A journal that cannot be read at all is damaged too; only one that is not there is missing.
  TempDir tmp;
  EXPECT_EQ(load_journal(tmp.path()).state, Stored::Missing);
  // Puts a folder where the journal file belongs, so the path exists but cannot be read as a file.
  fs::create_directories(tmp / ".velto-sync/journal.json");
  EXPECT_EQ(load_journal(tmp.path()).state, Stored::Damaged);
}

TEST(Journal, KeepsWhereEachLocalPathWasAndStaysReadableWithoutIt) {
  TempDir tmp;
  // The last two numbers of an entry are its local identity, so {2049, 12} is written as
  // "2049:12". The third entry has none, and its key is left out of the text instead of being
  // written as zeros.
  const Journal journal = {
      {"a", {NodeType::Dir, "", 0, 0, {2049, 12}}},
      {"a/b", {NodeType::File, R"("e")", 3, 4, {2049, 13}}},
      {"c", {NodeType::File, R"("f")", 5, 6}},
  };
  ASSERT_OK(save_journal(tmp.path(), journal));
  // The identity is one more key after the others, which a build that knows nothing of it
  // passes over.
  EXPECT_EQ(read_text(tmp / ".velto-sync/journal.json"), R"({
  "a": {
    "type": "dir",
    "size": 0,
    "localMtime": 0,
    "localId": "2049:12"
  },
  "a/b": {
    "type": "file",
    "etag": "\"e\"",
    "size": 3,
    "localMtime": 4,
    "localId": "2049:13"
  },
  "c": {
    "type": "file",
    "etag": "\"f\"",
    "size": 5,
    "localMtime": 6
  }
})");
  // The entry without an identity must come back without one, so a missing key is not an error.
  EXPECT_EQ(load_journal(tmp.path()).value, journal);
}

TEST(Journal, ARepeatedPathTakesTheLaterEntry) {
  TempDir tmp;
  write_text(tmp / ".velto-sync/journal.json",
             R"({"a": {"type": "dir"}, "a": {"type": "file", "etag": "t", "size": 4}})");
  // The later entry replaces the first outright: the type is now file, and the time, absent from
  // the text, is 0.
  EXPECT_EQ(load_journal(tmp.path()).value, (Journal{{"a", {NodeType::File, "t", 4, 0}}}));
}

TEST(Journal, SavingFailsWithTheSystemMessageWhenTheFolderCannotBeMade) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  // The local folder given is a regular file, so even an empty journal cannot be stored beneath
  // it.
  const auto result = save_journal(tmp / "file", {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("Not a directory"), std::string::npos)
      << result.error().message;
}

// Starts from a folder without a pairing, which reads as Missing, so a first run can be told from
// a file that has gone bad.
TEST(Pairing, IsWrittenInFieldOrderAndReadBack) {
  TempDir tmp;
  EXPECT_EQ(load_pairing(tmp.path()).state, Stored::Missing);
  const Pairing pairing{"https://dav.example/", "u@example.org", "Team/Docs"};
  ASSERT_OK(save_pairing(tmp.path(), pairing));
  EXPECT_EQ(read_text(tmp / ".velto-sync/pairing.json"), R"({
  "serverUrl": "https://dav.example/",
  "email": "u@example.org",
  "remoteBase": "Team/Docs"
})");
  const Loaded<Pairing> loaded = load_pairing(tmp.path());
  EXPECT_EQ(loaded.state, Stored::Held);
  EXPECT_EQ(loaded.value, pairing);
}

// The pairing tells which remote a journal belongs to, so a file that leaves any of it in doubt is
// not used.
TEST(Pairing, NeedsAllThreeKeysEachOnce) {
  struct Case {
    std::string_view name, text;
    bool loads;
  };
  // An empty remoteBase is a valid value, while leaving the key out is not, so the loader cannot
  // treat the two as the same. Unknown keys are passed over as they are in the journal.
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
    const Loaded<Pairing> pairing = load_pairing(tmp.path());
    EXPECT_EQ(pairing.state, c.loads ? Stored::Held : Stored::Damaged);
    // A damaged file gives a default Pairing, so fields read before the fault do not leak into the
    // result.
    EXPECT_EQ(pairing.value, (c.loads ? Pairing{"s", "e", ""} : Pairing{}));
  }
}

}  // namespace
}  // namespace velto::test
