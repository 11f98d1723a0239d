/*
 * Pins down which entries the journal may keep after a pass, by feeding hand-built server, local
 * and journal maps to rebuild_journal and settle_journal and comparing whole results. The map key
 * alone names a path, so one map holds many independent cases. Three tests use a named path per
 * situation; the last compares settle_journal with settled_by_rebuilding, a plain definition of
 * the same result, over all combinations of a small set of states.
 */
#include "sync/engine/settle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/engine/plan.h"
#include "tests/support/entries.h"

namespace velto::test {
namespace {

// A path needs both sides to get an entry. Where the kinds differ the result is lopsided: a server
// folder over a local file is journalled as a folder, while a server file over a local folder gets
// nothing. The tag comes from the server, size and time from the disk, and a time before 1970 (-5)
// is kept as it is.
TEST(RebuildJournal, JournalsWhatBothSidesHold) {
  const RemoteTree server = {
      {"both", remote_file("t1")},        {"dir", remote_dir()},
      {"dir-vs-file", remote_dir()},      {"file-vs-dir", remote_file("t2")},
      {"server-only", remote_file("t3")}, {"server-dir", remote_dir()},
  };
  const LocalTree local = {
      {"both", local_file(7, -5)},       {"dir", local_dir()},
      {"dir-vs-file", local_file(1, 1)}, {"file-vs-dir", local_dir()},
      {"local-only", local_file(1, 1)},
  };
  const Journal want = {
      {"both", journal_file("t1", 7, -5)},
      {"dir", journal_dir()},
      {"dir-vs-file", journal_dir()},
  };
  EXPECT_EQ(rebuild_journal(server, local), want);
}

TEST(SettleJournal, TrustsTheListingsOnlyWhereTheExpectedJournalAgrees) {
  const RemoteTree server = {
      {"synced", remote_file(R"("a")")},
      {"edited-locally", remote_file(R"("b")")},
      {"changed-on-server", remote_file(R"("new")")},
      {"appeared", remote_file(R"("c")")},
      {"turned-folder", remote_dir()},
      {"deleted-locally", remote_file(R"("d")")},
      {"dir", remote_dir()},
  };
  const LocalTree local = {
      {"synced", local_file(1, 10)},
      {"edited-locally", local_file(99, 99)},
      {"changed-on-server", local_file(3, 30)},
      {"appeared", local_file(4, 40)},
      {"turned-folder", local_file(5, 50)},
      {"dir", local_dir()},
  };
  const Journal expected = {
      {"synced", journal_file(R"(W/"a")", 1, 10)},  // the tag has turned strong since
      {"edited-locally", journal_file(R"("b")", 2, 20)},
      {"changed-on-server", journal_file(R"("old")", 3, 30)},
      {"turned-folder", journal_file(R"("e")", 5, 50)},
      {"deleted-locally", journal_file(R"("d")", 6, 60)},
      {"gone-from-both", journal_file(R"("f")", 7, 70)},
      {"dir", journal_dir()},
  };
  // An edited file keeps 2/20, not the 99/99 on disk, and a changed server file keeps "old", so
  // the next pass still sees both differences. The entry for the file missing here stays too, or
  // its deletion could not be told from a new server file.
  const Journal want = {
      {"synced", journal_file(R"("a")", 1, 10)},
      {"edited-locally", journal_file(R"("b")", 2, 20)},
      {"changed-on-server", journal_file(R"("old")", 3, 30)},
      {"deleted-locally", journal_file(R"("d")", 6, 60)},
      {"dir", journal_dir()},
  };
  EXPECT_EQ(settle_journal(expected, server, local), want);
}

TEST(SettleJournal, EachEntryTakesWhatItsLocalPathIsNow) {
  const LocalId old_id{1, 10}, file_id{1, 11}, folder_id{1, 12};
  const RemoteTree server = {
      {"file", remote_file("t")},
      {"folder", remote_dir()},
      {"gone-here", remote_file("u")},
      {"now-folder", remote_file("v")},
  };
  const LocalTree local = {
      {"file", LocalEntry{1, 10, false, file_id}},
      {"folder", LocalEntry{0, 0, true, folder_id}},
      {"now-folder", LocalEntry{0, 0, true, folder_id}},
  };
  // The entries start with the old id or none, so the ids checked below can come from the scan
  // alone.
  const Journal expected = {
      {"file", {NodeType::File, "t", 1, 10, old_id}},
      {"folder", {NodeType::Dir, "", 0, 0}},
      {"gone-here", {NodeType::File, "u", 1, 10, old_id}},
      {"now-folder", {NodeType::File, "v", 1, 10, old_id}},
  };
  const Journal settled = settle_journal(expected, server, local);
  EXPECT_EQ(settled.at("file").localId, file_id);
  EXPECT_EQ(settled.at("folder").localId, folder_id);
  // Gone here: the next pass looks for it by what it was.
  EXPECT_EQ(settled.at("gone-here").localId, old_id);
  // Of another kind now: the next pass decides about it.
  EXPECT_FALSE(settled.contains("now-folder"));
}

// The journal to save as the listings and the expected journal define it: built from the
// rebuilt journal of both listings, then the expected entries of paths on one side only.
Journal settled_by_rebuilding(const Journal& expected, const RemoteTree& server,
                              const LocalTree& local) {
  const Journal rebuilt = rebuild_journal(server, local);
  Journal out;
  for (const auto& [path, fresh] : rebuilt) {
    const auto want = expected.find(path);
    // A path nobody expected, or one whose kind has changed, gets no entry and is left for the
    // next pass to decide.
    if (want == expected.end() || want->second.type != fresh.type) continue;
    JournalEntry entry = want->second;
    // A mere change of weak mark takes over the fresh tag, while a really different tag leaves the
    // old one in place, which keeps the server's change visible.
    if (same_etag(entry.etag, fresh.etag)) entry.etag = fresh.etag;
    out.emplace(path, std::move(entry));
  }
  for (const auto& [path, entry] : expected) {
    // The inequality means "on exactly one side". A server file over a local folder is on both
    // sides and not in the rebuilt journal, so it stays out, as does a path gone from both.
    if (!rebuilt.contains(path) && server.contains(path) != local.contains(path)) {
      out.emplace(path, entry);
    }
  }
  return out;
}

TEST(SettleJournal, KeepsWhatTheRebuiltJournalAndTheExpectedOneDefineForEveryCombination) {
  // One path for each combination of what the server lists, what the scan saw and what the
  // journal expects.
  const std::vector<std::optional<RemoteEntry>> on_server = {
      std::nullopt, remote_dir(), remote_file(R"("a")"), remote_file(R"(W/"a")"),
      remote_file(R"("b")")};
  const std::vector<std::optional<LocalEntry>> on_disk = {std::nullopt, local_dir(),
                                                          local_file(3, 30)};
  const std::vector<std::optional<JournalEntry>> in_journal = {
      std::nullopt, journal_dir(), journal_file(R"("a")", 3, 30), journal_file(R"(W/"b")", 2, 20),
      JournalEntry{NodeType::Dir, R"("a")", 0, 0}};
  RemoteTree server;
  LocalTree local;
  Journal expected;
  for (std::size_t r = 0; r < on_server.size(); ++r) {
    for (std::size_t l = 0; l < on_disk.size(); ++l) {
      for (std::size_t j = 0; j < in_journal.size(); ++j) {
        // One digit per index keeps the 5 x 3 x 5 = 75 paths distinct: r=2, l=1, j=3 gives "213".
        // An index list of more than ten values would break that.
        const std::string path = std::to_string(r) + std::to_string(l) + std::to_string(j);
        if (on_server[r]) server.emplace(path, *on_server[r]);
        if (on_disk[l]) local.emplace(path, *on_disk[l]);
        if (in_journal[j]) expected.emplace(path, *in_journal[j]);
      }
    }
  }
  const Journal want = settled_by_rebuilding(expected, server, local);
  // Neither empty nor everything: the combinations both keep and drop entries.
  EXPECT_GT(want.size(), 10u);
  // The journal expects 60 entries, four for each of 15 server and disk pairs. The definition
  // keeps 34: 24 for paths on one side only and 10 for paths on both.
  EXPECT_LT(want.size(), expected.size());
  EXPECT_EQ(settle_journal(expected, server, local), want);
}

}  // namespace
}  // namespace velto::test
