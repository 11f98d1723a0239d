/*
 * Checks how a list of changed paths is turned into the part of the local tree and of the journal
 * that has to be compared, and how a journal settled for that part is put back into the whole one.
 * The fixture tests start from a real folder tree and a journal of its scan, change the disk but
 * not the files' journal entries, then compare the sets of paths that come back. The last test
 * stands apart: it derives a server tree from a journal written by hand.
 */
#include "sync/engine/local_scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sync/local/scan.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using Paths = std::set<std::string>;

template <typename Map>
Paths keys(const Map& map) {
  Paths out;
  for (const auto& [path, entry] : map) out.emplace(path);
  return out;
}

// The tree below: a.txt, docs/ with docs/b.txt and docs/sub/ with docs/sub/c.txt, old/ with
// old/d.txt, e.txt; each journalled as it is, a file with a tag.
class LocalScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"a.txt", "docs/b.txt", "docs/sub/c.txt", "old/d.txt", "e.txt"}) {
      write_text(dir_ / file, file);
    }
    // The journal comes from a real scan, so ids, sizes and times match the disk until a test
    // changes something. Changes must therefore be made after this point.
    for (const auto& [path, entry] : list_local_tree(dir_.path())) {
      journal_.insert_or_assign(
          path, entry.is_dir
                    ? JournalEntry{NodeType::Dir, "", 0, 0, entry.id}
                    : JournalEntry{NodeType::File, "\"t\"", static_cast<std::int64_t>(entry.size),
                                   entry.mtime_ms, entry.id});
    }
  }
  // The disk is read during this call, so a test makes its changes first; a scope taken earlier
  // would not show them.
  LocalScope scope_of(std::vector<std::string> paths, std::vector<std::string> trees = {},
                      std::vector<std::string> excludes = {}) const {
    return local_scope(dir_.path(), excludes, paths, trees, journal_);
  }

  TempDir dir_;
  Journal journal_;
};

TEST_F(LocalScopeTest, AChangedFileBringsItsFolderOneLevelDeep) {
  write_text(dir_ / "docs/b.txt", "changed");
  const LocalScope scope = scope_of({"docs/b.txt"});
  EXPECT_EQ(Paths(scope.folders.begin(), scope.folders.end()), Paths{"docs"});
  EXPECT_TRUE(scope.subtrees.empty());
  // docs/sub is there as a folder, with its LocalId, but nothing below it.
  EXPECT_EQ(keys(scope.local.tree), (Paths{"docs/b.txt", "docs/sub"}));
  EXPECT_TRUE(scope.local.tree.at("docs/sub").id.known());
  EXPECT_EQ(keys(scope.journal), (Paths{"docs/b.txt", "docs/sub"}));
  // The file held its own path, 10 bytes, when it was journalled. Size 7, the length of "changed",
  // shows that the entry was read from disk and not copied from the journal.
  EXPECT_EQ(scope.local.tree.at("docs/b.txt").size, 7u);
}

TEST_F(LocalScopeTest, AChangeAtTheTopTakesTheTopEntriesAloneHoweverDeepTheTree) {
  write_text(dir_ / "new.txt", "new");
  const LocalScope scope = scope_of({"new.txt"});
  EXPECT_EQ(keys(scope.local.tree), (Paths{"a.txt", "docs", "e.txt", "new.txt", "old"}));
  // new.txt is missing here because it was never journalled. That difference between the two maps
  // is what marks it as new.
  EXPECT_EQ(keys(scope.journal), (Paths{"a.txt", "docs", "e.txt", "old"}));
}

TEST_F(LocalScopeTest, AFolderOnOneSideOnlyComesWithEverythingBelowIt) {
  struct Case {
    const char* what;
    void (*change)(const fs::path& dir);
    // The removed folder names no tree and is still expected as a subtree: the journal knows it as
    // a folder, and the disk no longer has it.
    std::vector<std::string> paths, trees;
    Paths subtrees, local, journal;
  };
  const Case cases[] = {
      {"a folder removed",
       [](const fs::path& d) { fs::remove_all(d / "old"); },
       {"old"},
       {},
       {"old"},
       {"a.txt", "docs", "e.txt"},
       {"a.txt", "docs", "e.txt", "old", "old/d.txt"}},
      {"a folder made with files",
       [](const fs::path& d) { write_text(d / "new/deep/f.txt", "f"); },
       {"new"},
       {"new"},
       {"new"},
       {"a.txt", "docs", "e.txt", "new", "new/deep", "new/deep/f.txt", "old"},
       {"a.txt", "docs", "e.txt", "old"}},
      {"a folder put where a file was",
       [](const fs::path& d) {
         // The file has to go first, since one name cannot be a file and a folder at once.
         fs::remove(d / "e.txt");
         write_text(d / "e.txt/g.txt", "g");
       },
       {"e.txt"},
       {"e.txt"},
       {"e.txt"},
       {"a.txt", "docs", "e.txt", "e.txt/g.txt", "old"},
       {"a.txt", "docs", "e.txt", "old"}},
      {"a folder renamed",
       [](const fs::path& d) { fs::rename(d / "docs", d / "papers"); },
       {"docs", "papers"},
       {"papers"},
       {"docs", "papers"},
       {"a.txt", "e.txt", "old", "papers", "papers/b.txt", "papers/sub", "papers/sub/c.txt"},
       {"a.txt", "docs", "docs/b.txt", "docs/sub", "docs/sub/c.txt", "e.txt", "old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    // Each case changes its own copy, so no case sees another's changes. The copies have new
    // inodes while the journal keeps the old ones, hence only paths are compared below.
    fs::copy(dir_.path(), fresh.path(), fs::copy_options::recursive);
    c.change(fresh.path());
    const LocalScope scope = local_scope(fresh.path(), {}, c.paths, c.trees, journal_);
    EXPECT_EQ(Paths(scope.subtrees.begin(), scope.subtrees.end()), c.subtrees);
    EXPECT_EQ(keys(scope.local.tree), c.local);
    EXPECT_EQ(keys(scope.journal), c.journal);
  }
}

TEST_F(LocalScopeTest, LeavesOutExcludedPathsAndNamesNoPassCarries) {
  write_text(dir_ / "docs/x.tmp", "tmp");
  write_text(dir_ / "docs/bad\x01.txt", "bad");
  // This entry has no file on disk. If the exclude applied to the scan alone, it would stay in the
  // journal's half and look like a file deleted here.
  journal_.insert_or_assign("docs/y.tmp", JournalEntry{NodeType::File, "\"t\"", 1, 1});
  const LocalScope scope = scope_of({"docs/x.tmp", "docs/bad\x01.txt"}, {}, {"*.tmp"});
  EXPECT_EQ(keys(scope.local.tree), (Paths{"docs/b.txt", "docs/sub"}));
  EXPECT_EQ(keys(scope.journal), (Paths{"docs/b.txt", "docs/sub"}));
}

TEST_F(LocalScopeTest, CoversTheEntriesOfItsFoldersAndAllBelowItsSubtrees) {
  fs::remove_all(dir_ / "old");
  // The parents of the two paths give the folders docs and the top; old, gone from disk, is a
  // subtree. So "olden" is covered as a top entry, but "olden/z" is not: "old" has to match as a
  // whole name, not as a prefix.
  const LocalScope scope = scope_of({"docs/b.txt", "old"});
  struct Case {
    const char* path;
    bool covered;
  };
  const Case cases[] = {
      {"docs/b.txt", true}, {"docs/sub", true},  {"docs/sub/c.txt", false}, {"docs", true},
      {"old", true},        {"old/d.txt", true}, {"old/x/y", true},         {"a.txt", true},
      {"olden", true},      {"olden/z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(scope.covers(c.path), c.covered);
  }
}

TEST_F(LocalScopeTest, AJournalIsChangedAtTheScopeOnly) {
  fs::remove_all(dir_ / "old");
  const LocalScope scope = scope_of({"old"});
  Journal settled;
  settled.insert_or_assign("a.txt", JournalEntry{NodeType::File, "\"new\"", 5, 5});
  settled.insert_or_assign("n.txt", JournalEntry{NodeType::File, "\"n\"", 1, 1});
  // Out of the scope: never taken.
  settled.insert_or_assign("docs/sub/c.txt", JournalEntry{NodeType::File, "\"no\"", 9, 9});
  // Inside the scope the settled journal replaces the old one entirely: docs, e.txt, old and
  // old/d.txt are absent from it and so vanish. Outside the scope the old entries stay, which is
  // why docs/b.txt remains without docs.
  const Journal whole = with_scope(journal_, scope, settled);
  EXPECT_EQ(keys(whole), (Paths{"a.txt", "docs/b.txt", "docs/sub", "docs/sub/c.txt", "n.txt"}));
  EXPECT_EQ(whole.at("a.txt").etag.str(), "\"new\"");
  EXPECT_EQ(whole.at("docs/sub/c.txt"), journal_.at("docs/sub/c.txt"));
}

TEST(AgreedServer, HoldsWhatTheJournalAgreedOn) {
  Journal journal;
  journal.insert_or_assign("d", JournalEntry{NodeType::Dir, "", 0, 0});
  journal.insert_or_assign("d/f", JournalEntry{NodeType::File, "\"abc\"", 12, 34});
  const RemoteTree server = agreed_server(journal);
  // Stops the test here on a wrong count, before the lookups below rely on both entries.
  ASSERT_EQ(server.size(), 2u);
  EXPECT_TRUE(server.at("d").is_dir);
  EXPECT_EQ(server.at("d/f").etag.str(), "\"abc\"");
  EXPECT_EQ(server.at("d/f").size, 12);
  EXPECT_FALSE(server.at("d/f").is_dir);
}

}  // namespace
}  // namespace velto::test
