/*
 * Plans are built here from three maps held in memory: what the server lists, what the local
 * folder lists, and the journal of what both sides last agreed on. Most tests hand these to
 * reconcile and compare the operations it returns, either whole or as the texts op_texts makes of
 * them. The others check what surrounds a plan: labels, tag comparison, the count of deletions and
 * the summary counters. An operation refers to paths and entries inside the maps, so the maps have
 * to outlive the plan.
 */
#include "sync/engine/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/entries.h"

namespace velto::test {
namespace {

// Gives one "label path" text per operation in plan order, so comparing two lists checks the order
// along with the content. The entries in seen are left out; tests that care about them look at the
// operations themselves.
std::vector<std::string> op_texts(const std::vector<Op>& plan) {
  std::vector<std::string> out;
  for (const Op& op : plan) out.push_back(std::string(label(op.kind)) + " " + std::string(op.path));
  return out;
}

TEST(Label, NamesEveryKindByItsNumber) {
  // The position in this array is the number of the kind, so index 2 has to be the one labelled
  // "download". A kind inserted in the middle shifts those after it and fails here. One added at
  // the end is not visited until its label is added too, since the loop runs over this array.
  const std::string_view want[] = {"mkdirLocal", "mkdirRemote", "download",
                                   "upload",     "deleteLocal", "deleteRemote",
                                   "conflict",   "moveLocal",   "moveRemote"};
  for (std::uint8_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(label(static_cast<OpKind>(i)), want[i]);
  }
}

TEST(SameEtag, IgnoresTheWeakMarkAndTheQuotes) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // Tags are equal when the text left without the weak mark and the quotes is equal, case
  // included. W/"x" and "x" both come down to x. Two empty tags are equal, but an empty tag never
  // equals "x".
  const Case cases[] = {
      {"", "", true},
      {R"("x")", R"("x")", true},
      {R"(W/"x")", R"("x")", true},
      {R"("x")", R"(W/"x")", true},
      {R"(W/"x)", R"("x")", true},  // a listing cut the closing quote off
      {R"(W/"x)", R"(W/"x")", true},
      {R"("x")", R"("y")", false},
      {R"(W/"x")", R"(W/"y")", false},
      {R"("x")", "", false},
      {R"("x")", R"("X")", false},
      {R"(w/"x")", R"("x")", false},  // the weak mark is upper case
      {R"("ab")", R"("a")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(same_etag(c.a, c.b), c.want);
    // The order of the arguments must not matter, so each pair is tried swapped as well. That also
    // puts the cut-off tag on both sides.
    EXPECT_EQ(same_etag(c.b, c.a), c.want);
  }
}

TEST(Reconcile, EmptyInputsGiveAnEmptyPlan) { EXPECT_TRUE(reconcile({}, {}, {}).empty()); }

TEST(Reconcile, FollowsTheDecisionTableRowByRow) {
  // The journal entry for a file was taken with size 5, time 1000 and tag "e1".
  const JournalEntry j_file = journal_file(R"("e1")", 5, 1000);
  const LocalEntry same_local = local_file(5, 1000);
  // Size and tag stay the same here, so only the time can show the edit.
  const LocalEntry touched_local = local_file(5, 1001);  // one millisecond later
  const LocalEntry resized_local = local_file(6, 1000);
  const RemoteEntry same_remote = remote_file(R"("e1")");
  const RemoteEntry changed_remote = remote_file(R"("e2")");
  // An empty r, l or j means that the path is absent from that input; an empty want means that no
  // operation may be planned.
  struct Case {
    std::string_view name;
    std::optional<RemoteEntry> r;
    std::optional<LocalEntry> l;
    std::optional<JournalEntry> j;
    std::optional<OpKind> want;
  };
  // A side has changed when it differs from the journal: the server by its tag, the local file by
  // size or time. If one side is gone, an unchanged survivor is deleted and a changed one is
  // copied back. If both are files, the changed side wins, and two changes conflict. Times are
  // compared for equality, not for which is newer: 999 against a journalled 1000 is an upload just
  // as 1001 is.
  const Case cases[] = {
      {"absent everywhere but the journal", std::nullopt, std::nullopt, j_file, std::nullopt},
      {"local folder, journalled", std::nullopt, local_dir(), journal_dir(), OpKind::DeleteLocal},
      {"local folder, new", std::nullopt, local_dir(), std::nullopt, OpKind::MkdirRemote},
      {"local file unchanged, gone on server", std::nullopt, same_local, j_file,
       OpKind::DeleteLocal},
      {"local file touched, gone on server", std::nullopt, touched_local, j_file, OpKind::Upload},
      {"local file resized, gone on server", std::nullopt, resized_local, j_file, OpKind::Upload},
      {"local file, new", std::nullopt, same_local, std::nullopt, OpKind::Upload},
      {"server folder, journalled", remote_dir(), std::nullopt, journal_dir(),
       OpKind::DeleteRemote},
      {"server folder, new", remote_dir(), std::nullopt, std::nullopt, OpKind::MkdirLocal},
      {"server file unchanged, gone locally", same_remote, std::nullopt, j_file,
       OpKind::DeleteRemote},
      {"server file changed, gone locally", changed_remote, std::nullopt, j_file, OpKind::Download},
      {"server file, new", same_remote, std::nullopt, std::nullopt, OpKind::Download},
      {"two folders", remote_dir(), local_dir(), std::nullopt, std::nullopt},
      {"two folders, journalled", remote_dir(), local_dir(), journal_dir(), std::nullopt},
      {"server folder, local file", remote_dir(), same_local, std::nullopt, OpKind::Conflict},
      {"server folder, local file, journalled", remote_dir(), same_local, j_file, OpKind::Conflict},
      {"server file, local folder", same_remote, local_dir(), std::nullopt, OpKind::Conflict},
      {"server file, local folder, journalled", same_remote, local_dir(), journal_dir(),
       OpKind::Conflict},
      {"two files, no journal", same_remote, same_local, std::nullopt, OpKind::Conflict},
      {"two files, neither changed", same_remote, same_local, j_file, std::nullopt},
      {"two files, server changed", changed_remote, same_local, j_file, OpKind::Download},
      {"two files, local changed by 1 ms", same_remote, touched_local, j_file, OpKind::Upload},
      {"two files, local time moved back", same_remote, local_file(5, 999), j_file, OpKind::Upload},
      {"two files, both changed", changed_remote, resized_local, j_file, OpKind::Conflict},
      // The tag turning strong for the same content is no change.
      {"two files, tag turned strong", remote_file(R"("e1")"), same_local,
       journal_file(R"(W/"e1")", 5, 1000), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteTree server;
    LocalTree local;
    Journal journal;
    // The single path "p" has nothing above or below it, so the rules that keep a folder for its
    // contents play no part in this table.
    if (c.r) server.emplace("p", *c.r);
    if (c.l) local.emplace("p", *c.l);
    if (c.j) journal.emplace("p", *c.j);
    const std::vector<Op> plan = reconcile(server, local, journal);
    if (c.want) {
      // Each operation holds what it was planned from, the entries themselves, not copies.
      const Facts seen{c.r ? &server.at("p") : nullptr, c.l ? &local.at("p") : nullptr,
                       c.j ? &journal.at("p") : nullptr};
      // Comparing the whole vector also catches a second operation planned for the same path.
      EXPECT_EQ(plan, (std::vector<Op>{{"p", *c.want, seen}}));
    } else {
      // The message is evaluated only when the check fails, which means the plan has a first
      // element; front() is therefore not called on an empty plan.
      EXPECT_TRUE(plan.empty()) << label(plan.front().kind);
    }
  }
}

TEST(Reconcile, ComparesTheLocalSizeBitForBitWithTheJournal) {
  // A size above the signed range is stored in the journal as its two's complement.
  const std::uint64_t huge = 0x8000000000000001ULL;
  const LocalTree local = {{"big", local_file(huge, 7)}};
  const RemoteTree server = {{"big", remote_file("t")}};
  const Journal journal = {{"big", journal_file("t", static_cast<std::int64_t>(huge), 7)}};
  EXPECT_TRUE(reconcile(server, local, journal).empty());
}

TEST(Reconcile, SeesNoServerChangeWhenTheServerSendsNoTags) {
  // Empty equals empty in same_etag, so the server file counts as unchanged, and size and time
  // match the journal as well. Were a missing tag taken for a change, this file would be
  // downloaded again.
  const RemoteTree server = {{"f", remote_file("")}};
  const LocalTree local = {{"f", local_file(3, 30)}};
  const Journal journal = {{"f", journal_file("", 3, 30)}};
  EXPECT_TRUE(reconcile(server, local, journal).empty());
}

TEST(Reconcile, PlansInByteOrderOfThePaths) {
  // Capital A (0x41) sorts before small a (0x61). The folder a sorts before a/b because a prefix
  // comes first, so the plan makes a folder before it fills it.
  const LocalTree local = {
      {"b", local_file(1, 1)},
      {"a/b", local_file(1, 1)},
      {"a", local_dir()},
      {"A", local_file(1, 1)},
  };
  EXPECT_EQ(op_texts(reconcile({}, local, {})),
            (std::vector<std::string>{"upload A", "mkdirRemote a", "upload a/b", "upload b"}));

  // Space, then dot, then slash; a prefix first; bytes above 0x7F after every ASCII one.
  const RemoteTree server = {
      {"x/y", remote_file("1")}, {"x.y", remote_file("1")}, {"x y", remote_file("1")},
      {"x", remote_dir()},       {"é", remote_file("1")},   {"z", remote_file("1")},
  };
  // The paths below a folder need not follow it directly: "x y" (0x20) and "x.y" (0x2E) come
  // between "x" and "x/y" (0x2F). Code that walks a plan or a tree must not take the first path
  // that is not below x for the end of x. The first byte of é in UTF-8 is 0xC3, hence its place
  // after z.
  EXPECT_EQ(op_texts(reconcile(server, {}, {})),
            (std::vector<std::string>{"mkdirLocal x", "download x y", "download x.y",
                                      "download x/y", "download z", "download é"}));
}

TEST(Reconcile, GivesTheSamePlanWhateverTheInsertionOrder) {
  // Paths on all three sides with every kind of outcome, inserted in shuffled orders.
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i)
    paths.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  // Fills the three maps in an order that depends on the seed, and returns the plan as texts.
  const auto build = [&](unsigned seed) {
    std::vector<std::string> order = paths;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    RemoteTree server;
    LocalTree local;
    Journal journal;
    // Different insertion orders.
    for (const std::string& p : order) {
      // What a path gets depends on its hash alone, not on when it is inserted, so every build
      // holds the same entries. With n = 30 there is no server file, and the local file matches
      // the journal: deleteLocal. With n = 10 the server has a new tag and the local file matches:
      // download. Hash values differ between standard libraries, which is why the plans are
      // compared with each other and not with a fixed list.
      const std::size_t n = std::hash<std::string>{}(p);
      if (n % 3 != 0) server.emplace(p, remote_file(n % 5 == 0 ? "new" : "old"));
      if (n % 4 != 0) local.emplace(p, local_file(1, n % 7 == 0 ? 2 : 1));
      if (n % 2 == 0) journal.emplace(p, journal_file("old", 1, 1));
    }
    const std::vector<Op> plan = reconcile(server, local, journal);
    EXPECT_TRUE(std::is_sorted(plan.begin(), plan.end(),
                               [](const Op& a, const Op& b) { return a.path < b.path; }));
    // The operations refer to the maps of this call, which end with it; only copied texts may
    // leave.
    return op_texts(plan);
  };
  const std::vector<std::string> first = build(1);
  // Empty plans would all be equal and the comparisons below would show nothing.
  ASSERT_FALSE(first.empty());
  for (unsigned seed = 2; seed < 6; ++seed) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(build(seed), first);
  }
}

TEST(Reconcile, PlansOneOperationPerPathAcrossAllThreeInputs) {
  const RemoteTree server = {{"both", remote_file("1")}, {"srv", remote_dir()}};
  const LocalTree local = {{"both", local_file(1, 1)}, {"loc", local_dir()}};
  // "both" differs from its journal entry on each side, by tag "1" against "0" and by size and
  // time 1 against 2, so it conflicts. "gone" is left in the journal alone and gets no operation.
  const Journal journal = {{"both", journal_file("0", 2, 2)}, {"gone", journal_file("", 0, 0)}};
  EXPECT_EQ(op_texts(reconcile(server, local, journal)),
            (std::vector<std::string>{"conflict both", "mkdirRemote loc", "mkdirLocal srv"}));
}

TEST(Reconcile, AFolderDeletedOnOneSideStaysWhileTheOtherHoldsWhatItNeverSaw) {
  // The folder d was synchronised with d/a and d/sub/b; then it was deleted on one side while
  // the other side changed (or did not change) something below it.
  const Journal journal = {{"d", journal_dir()},
                           {"d/a", journal_file("1", 1, 1)},
                           {"d/sub", journal_dir()},
                           {"d/sub/b", journal_file("1", 1, 1)}};
  struct Case {
    const char* name;
    RemoteTree server;
    LocalTree local;
    std::vector<std::string> want;
  };
  // Every entry here and in the local tree below matches the journal, so each case differs from
  // the agreed state only by what it adds or replaces.
  const RemoteTree server_as_journalled = {{"d", remote_dir()},
                                           {"d/a", remote_file("1")},
                                           {"d/sub", remote_dir()},
                                           {"d/sub/b", remote_file("1")}};
  const LocalTree local_as_journalled = {{"d", local_dir()},
                                         {"d/a", local_file(1, 1)},
                                         {"d/sub", local_dir()},
                                         {"d/sub/b", local_file(1, 1)}};
  // Takes the tree by value, so the shared base stays as it is for the next case. insert_or_assign
  // matters: emplace would keep the old entry for d/sub/b or d/a, and the cases with a changed
  // file would test an unchanged tree.
  const auto with = [](auto tree, const std::string& path, auto entry) {
    tree.insert_or_assign(path, entry);
    return tree;
  };
  // One new or changed entry keeps the folders above it and nothing else. With tag "2" on d/sub/b,
  // that file is downloaded and both d and d/sub are made locally, while the unchanged d/a is
  // still deleted. With d/new instead, d/sub holds nothing new and goes. An empty new folder is
  // enough to keep d.
  const Case cases[] = {
      {"deleted here, nothing new there",
       server_as_journalled,
       {},
       {"deleteRemote d", "deleteRemote d/a", "deleteRemote d/sub", "deleteRemote d/sub/b"}},
      {"deleted here, a new file there",
       with(server_as_journalled, "d/new", remote_file("1")),
       {},
       {"mkdirLocal d", "deleteRemote d/a", "download d/new", "deleteRemote d/sub",
        "deleteRemote d/sub/b"}},
      {"deleted here, a changed file deep down there",
       with(server_as_journalled, "d/sub/b", remote_file("2")),
       {},
       {"mkdirLocal d", "deleteRemote d/a", "mkdirLocal d/sub", "download d/sub/b"}},
      {"deleted here, a new folder there",
       with(server_as_journalled, "d/new", remote_dir()),
       {},
       {"mkdirLocal d", "deleteRemote d/a", "mkdirLocal d/new", "deleteRemote d/sub",
        "deleteRemote d/sub/b"}},
      {"deleted there, nothing new here",
       {},
       local_as_journalled,
       {"deleteLocal d", "deleteLocal d/a", "deleteLocal d/sub", "deleteLocal d/sub/b"}},
      {"deleted there, a new file here",
       {},
       with(local_as_journalled, "d/new", local_file(1, 1)),
       {"mkdirRemote d", "deleteLocal d/a", "upload d/new", "deleteLocal d/sub",
        "deleteLocal d/sub/b"}},
      {"deleted there, an edited file here",
       {},
       with(local_as_journalled, "d/a", local_file(1, 2)),
       {"mkdirRemote d", "upload d/a", "deleteLocal d/sub", "deleteLocal d/sub/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(op_texts(reconcile(c.server, c.local, journal)), c.want);
  }
}

TEST(Reconcile, AFolderJournalledAsAFileIsNeverDeletedAsAFolder) {
  // The journal knew a file d; the server made a folder of it meanwhile.
  const RemoteTree server = {{"d", remote_dir()}};
  // A journal entry that is a file does not count as having known the folder, so d is handled as
  // new. With journal_dir() here the plan would be deleteRemote d, as in the decision table.
  const Journal journal = {{"d", journal_file("1", 1, 1)}};
  EXPECT_EQ(op_texts(reconcile(server, {}, journal)), std::vector<std::string>{"mkdirLocal d"});
}

TEST(CountDeletions, CountsEachJournalledFileOnceOnEachSide) {
  const Journal journal = {{"d", journal_dir()},           {"d/a", journal_file("1", 1, 1)},
                           {"d/sub", journal_dir()},       {"d/sub/b", journal_file("1", 1, 1)},
                           {"e", journal_file("1", 1, 1)}, {"f", journal_file("1", 1, 1)},
                           {"dx", journal_file("1", 1, 1)}};
  // Each with the journal entry it was planned from, as reconcile gives it.
  const auto planned = [&](std::string_view path, OpKind kind) {
    const auto known = journal.find(std::string(path));
    return Op{path, kind,
              Facts{nullptr, nullptr, known == journal.end() ? nullptr : &known->second}};
  };
  // The deletion of d already covers d/a and d/sub/b, so the operations for d/a and d/sub must add
  // nothing. Counting each operation by itself would give 4 on the server instead of 2.
  const std::vector<Op> plan = {
      planned("d", OpKind::DeleteRemote),     planned("d/a", OpKind::DeleteRemote),
      planned("d/sub", OpKind::DeleteRemote), planned("e", OpKind::DeleteLocal),
      planned("f", OpKind::Upload),           planned("unknown", OpKind::DeleteLocal)};
  const Deletions counted = count_deletions(plan, journal);
  EXPECT_EQ(counted.remote, 2u);  // d/a and d/sub/b; "dx" only shares a prefix
  // Only e counts: "unknown" has no journal entry, and f is an upload.
  EXPECT_EQ(counted.local, 1u);
}

TEST(Reconcile, EachOperationPointsAtItsPathInTheTreesInsteadOfCopyingIt) {
  const RemoteTree server = {{"a/long/enough/path/to/leave/small/strings.txt", remote_file("1")}};
  const LocalTree local = {{"b/another/path/of/some/length.txt", local_file(1, 1)}};
  const Journal journal = {{"c/a/journalled/path/gone/from/both.txt", journal_file("1", 1, 1)},
                           {"d/journalled/folder/gone/here", journal_dir()}};
  const RemoteTree with_folder = {{"d/journalled/folder/gone/here", remote_dir()}};
  const std::vector<Op> plan = reconcile(server, local, journal);
  // The two paths found only in the journal give no operation. The check has to stop the test, as
  // the lines below index into the plan.
  ASSERT_EQ(plan.size(), 2u);
  // Both sides are character pointers, so this compares addresses. Comparing the views themselves
  // would also pass for an equal path stored elsewhere.
  EXPECT_EQ(plan[0].path.data(), server.begin()->first.data());
  EXPECT_EQ(plan[1].path.data(), local.begin()->first.data());
  const std::vector<Op> deletion = reconcile(with_folder, {}, journal);
  ASSERT_EQ(deletion.size(), 1u);
  EXPECT_EQ(deletion[0].kind, OpKind::DeleteRemote);
  // The journal holds an equal key, but the view has to refer to the one in the server tree.
  EXPECT_EQ(deletion[0].path.data(), with_folder.begin()->first.data());
  EXPECT_EQ(deletion[0].seen.journal, &journal.at("d/journalled/folder/gone/here"));
}

TEST(CounterFor, EachKindCountsInAFieldOfItsOwn) {
  SyncSummary summary;
  // Listed in the order of the kinds' numbers, the same order as the labels in the first test.
  const std::uint32_t* fields[] = {
      &summary.local_dirs, &summary.remote_dirs,   &summary.downloads,
      &summary.uploads,    &summary.local_deletes, &summary.remote_deletes,
      &summary.conflicts,  &summary.local_moves,   &summary.remote_moves};
  for (std::uint8_t i = 0; i < std::size(fields); ++i) {
    SCOPED_TRACE(label(static_cast<OpKind>(i)));
    // Kind number 3 adds 4, so uploads must read 4. If it counted in another kind's field, its own
    // would still be 0.
    counter_for(summary, static_cast<OpKind>(i)) += i + 1;
    EXPECT_EQ(*fields[i], i + 1u);
  }
  // No kind of operation may count as an error.
  EXPECT_EQ(summary.errors, 0u);
}

}  // namespace
}  // namespace velto::test
