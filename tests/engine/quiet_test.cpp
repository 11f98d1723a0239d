/*
 * Checks how reads_as_agreed decides whether a local folder still matches its saved journal at the
 * paths and trees it is given. Each case starts from a fresh folder whose journal was taken from
 * its own listing, makes one change and asks about the places that change touched. True means that
 * no pass is needed.
 */
#include "sync/engine/quiet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/local/scan.h"
#include "sync/state/journal.h"
#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// A local folder as a pass leaves it, with its journal: a.txt, the folder d with d/b.txt, and
// nothing else.
void as_a_pass_left_it(const fs::path& dir) {
  write_text(dir / "a.txt", "a");
  write_text(dir / "d" / "b.txt", "bb");
  Journal journal;
  // Sizes and times come from the listing, not from constants, because the files get their times
  // when they are written.
  for (const auto& [path, entry] : list_local_tree(dir)) {
    journal.emplace(
        path, entry.is_dir ? JournalEntry{NodeType::Dir, "", 0, 0}
                           : JournalEntry{NodeType::File, "t",
                                          static_cast<std::int64_t>(entry.size), entry.mtime_ms});
  }
  ASSERT_OK(save_journal(dir, journal));
}

TEST(Quiet, OnlyPathsThatReadOtherwiseThanTheJournalCallForAPass) {
  struct Case {
    const char* what;
    void (*change)(const fs::path& dir);
    std::vector<std::string> paths, trees;
    bool agreed;
  };
  const Case cases[] = {
      {"the pass's own writes", [](const fs::path&) {}, {"a.txt", "d", "d/b.txt"}, {"d"}, true},
      {"a path that came and went", [](const fs::path&) {}, {"tmp.txt"}, {}, true},
      {"an edit",
       [](const fs::path& d) { write_text(d / "a.txt", "edited"); },
       {"a.txt"},
       {},
       false},
      {"a new time",
       [](const fs::path& d) {
         // Content and size stay the same, so only the journalled time gives this away.
         fs::last_write_time(d / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(2));
       },
       {"a.txt"},
       {},
       false},
      {"a deletion", [](const fs::path& d) { fs::remove(d / "a.txt"); }, {"a.txt"}, {}, false},
      {"a new file", [](const fs::path& d) { write_text(d / "c.txt", "c"); }, {"c.txt"}, {}, false},
      {"a file where a folder was",
       [](const fs::path& d) {
         fs::remove_all(d / "d");
         write_text(d / "d", "now a file");
       },
       {"d"},
       {},
       false},
      {"a new file in a folder that appeared",
       [](const fs::path& d) { write_text(d / "d" / "new.txt", "n"); },
       {"d"},
       {"d"},
       false},
      {"an excluded file in a folder that appeared",
       [](const fs::path& d) { write_text(d / "d" / "x.tmp", "n"); },
       {"d"},
       {"d"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder per case keeps one change from showing in the next.
    TempDir copy;
    as_a_pass_left_it(copy.path());
    c.change(copy.path());
    // The folder d itself still reads as journalled after d/new.txt is added; the difference lies
    // below it, which is why d is also given as a tree.
    EXPECT_EQ(reads_as_agreed(copy.path(), {"*.tmp"}, c.paths, c.trees), c.agreed);
  }
}

TEST(Quiet, AJournalThatCannotBeReadAgreesOnNothing) {
  TempDir dir_;
  as_a_pass_left_it(dir_.path());
  // a.txt is untouched, so only the unreadable journal can make the answer false.
  write_text(dir_ / ".velto-sync" / "journal.json", "damaged");
  EXPECT_FALSE(reads_as_agreed(dir_.path(), {}, {"a.txt"}, {}));
}

}  // namespace
}  // namespace velto::test
