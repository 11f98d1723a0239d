/*
 * Tests the sync engine from its pure functions up to whole passes. The first part feeds
 * hand-built trees to reconcile and the small helpers. EngineTest then runs against a real WebDAV
 * server, either through sync_once or through apply_plan, which stops after the operations as a
 * killed process would. ScriptedEngineTest uses canned answers where the exact requests or a
 * refusal matter, and ResolveTest first creates a conflict with a pass and then resolves it. Many
 * cases end with one more pass that must find nothing to do, which shows that the saved journal
 * matches both sides.
 */
#include "sync/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/activity.h"
#include "sync/conflicts.h"
#include "sync/state.h"
#include "sync/webdav.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

// --- Reconciliation ---------------------------------------------------------------------

RemoteEntry remote_file(std::string path, std::string etag) {
  // The size is a fixed 10, while the journal entries in the decision table say 5. Rows with an
  // unchanged tag still plan nothing, so the server side is judged by its tag and not by its size.
  return RemoteEntry{std::move(path), std::move(etag), 10, false};
}
RemoteEntry remote_dir(std::string path) { return RemoteEntry{std::move(path), "", 0, true}; }
LocalEntry local_file(std::string path, std::uint64_t size, std::int64_t mtime_ms) {
  return LocalEntry{std::move(path), size, mtime_ms, false};
}
LocalEntry local_dir(std::string path) { return LocalEntry{std::move(path), 0, 0, true}; }
JournalEntry journal_file(std::string etag, std::int64_t size, std::int64_t mtime) {
  // The journal keeps the size as a signed number although a local entry has it unsigned; the test
  // with the huge size below depends on the conversion being exact.
  return JournalEntry{NodeType::File, std::move(etag), size, mtime};
}
JournalEntry journal_dir() { return JournalEntry{NodeType::Dir, "", 0, 0}; }

// Turns a plan into "kind path" lines, so a failed comparison shows readable text and the order is
// checked along with the content.
std::vector<std::string> op_texts(const std::vector<Op>& plan) {
  std::vector<std::string> out;
  for (const Op& op : plan) out.push_back(std::string(label(op.kind)) + " " + op.path);
  return out;
}

TEST(Label, NamesEveryKindByItsNumber) {
  const std::string_view want[] = {"mkdirLocal",  "mkdirRemote",  "download", "upload",
                                   "deleteLocal", "deleteRemote", "conflict"};
  // The loop casts plain numbers to OpKind, so the array order above is the order of the enum's
  // values. Moving a kind or inserting one in the middle fails here.
  for (std::uint8_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(label(static_cast<OpKind>(i)), want[i]);
  }
}

TEST(SameEtag, IgnoresTheWeakMarkAndTheQuotes) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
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
    // Each pair is compared both ways round, because callers pass the journal's tag and the
    // server's in no fixed order.
    EXPECT_EQ(same_etag(c.b, c.a), c.want);
  }
}

TEST(Reconcile, EmptyInputsGiveAnEmptyPlan) { EXPECT_TRUE(reconcile({}, {}, {}).empty()); }

TEST(Reconcile, FollowsTheDecisionTableRowByRow) {
  // The journal entry for a file was taken with size 5, time 1000 and tag "e1".
  const JournalEntry j_file = journal_file(R"("e1")", 5, 1000);
  const LocalEntry same_local = local_file("p", 5, 1000);
  const LocalEntry touched_local = local_file("p", 5, 1001);  // one millisecond later
  const LocalEntry resized_local = local_file("p", 6, 1000);
  const RemoteEntry same_remote = remote_file("p", R"("e1")");
  const RemoteEntry changed_remote = remote_file("p", R"("e2")");
  // An empty r, l or j leaves the path out of that input, and an empty `want` stands for an empty
  // plan, meaning there is nothing to do for the path.
  struct Case {
    std::string_view name;
    std::optional<RemoteEntry> r;
    std::optional<LocalEntry> l;
    std::optional<JournalEntry> j;
    std::optional<OpKind> want;
  };
  // The journal tells a deletion from a new file. A path missing on one side is deleted on the
  // other if that side still matches the journal, and copied back if it has changed: size 5 at
  // time 1000 is deleted, time 1001 is uploaded. Folders have no content to compare, so a
  // journalled folder missing on one side is deleted. Two files without a journal entry are a
  // conflict, as nothing tells which one is newer.
  const Case cases[] = {
      {"absent everywhere but the journal", std::nullopt, std::nullopt, j_file, std::nullopt},
      {"local folder, journalled", std::nullopt, local_dir("p"), journal_dir(),
       OpKind::deleteLocal},
      {"local folder, new", std::nullopt, local_dir("p"), std::nullopt, OpKind::mkdirRemote},
      {"local file unchanged, gone on server", std::nullopt, same_local, j_file,
       OpKind::deleteLocal},
      {"local file touched, gone on server", std::nullopt, touched_local, j_file, OpKind::upload},
      {"local file resized, gone on server", std::nullopt, resized_local, j_file, OpKind::upload},
      {"local file, new", std::nullopt, same_local, std::nullopt, OpKind::upload},
      {"server folder, journalled", remote_dir("p"), std::nullopt, journal_dir(),
       OpKind::deleteRemote},
      {"server folder, new", remote_dir("p"), std::nullopt, std::nullopt, OpKind::mkdirLocal},
      {"server file unchanged, gone locally", same_remote, std::nullopt, j_file,
       OpKind::deleteRemote},
      {"server file changed, gone locally", changed_remote, std::nullopt, j_file, OpKind::download},
      {"server file, new", same_remote, std::nullopt, std::nullopt, OpKind::download},
      {"two folders", remote_dir("p"), local_dir("p"), std::nullopt, std::nullopt},
      {"two folders, journalled", remote_dir("p"), local_dir("p"), journal_dir(), std::nullopt},
      {"server folder, local file", remote_dir("p"), same_local, std::nullopt, OpKind::conflict},
      {"server folder, local file, journalled", remote_dir("p"), same_local, j_file,
       OpKind::conflict},
      {"server file, local folder", same_remote, local_dir("p"), std::nullopt, OpKind::conflict},
      {"server file, local folder, journalled", same_remote, local_dir("p"), journal_dir(),
       OpKind::conflict},
      {"two files, no journal", same_remote, same_local, std::nullopt, OpKind::conflict},
      {"two files, neither changed", same_remote, same_local, j_file, std::nullopt},
      {"two files, server changed", changed_remote, same_local, j_file, OpKind::download},
      {"two files, local changed by 1 ms", same_remote, touched_local, j_file, OpKind::upload},
      {"two files, local time moved back", same_remote, local_file("p", 5, 999), j_file,
       OpKind::upload},
      {"two files, both changed", changed_remote, resized_local, j_file, OpKind::conflict},
      // The tag turning strong for the same content is no change.
      {"two files, tag turned strong", remote_file("p", R"("e1")"), same_local,
       journal_file(R"(W/"e1")", 5, 1000), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteTree server;
    LocalTree local;
    Journal journal;
    if (c.r) server.emplace("p", *c.r);
    if (c.l) local.emplace("p", *c.l);
    if (c.j) journal.emplace("p", *c.j);
    const std::vector<Op> plan = reconcile(server, local, journal);
    if (c.want) {
      EXPECT_EQ(plan, (std::vector<Op>{{"p", *c.want}}));
    } else {
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty plan.
      EXPECT_TRUE(plan.empty()) << label(plan.front().kind);
    }
  }
}

// Size and journal value must be compared as the same 64 bits. The huge size reads as
// -9223372036854775807 once signed; a comparison by numeric value would see a change on each pass
// and upload the file again and again.
TEST(Reconcile, ComparesTheLocalSizeBitForBitWithTheJournal) {
  // A size above the signed range is stored in the journal as its two's complement.
  const std::uint64_t huge = 0x8000000000000001ULL;
  const LocalTree local = {{"big", local_file("big", huge, 7)}};
  const RemoteTree server = {{"big", remote_file("big", "t")}};
  const Journal journal = {{"big", journal_file("t", static_cast<std::int64_t>(huge), 7)}};
  EXPECT_TRUE(reconcile(server, local, journal).empty());
}

// Two empty tags count as equal. With such a server a change there goes unseen, but the
// alternative would be to download each file again on every pass.
TEST(Reconcile, SeesNoServerChangeWhenTheServerSendsNoTags) {
  const RemoteTree server = {{"f", remote_file("f", "")}};
  const LocalTree local = {{"f", local_file("f", 3, 30)}};
  const Journal journal = {{"f", journal_file("", 3, 30)}};
  EXPECT_TRUE(reconcile(server, local, journal).empty());
}

TEST(Reconcile, PlansInByteOrderOfThePaths) {
  const LocalTree local = {
      {"b", local_file("b", 1, 1)},
      {"a/b", local_file("a/b", 1, 1)},
      {"a", local_dir("a")},
      {"A", local_file("A", 1, 1)},
  };
  // "A" (0x41) sorts before "a" (0x61), and a folder before what lies in it, because a prefix
  // comes first.
  EXPECT_EQ(op_texts(reconcile({}, local, {})),
            (std::vector<std::string>{"upload A", "mkdirRemote a", "upload a/b", "upload b"}));

  // Space, then dot, then slash; a prefix first; bytes above 0x7F after every ASCII one.
  const RemoteTree server = {
      {"x/y", remote_file("x/y", "1")}, {"x.y", remote_file("x.y", "1")},
      {"x y", remote_file("x y", "1")}, {"x", remote_dir("x")},
      {"é", remote_file("é", "1")},     {"z", remote_file("z", "1")},
  };
  // The order is by bytes, so x/y does not directly follow its folder x: the space (0x20) and the
  // dot (0x2E) come before the slash (0x2F). The UTF-8 form of é starts with 0xC3 and so lands
  // after z.
  EXPECT_EQ(op_texts(reconcile(server, {}, {})),
            (std::vector<std::string>{"mkdirLocal x", "download x y", "download x.y",
                                      "download x/y", "download z", "download é"}));
}

// The trees are hash maps whose iteration order depends on insertion and bucket count. The plan
// must not let that order show through.
TEST(Reconcile, GivesTheSamePlanWhateverTheInsertionOrder) {
  // Paths on all three sides with every kind of outcome, inserted in shuffled orders.
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i)
    paths.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  const auto build = [&](unsigned seed) {
    std::vector<std::string> order = paths;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    RemoteTree server;
    LocalTree local;
    Journal journal;
    // Different bucket counts as well as insertion orders.
    server.rehash(seed * 61);
    local.rehash(seed * 37);
    for (const std::string& p : order) {
      // The path's own hash decides which sides hold it, so each seed builds the same three maps
      // in a different order. With n = 10 the server has "new", the disk matches the journal and
      // the result is a download; with n = 14 the server has "old", the local time is 2 and the
      // result is an upload.
      const std::size_t n = std::hash<std::string>{}(p);
      if (n % 3 != 0) server.emplace(p, remote_file(p, n % 5 == 0 ? "new" : "old"));
      if (n % 4 != 0) local.emplace(p, local_file(p, 1, n % 7 == 0 ? 2 : 1));
      if (n % 2 == 0) journal.emplace(p, journal_file("old", 1, 1));
    }
    return reconcile(server, local, journal);
  };
  const std::vector<Op> first = build(1);
  // Without this check five equal but empty plans would pass.
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end(),
                             [](const Op& a, const Op& b) { return a.path < b.path; }));
  for (unsigned seed = 2; seed < 6; ++seed) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(build(seed), first);
  }
}

TEST(Reconcile, PlansOneOperationPerPathAcrossAllThreeInputs) {
  const RemoteTree server = {{"both", remote_file("both", "1")}, {"srv", remote_dir("srv")}};
  const LocalTree local = {{"both", local_file("both", 1, 1)}, {"loc", local_dir("loc")}};
  const Journal journal = {{"both", journal_file("0", 2, 2)}, {"gone", journal_file("", 0, 0)}};
  // `both` differs from the journal on the two sides at once, so it is one conflict rather than a
  // download and an upload. `gone` is in the journal alone and yields no operation.
  EXPECT_EQ(op_texts(reconcile(server, local, journal)),
            (std::vector<std::string>{"conflict both", "mkdirRemote loc", "mkdirLocal srv"}));
}

// --- Small engine functions ---------------------------------------------------------------

namespace fs = std::filesystem;
using test::present;
using test::read_text;
using test::TempDir;
using test::write_text;

// The stamp of a conflict name: 2024-05-01T09-30-00Z.
const std::string STAMP = R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)";

// Formats a time the way a conflict name does, so tests can predict the name or occupy it
// beforehand. The stamp has 20 characters, which fit the buffer with the final NUL; strftime
// returns the length without that NUL.
std::string stamp_at(std::time_t seconds) {
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &parts));
}

// The dot is searched for in the last name only, so the one in the folder notes.d does not count.
// A name that starts with its only dot has an empty stem: ".env" becomes " (conflict …).env", with
// a leading space.
TEST(ConflictName, PutsTheStampBeforeTheExtensionOfTheLastName) {
  struct Case {
    std::string_view rel, before, after;
  };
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
    // Prefix and suffix are checked first, since the substr below relies on both lengths being
    // there; what remains between them must be the stamp alone.
    ASSERT_TRUE(name.starts_with(c.before) && name.ends_with(c.after)) << name;
    const std::string stamp =
        name.substr(c.before.size(), name.size() - c.before.size() - c.after.size());
    EXPECT_TRUE(std::regex_match(stamp, std::regex(STAMP))) << stamp;
  }
  // The stamp is the current UTC time.
  const std::time_t before = std::time(nullptr);
  const std::string name = conflict_name("x");
  const std::time_t after = std::time(nullptr);
  // The clock may tick over to the next second while the name is made, so the readings before and
  // after are both accepted.
  EXPECT_TRUE(name == "x (conflict " + stamp_at(before) + ")" ||
              name == "x (conflict " + stamp_at(after) + ")")
      << name;
}

// The extension is whatever follows the last dot of the whole path, in any letter case. For
// notes.d/plan that is "d/plan", which matches no known type and gives the general binary type. A
// trailing space belongs to the extension, so "a.TXT " is not text.
TEST(GuessType, UsesTheLastDotOfTheWholePath) {
  struct Case {
    std::string_view rel, want;
  };
  const Case cases[] = {
      {"Photo.JPG", "image/jpeg"},
      {"a.JpEg", "image/jpeg"},
      {"x.txt", "text/plain"},
      {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"notes.d/plan", "application/octet-stream"},
      {"site/index.HTML", "text/html"},
      {"a.md", "text/markdown"},
      {"s.css", "text/css"},
      {"m.js", "text/javascript"},
      {"d.json", "application/json"},
      {"t.csv", "text/csv"},
      {"p.pdf", "application/pdf"},
      {"i.png", "image/png"},
      {"g.gif", "image/gif"},
      {"v.svg", "image/svg+xml"},
      {"z.zip", "application/zip"},
      {"w.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"p.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".txt", "text/plain"},
      {"a.tx", "application/octet-stream"},
      {"a.TXT ", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(guess_type(c.rel), c.want);
  }
}

// Doubled, leading and trailing slashes add nothing, so "/a/" is as deep as "a" and "//" is as
// deep as the empty path.
TEST(Depth, CountsOnlyNonEmptySegments) {
  struct Case {
    std::string_view rel;
    std::size_t want;
  };
  const Case cases[] = {{"", 0}, {"a", 1}, {"a/b/c", 3}, {"a//b", 2}, {"/a/", 1}, {"//", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(depth(c.rel), c.want);
  }
}

TEST(NowMs, ReadsTheUtcClockInMilliseconds) {
  const std::int64_t before = std::time(nullptr) * std::int64_t{1000};
  const std::int64_t now = now_ms();
  // time() cuts off the fraction, so the upper bound needs a whole second more. At 100.7 s the
  // bounds are 100000 and 101000, and 100700 lies between them.
  const std::int64_t after = (std::time(nullptr) + 1) * std::int64_t{1000};
  EXPECT_GE(now, before);
  EXPECT_LT(now, after);
}

TEST(LocalPath, AppendsEachNonEmptySegment) {
  TempDir dir;
  struct Case {
    std::string_view rel;
    fs::path want;
  };
  // Segments are appended one at a time. Appending "/etc/passwd" in one go would replace the base
  // folder, since std::filesystem lets an absolute right-hand side win.
  const Case cases[] = {
      {"", dir.path()},
      {"a.txt", dir / "a.txt"},
      {"a//b/", dir / "a" / "b"},
      {"/etc/passwd", dir / "etc" / "passwd"},  // a leading slash is no root
      {"C:/x", dir / "C:" / "x"},
      {"a\\..\\b", dir / "a\\..\\b"},  // a backslash is an ordinary character here
      {"...", dir / "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const Result<fs::path> got = local_path(dir.path(), c.rel);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

// local_path looks at the disk as well as at the text: a folder on the way that is really a link,
// or a file, is refused. The setup therefore needs a real link and a real file. The message names
// the whole path and the segment that stopped it.
TEST(LocalPath, RefusesWhatCouldLeadOutsideTheFolder) {
  TempDir root;
  const fs::path dir = root / "local";
  const fs::path outside = root / "outside";
  fs::create_directories(dir);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir / "link");
  write_text(dir / "file", "x");
  struct Case {
    // `rel` is a std::string because the NUL case needs its length given; a plain literal would
    // end at "a". The message shows that byte as the two characters \0.
    std::string rel, message;
  };
  const Case cases[] = {
      {"../x", R"(local path "../x": the segment ".." would leave the local folder)"},
      {"a/../../x", R"(local path "a/../../x": the segment ".." would leave the local folder)"},
      {"./x", R"(local path "./x": the segment "." would leave the local folder)"},
      {"..", R"(local path "..": the segment ".." would leave the local folder)"},
      {std::string("a\0b", 3), R"(local path "a\0b": a name holds a NUL byte)"},
      {"link/x", R"(local path "link/x": "link" is a symbolic link)"},
      {"link/deeper/x", R"(local path "link/deeper/x": "link" is a symbolic link)"},
      {"file/x", R"(local path "file/x": "file" is not a folder)"},
      {".velto-sync/journal.json",
       R"(local path ".velto-sync/journal.json": ".velto-sync" is the sync state folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const Result<fs::path> got = local_path(dir, c.rel);
    // If a path is wrongly accepted, the failure prints where it would have led.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message, c.message);
  }
  // The last segment may be a link: an operation on it acts on the link itself.
  EXPECT_OK(local_path(dir, "link"));
  // Below a folder that does not exist yet, nothing can be a link.
  EXPECT_OK(local_path(dir, "new/deeper/x"));
}

TEST(RemoveAll, RemovesLinksButNeverWhatTheyPointTo) {
  TempDir root;
  write_text(root / "target" / "keep.txt", "keep");
  write_text(root / "target.txt", "keep");
  fs::create_directories(root / "local" / "tree" / "sub");
  fs::create_directory_symlink(root / "target", root / "local" / "tree" / "sub" / "to-dir");
  fs::create_symlink(root / "target.txt", root / "local" / "tree" / "to-file");
  fs::create_directory_symlink(root / "target", root / "local" / "dir-link");
  fs::create_symlink(root / "nowhere", root / "local" / "dangling");

  // Covers links inside a tree, a link to a folder as the argument itself, a link to nothing, and
  // a name that does not exist. The last one succeeds too, so callers can repeat a removal.
  for (const char* name : {"tree", "dir-link", "dangling", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_OK(velto::remove_all(root / "local" / name));
    std::error_code ec;
    // symlink_status looks at the link itself. Plain exists() follows links and would call the
    // dangling one gone even if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "local" / name, ec)));
  }
  EXPECT_EQ(read_text(root / "target" / "keep.txt"), "keep");
  // Both targets must keep their content: following the links would have emptied the folder or
  // removed the file.
  EXPECT_EQ(read_text(root / "target.txt"), "keep");
}

TEST(ResolutionParse, AcceptsTheNineWordsOnly) {
  struct Case {
    std::string_view text;
    std::optional<Resolution::Value> want;
  };
  // Three spellings for each of the three choices, in any letter case and with blanks around them,
  // Unicode ones included. Blanks or underscores inside the word are not accepted, and a bare
  // "keep" is refused since it does not say which version.
  const Case cases[] = {
      {"local", Resolution::KeepLocal},
      {"keeplocal", Resolution::KeepLocal},
      {" Keep-Local\t", Resolution::KeepLocal},
      {"REMOTE", Resolution::KeepRemote},
      {"keepRemote", Resolution::KeepRemote},
      {"keep-remote", Resolution::KeepRemote},
      {"BOTH", Resolution::KeepBoth},
      {"keepboth", Resolution::KeepBoth},
      {"\u00a0keep-both\u2003", Resolution::KeepBoth},  // Unicode blanks around it
      {"keep", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"keep_local", std::nullopt},
      {"mine", std::nullopt},
      {"theirs", std::nullopt},
      {"keep local", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Resolution> got = Resolution::parse(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->value, *c.want);
    }
  }
  // These strings are the kinds found in the activity log after a resolution, and the ResolveTest
  // cases compare against them.
  EXPECT_EQ(Resolution{Resolution::KeepLocal}.activity_kind(), "resolveKeepLocal");
  EXPECT_EQ(Resolution{Resolution::KeepRemote}.activity_kind(), "resolveKeepRemote");
  EXPECT_EQ(Resolution{Resolution::KeepBoth}.activity_kind(), "resolveKeepBoth");
}

// The entries here carry their own path besides the map key. The journal entry takes nothing from
// that copy: it consists of kind, tag, size and time.
TEST(RebuildJournal, JournalsWhatBothSidesHold) {
  const RemoteTree server = {
      {"both", remote_file("both", "t1")},
      {"dir", remote_dir("dir")},
      {"dir-vs-file", remote_dir("dir-vs-file")},
      {"file-vs-dir", remote_file("file-vs-dir", "t2")},
      {"server-only", remote_file("server-only", "t3")},
      {"server-dir", remote_dir("server-dir")},
  };
  const LocalTree local = {
      {"both", local_file("both", 7, -5)},
      {"dir", local_dir("dir")},
      {"dir-vs-file", local_file("dir-vs-file", 1, 1)},
      {"file-vs-dir", local_dir("file-vs-dir")},
      {"local-only", local_file("local-only", 1, 1)},
  };
  const Journal want = {
      {"both", journal_file("t1", 7, -5)},
      {"dir", journal_dir()},
      {"dir-vs-file", journal_dir()},
  };
  EXPECT_EQ(rebuild_journal(server, local), want);
}

// The expected journal says what the pass agreed on, and the listings taken afterwards may already
// contain newer edits. Copying 99/99 or "new" from them would mark those edits as synchronised,
// and they would not be carried over.
TEST(SettleJournal, TrustsTheListingsOnlyWhereTheExpectedJournalAgrees) {
  const RemoteTree server = {
      {"synced", remote_file("synced", R"("a")")},
      {"edited-locally", remote_file("edited-locally", R"("b")")},
      {"changed-on-server", remote_file("changed-on-server", R"("new")")},
      {"appeared", remote_file("appeared", R"("c")")},
      {"turned-folder", remote_dir("turned-folder")},
      {"deleted-locally", remote_file("deleted-locally", R"("d")")},
      {"dir", remote_dir("dir")},
  };
  const LocalTree local = {
      {"synced", local_file("synced", 1, 10)},
      {"edited-locally", local_file("edited-locally", 99, 99)},
      {"changed-on-server", local_file("changed-on-server", 3, 30)},
      {"appeared", local_file("appeared", 4, 40)},
      {"turned-folder", local_file("turned-folder", 5, 50)},
      {"dir", local_dir("dir")},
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
  // `appeared`, `turned-folder` and `gone-from-both` are absent: the first was not expected, the
  // second is now a folder on the server, and the third is on neither side.
  const Journal want = {
      {"synced", journal_file(R"("a")", 1, 10)},
      {"edited-locally", journal_file(R"("b")", 2, 20)},
      {"changed-on-server", journal_file(R"("old")", 3, 30)},
      {"deleted-locally", journal_file(R"("d")", 6, 60)},
      {"dir", journal_dir()},
  };
  EXPECT_EQ(settle_journal(expected, server, local), want);
}

// --- Against Apache httpd with mod_dav ---------------------------------------------------

// Records what a pass reports; `on_op` runs inside the operation callback, so a test can
// change either side while the pass is under way.
struct Recorder {
  std::vector<std::string> statuses;
  std::vector<std::string> ops;
  std::function<void(const std::string& kind, const std::string& path)> on_op;

  // The callbacks hold `this`, so the recorder must stay alive and in place for as long as the
  // reporter is in use.
  Reporter reporter() {
    Reporter r;
    r.on_status = [this](const std::string& message) { statuses.push_back(message); };
    r.on_op = [this](const std::string& kind, const std::string& path) {
      // The operation is noted before the hook runs, so `ops` is up to date if the hook reads it.
      ops.push_back(kind + " " + path);
      if (on_op) on_op(kind, path);
    };
    return r;
  }
};

std::vector<std::string> activity_texts(const std::vector<ActivityEntry>& entries) {
  std::vector<std::string> out;
  for (const ActivityEntry& e : entries) out.push_back(e.kind + " " + e.path + e.detail);
  // Path and detail are joined without a separator, so the text reads well for entries that fill
  // just one of the two.
  return out;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  // symlink_status makes a link to a folder count as no folder, and a missing path gives false
  // instead of throwing.
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Adds up all counters, errors included. expect_up_to_date relies on the sum being zero, so a
// counter added to the summary belongs here too.
std::uint32_t operations(const SyncSummary& s) {
  return s.uploads + s.downloads + s.local_deletes + s.remote_deletes + s.local_dirs +
         s.remote_dirs + s.conflicts + s.errors;
}

// Fixture that pairs the suite's WebDAV server with a fresh local folder. The folder is not
// created in advance, so a test that writes nothing starts with it missing. on_server and
// server_has look at the server's files on disk, which checks the outcome without going through
// the client under test.
class EngineTest : public test::DavSuite {
 protected:
  SyncConfig config() const {
    SyncConfig c = server_->config_for(local_dir());
    c.intervalMs = 1000;
    return c;
  }
  fs::path local_dir() const { return root_ / "local"; }
  fs::path local(std::string_view rel) const { return local_dir() / rel; }
  std::string on_server(std::string_view rel) const { return read_text(server_->data_path(rel)); }
  bool server_has(std::string_view rel) const { return present(server_->data_path(rel)); }

  SyncSummary pass(Recorder& recorder) {
    Result<SyncSummary> summary = sync_once(config(), recorder.reporter());
    // An ASSERT cannot be used in a function that returns a value. A failed pass is reported here
    // and becomes an empty summary, so the caller's own checks still run.
    EXPECT_TRUE(summary) << summary.error().message;
    return summary ? *summary : SyncSummary{};
  }
  SyncSummary pass() {
    Recorder quiet;
    return pass(quiet);
  }
  // A pass that must find nothing to do.
  void expect_up_to_date() {
    Recorder recorder;
    const SyncSummary s = pass(recorder);
    // The exact list of messages matters: a pass with work to do would say "Applying …" in place
    // of "Up to date".
    EXPECT_EQ(recorder.statuses, (std::vector<std::string>{"Scanning…", "Up to date", "Idle"}));
    EXPECT_EQ(operations(s), 0u) << ::testing::PrintToString(recorder.ops);
  }

  // Runs the plan of the current trees through apply_ops without finishing the pass.
  SyncSummary apply_plan(Recorder& recorder, const Journal& journal, std::vector<Op> plan = {},
                         bool use_plan = false) {
    WebDavClient client = server_->client();
    Result<RemoteTree> server = list_remote_tree(client);
    EXPECT_TRUE(server) << server.error().message;
    if (!server) return {};
    // `use_plan` is a flag of its own because an empty plan is a valid input; without it "nothing
    // to do" could not be told from "work the plan out".
    if (!use_plan) plan = reconcile(*server, list_local_tree(local_dir()), journal);
    // The agreements are dropped on return: no second listing follows here and no journal is
    // saved.
    Agreements agreements;
    return apply_ops(client, local_dir(), std::move(plan), recorder.reporter(),
                     PlanBasis{*server, journal}, agreements);
  }

  TempDir root_;
};

// The plan comes in path order and apply_ops puts it in running order. Everything but deletions
// goes by depth, shallow paths first, so folder `a` exists before a/b.txt is uploaded into it.
// Deletions come last and run from the deepest path up, so d/e.txt goes before `d`.
TEST_F(EngineTest, OrdersParentsFirstAndDeletionsDeepestFirst) {
  write_text(local("a/b.txt"), "b");
  write_text(local("f.txt"), "local f");
  server_->put_file("c.txt", "c");
  server_->put_file("d/e.txt", "e");
  server_->put_file("f.txt", "server f");
  const std::vector<Op> plan = {
      {"a", OpKind::mkdirRemote},  {"a/b.txt", OpKind::upload},       {"c.txt", OpKind::download},
      {"d", OpKind::deleteRemote}, {"d/e.txt", OpKind::deleteRemote}, {"f.txt", OpKind::conflict},
  };
  Recorder recorder;
  const SyncSummary s = apply_plan(recorder, {}, plan, true);
  EXPECT_EQ(recorder.ops,
            (std::vector<std::string>{"mkdirRemote a", "download c.txt", "conflict f.txt",
                                      "upload a/b.txt", "deleteRemote d/e.txt", "deleteRemote d"}));
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(s.remote_dirs, 1u);
  // The conflict on f.txt also fetches the server's file and uploads the copy, but these transfers
  // count as part of the conflict and not as a download or an upload.
  EXPECT_EQ(s.downloads, 1u);
  EXPECT_EQ(s.uploads, 1u);
  EXPECT_EQ(s.remote_deletes, 2u);
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_EQ(activity_texts(s.activity),
            (std::vector<std::string>{"mkdirRemote a", "download c.txt", "conflict f.txt",
                                      "upload a/b.txt", "deleteRemote d/e.txt", "deleteRemote d"}));
  // One clock reading for the whole pass.
  for (const ActivityEntry& e : s.activity) EXPECT_EQ(e.tsMs, s.activity.front().tsMs);
  ASSERT_EQ(s.conflict_records.size(), 1u);
  EXPECT_EQ(s.conflict_records[0].detectedMs, s.activity.front().tsMs);

  EXPECT_EQ(on_server("a/b.txt"), "b");
  EXPECT_FALSE(server_has("d"));
  // The download is complete in its final place, so the loop below must find no partial file left
  // behind in the state folder.
  EXPECT_EQ(read_text(local("c.txt")), "c");
  // Nothing of a transfer is left in the state folder.
  for (const auto& entry : fs::directory_iterator(local(".velto-sync"))) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
  }
}

TEST_F(EngineTest, EmptyPlanGivesAnEmptySummaryAndNoCallbacks) {
  Recorder recorder;
  // The final true hands over the empty plan as it is instead of computing one.
  const SyncSummary s = apply_plan(recorder, {}, {}, true);
  EXPECT_TRUE(recorder.ops.empty());
  EXPECT_EQ(operations(s), 0u);
  EXPECT_TRUE(s.activity.empty() && s.conflict_copies.empty() && s.conflict_records.empty());
}

// The folder `missing` does not exist on the server, which answers a PUT into it with 409. The
// download comes first because z.txt is less deep.
TEST_F(EngineTest, AFailedOperationIsReportedAndTheNextOneRuns) {
  write_text(local("missing/x.txt"), "x");
  server_->put_file("z.txt", "z");
  const std::vector<Op> plan = {{"missing/x.txt", OpKind::upload}, {"z.txt", OpKind::download}};
  Recorder recorder;
  const SyncSummary s = apply_plan(recorder, {}, plan, true);
  const std::string message = R"(upload missing/x.txt: PUT "missing/x.txt": 409)";
  // The callback hears of the upload and then of its error. The activity log below has one entry
  // for the failure, the error itself, so it holds two entries and not three.
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"download z.txt", "upload missing/x.txt",
                                                    "error " + message}));
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(s.downloads, 1u);
  EXPECT_EQ(s.uploads, 0u);
  ASSERT_EQ(s.activity.size(), 2u);
  EXPECT_EQ(s.activity[1], ActivityEntry::with_detail(s.activity[0].tsMs, "error", message));
  EXPECT_EQ(read_text(local("z.txt")), "z");
}

// The content must arrive completely before the local file is touched. Opening the target for
// writing first would leave it empty after the 404.
TEST_F(EngineTest, AFailedDownloadLeavesTheLocalFileAsItWas) {
  write_text(local("keep.txt"), "local content");
  // The server does not have the file: the GET fails after the plan was made.
  Recorder recorder;
  const SyncSummary s = apply_plan(recorder, {}, {{"keep.txt", OpKind::download}}, true);
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(recorder.ops.back(), R"(error download keep.txt: GET "keep.txt": 404)");
  EXPECT_EQ(read_text(local("keep.txt")), "local content");
}

// Two links in different positions. l.txt is the last segment, so the link itself is replaced by a
// regular file. `up` lies on the way to the file, so the path is refused before anything is
// written.
TEST_F(EngineTest, DownloadsReplaceALinkInsteadOfWritingThroughIt) {
  write_text(root_ / "outside.txt", "outside");
  fs::create_directories(local_dir());
  fs::create_symlink(root_ / "outside.txt", local("l.txt"));
  fs::create_directory_symlink(root_.path(), local("up"));
  server_->put_file("l.txt", "from server");
  server_->put_file("up/outside.txt", "evil");
  Recorder recorder;
  const SyncSummary s = apply_plan(
      recorder, {}, {{"l.txt", OpKind::download}, {"up/outside.txt", OpKind::download}}, true);
  EXPECT_EQ(s.downloads, 1u);
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(
      recorder.ops.back(),
      R"(error download up/outside.txt: local path "up/outside.txt": "up" is a symbolic link)");
  EXPECT_FALSE(fs::is_symlink(local("l.txt")));
  EXPECT_EQ(read_text(local("l.txt")), "from server");
  // The content behind the first link is unchanged, and it is also the file that the second
  // download would have reached.
  EXPECT_EQ(read_text(root_ / "outside.txt"), "outside");
}

TEST_F(EngineTest, FirstPassFetchesTheServerTreeIntoAMissingFolder) {
  server_->put_file("docs/a.txt", "a");
  server_->put_file("docs/deep/b.txt", "b");
  server_->make_folder("empty");
  Recorder recorder;
  const SyncSummary s = pass(recorder);
  EXPECT_EQ(recorder.statuses,
            (std::vector<std::string>{"Scanning…", "Applying 5 change(s)…", "Idle"}));
  // docs, docs/deep and empty make three folders, and two files bring it to the five changes
  // announced in the status.
  EXPECT_EQ(s.local_dirs, 3u);
  EXPECT_EQ(s.downloads, 2u);
  EXPECT_EQ(read_text(local("docs/deep/b.txt")), "b");
  EXPECT_TRUE(is_dir(local("empty")));
  const Journal journal = load_journal(local_dir());
  // Folders get journal entries as well, the empty one included. Without them a folder deleted
  // later could not be told from a new one.
  EXPECT_EQ(journal.size(), 5u);
  EXPECT_EQ(load_activity(local_dir()).size(), 5u);
  expect_up_to_date();
}

// Nothing is journalled yet, so the two versions have no common base. The server's version takes
// the path on both sides, and the local one moves to a stamped name that is uploaded in the same
// pass.
TEST_F(EngineTest, ConflictBetweenTwoFilesKeepsTheLocalVersionAsACopy) {
  write_text(local("doc.txt"), "mine");
  server_->put_file("doc.txt", "theirs");
  const SyncSummary s = pass();
  EXPECT_EQ(s.conflicts, 1u);
  ASSERT_EQ(s.conflict_copies.size(), 1u);
  const std::string copy = s.conflict_copies[0];
  EXPECT_TRUE(std::regex_match(copy, std::regex(R"(doc \(conflict )" + STAMP + R"(\)\.txt)")))
      << copy;
  EXPECT_EQ(read_text(local("doc.txt")), "theirs");
  EXPECT_EQ(read_text(local(copy)), "mine");
  EXPECT_EQ(on_server("doc.txt"), "theirs");
  EXPECT_EQ(on_server(copy), "mine");
  ASSERT_EQ(s.conflict_records.size(), 1u);
  EXPECT_EQ(s.conflict_records[0].path, "doc.txt");
  EXPECT_EQ(s.conflict_records[0].conflictCopy, copy);
  // The record is also written to disk, where a later resolve_conflict finds it.
  EXPECT_EQ(load_conflicts(local_dir()), s.conflict_records);
  // A quiet next pass means that the copy is journalled too; otherwise the copy, now on both
  // sides, would become a conflict itself.
  expect_up_to_date();
}

// Here the local side is a folder, which is renamed with its contents so that the server's file
// can take the path.
TEST_F(EngineTest, ConflictWithALocalFolderRenamesTheFolderAndFetchesTheFile) {
  write_text(local("p/inner.txt"), "inner");
  server_->put_file("p", "server file");
  const SyncSummary s = pass();
  EXPECT_EQ(s.conflicts, 1u);
  ASSERT_EQ(s.conflict_copies.size(), 1u);
  const std::string copy = s.conflict_copies[0];
  EXPECT_TRUE(std::regex_match(copy, std::regex(R"(p \(conflict )" + STAMP + R"(\))"))) << copy;
  EXPECT_EQ(read_text(local("p")), "server file");
  EXPECT_EQ(read_text(local(copy + "/inner.txt")), "inner");
  EXPECT_FALSE(server_has(copy));  // a folder copy is not sent by the conflict itself
  ASSERT_EQ(s.conflict_records.size(), 1u);
  // The renamed folder is an ordinary new folder for the next pass.
  const SyncSummary next = pass();
  // The renamed folder was not journalled, so it counts as new: one folder is made and its one
  // file uploaded.
  EXPECT_EQ(next.remote_dirs, 1u);
  EXPECT_EQ(next.uploads, 1u);
  EXPECT_EQ(on_server(copy + "/inner.txt"), "inner");
  expect_up_to_date();
}

TEST_F(EngineTest, ConflictWithAServerFolderMakesTheFolderInsteadOfFetchingIt) {
  write_text(local("p"), "my file");
  server_->put_file("p/in.txt", "in");
  Recorder recorder;
  const SyncSummary s = pass(recorder);
  // The conflict runs first because `p` is less deep than p/in.txt. It moves the local file away
  // and makes the folder that the download then needs.
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"conflict p", "download p/in.txt"}));
  EXPECT_EQ(s.errors, 0u);
  ASSERT_EQ(s.conflict_copies.size(), 1u);
  const std::string copy = s.conflict_copies[0];
  EXPECT_TRUE(is_dir(local("p")));
  EXPECT_EQ(read_text(local("p/in.txt")), "in");
  EXPECT_EQ(read_text(local(copy)), "my file");
  EXPECT_EQ(on_server(copy), "my file");
  EXPECT_TRUE(is_dir(server_->data_path("p")));
  EXPECT_EQ(load_conflicts(local_dir()).size(), 1u);
  expect_up_to_date();
}

// The plan says conflict, but by the time it runs there is no local file. The server's file is
// still fetched and the conflict counted, while no copy and no record are made, since a record
// would name a copy that does not exist.
TEST_F(EngineTest, ConflictWhoseLocalFileVanishedMakesNoCopy) {
  server_->put_file("gone.txt", "server");
  Recorder recorder;
  const SyncSummary s = apply_plan(recorder, {}, {{"gone.txt", OpKind::conflict}}, true);
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_TRUE(s.conflict_copies.empty());
  EXPECT_TRUE(s.conflict_records.empty());
  EXPECT_EQ(read_text(local("gone.txt")), "server");
}

TEST_F(EngineTest, ConflictCopiesNeverReplaceAnything) {
  write_text(local("n.txt"), "mine");
  server_->put_file("n.txt", "theirs");
  server_->put_file("m.txt", "theirs");
  write_text(local("m.txt"), "mine too");
  // Every name the stamp could give in the next seconds is taken: locally for n.txt, on the
  // server (as listed) for m.txt.
  const std::time_t now = std::time(nullptr);
  std::set<std::string> taken;
  // The stamp has a resolution of one second, so the names from two seconds ago to 29 seconds
  // ahead are all occupied. The operations have to run within that span for the test to prove
  // anything.
  for (std::time_t t = now - 2; t < now + 30; ++t) {
    write_text(local("n (conflict " + stamp_at(t) + ").txt"), "older copy");
    server_->put_file("m (conflict " + stamp_at(t) + ").txt", "older copy");
  }
  Recorder recorder;
  // apply_plan lists the server at this point, after the older copies were put there, so the names
  // taken on the server are known before a copy is named.
  const SyncSummary s =
      apply_plan(recorder, {}, {{"m.txt", OpKind::conflict}, {"n.txt", OpKind::conflict}}, true);
  EXPECT_EQ(s.conflicts, 2u);
  ASSERT_EQ(s.conflict_copies.size(), 2u);
  // With the stamped name taken the copy gets a counter, which starts at 2 and stands inside the
  // parentheses after the stamp.
  EXPECT_TRUE(std::regex_match(s.conflict_copies[0],
                               std::regex(R"(m \(conflict )" + STAMP + R"( 2\)\.txt)")))
      << s.conflict_copies[0];
  EXPECT_TRUE(std::regex_match(s.conflict_copies[1],
                               std::regex(R"(n \(conflict )" + STAMP + R"( 2\)\.txt)")))
      << s.conflict_copies[1];
  EXPECT_EQ(read_text(local(s.conflict_copies[1])), "mine");
  EXPECT_EQ(on_server(s.conflict_copies[0]), "mine too");
  for (std::time_t t = now - 2; t < now + 30; ++t) {
    EXPECT_EQ(read_text(local("n (conflict " + stamp_at(t) + ").txt")), "older copy");
    EXPECT_EQ(on_server("m (conflict " + stamp_at(t) + ").txt"), "older copy");
  }
}

// The plan holds one operation, for the folder. What happens to its contents is decided per entry
// against the journal: old.txt, sub and the link match and go, while edited.txt, new.txt and the
// empty folder fresh have no matching entry and stay. The .DS_Store file goes although it is not
// journalled.
TEST_F(EngineTest, DeletingAFolderKeepsWhatWasNeverSynchronised) {
  write_text(local("a/old.txt"), "old");
  write_text(local("a/edited.txt"), "edited");
  write_text(local("a/new.txt"), "new");
  write_text(local("a/sub/x.txt"), "x");
  write_text(local("a/.DS_Store"), "litter");
  fs::create_directories(local("a/fresh"));
  write_text(root_ / "target.txt", "target");
  fs::create_symlink(root_ / "target.txt", local("a/link"));
  // Takes size and time from the disk, so the entry matches the file exactly. lstat reads the link
  // itself rather than its target.
  const auto entry_of = [&](std::string_view rel) {
    struct stat st {};
    EXPECT_EQ(::lstat(local(rel).c_str(), &st), 0);
    return journal_file("t", st.st_size, to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  };
  Journal journal = {{"a", journal_dir()},
                     {"a/old.txt", entry_of("a/old.txt")},
                     {"a/edited.txt", entry_of("a/edited.txt")},
                     {"a/sub", journal_dir()},
                     {"a/sub/x.txt", entry_of("a/sub/x.txt")},
                     {"a/link", entry_of("a/link")}};
  // One byte of difference is enough for the file to count as edited here.
  journal["a/edited.txt"].size += 1;  // changed since the journal
  Recorder recorder;
  const SyncSummary s = apply_plan(recorder, journal, {{"a", OpKind::deleteLocal}}, true);
  // The folder counts as one deletion however many entries went, and keeping some of them is not
  // an error.
  EXPECT_EQ(s.local_deletes, 1u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_FALSE(present(local("a/old.txt")));
  EXPECT_FALSE(present(local("a/sub")));
  EXPECT_FALSE(present(local("a/link")));
  EXPECT_FALSE(present(local("a/.DS_Store")));
  EXPECT_EQ(read_text(local("a/edited.txt")), "edited");
  EXPECT_EQ(read_text(local("a/new.txt")), "new");
  EXPECT_TRUE(is_dir(local("a/fresh")));
  EXPECT_EQ(read_text(root_ / "target.txt"), "target");
}

// The folder is gone on the server but holds a new file here. In the first pass the upload runs
// before the deletions and fails for want of a server folder; then the synchronised file is
// removed and the new one kept.
TEST_F(EngineTest, AFileAddedToAFolderDeletedOnTheServerGoesBackUp) {
  write_text(local("a/synced.txt"), "synced");
  ASSERT_EQ(pass().errors, 0u);
  server_->remove_path("a");
  write_text(local("a/new.txt"), "new");
  const SyncSummary first = pass();
  EXPECT_EQ(first.errors, 1u);  // the upload into the deleted server folder
  EXPECT_EQ(read_text(local("a/new.txt")), "new");
  EXPECT_FALSE(present(local("a/synced.txt")));
  const SyncSummary second = pass();
  // This works only if the first pass dropped `a` from the journal. Were the entry still there,
  // the plan for a journalled folder missing on the server would be to delete it here.
  EXPECT_EQ(second.remote_dirs, 1u);
  EXPECT_EQ(second.uploads, 1u);
  EXPECT_EQ(on_server("a/new.txt"), "new");
  expect_up_to_date();
}

TEST_F(EngineTest, DeleteRemoteOfAFolderRemovesItWithItsContents) {
  server_->put_file("d/e.txt", "e");
  ASSERT_EQ(pass().errors, 0u);
  fs::remove_all(local("d"));
  Recorder recorder;
  const SyncSummary s = pass(recorder);
  // File and folder are planned separately, and the file is deleted first, so both deletions
  // succeed and count.
  EXPECT_EQ(s.remote_deletes, 2u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_FALSE(server_has("d"));
  expect_up_to_date();
}

TEST_F(EngineTest, AnEditMadeWhileAnotherFileIsSentIsNotTakenAsSynchronised) {
  write_text(local("quiet.txt"), "quiet");
  ASSERT_EQ(pass().errors, 0u);
  write_text(local("new.txt"), "new");
  Recorder recorder;
  recorder.on_op = [&](const std::string& kind, const std::string& path) {
    // The hook edits a file that has no part in this pass, so the edit falls between the first
    // listing and the end of the pass.
    if (kind == "upload" && path == "new.txt") write_text(local("quiet.txt"), "edited meanwhile");
  };
  EXPECT_EQ(pass(recorder).uploads, 1u);
  const SyncSummary next = pass();
  // The journal must still hold the old size and time of quiet.txt. Had they been taken from the
  // disk at the end, the edit would count as synchronised and stay here for good.
  EXPECT_EQ(next.uploads, 1u);
  EXPECT_EQ(next.conflicts, 0u);
  EXPECT_EQ(on_server("quiet.txt"), "edited meanwhile");
  expect_up_to_date();
}

// The edit hits a file that this same pass has already sent. The journal has to record a.txt as it
// was when uploaded, not as it is found at the end.
TEST_F(EngineTest, AFileEditedAfterItsUploadIsSentAgain) {
  write_text(local("a.txt"), "a");
  write_text(local("b.txt"), "b");
  Recorder recorder;
  recorder.on_op = [&](const std::string& kind, const std::string& path) {
    if (kind == "upload" && path == "b.txt") write_text(local("a.txt"), "a, edited after upload");
  };
  EXPECT_EQ(pass(recorder).uploads, 2u);
  // The hook depends on this order: a.txt must be finished when b.txt is reported.
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"upload a.txt", "upload b.txt"}));
  const SyncSummary next = pass();
  EXPECT_EQ(next.uploads, 1u);
  EXPECT_EQ(on_server("a.txt"), "a, edited after upload");
  expect_up_to_date();
}

TEST_F(EngineTest, AServerChangeAfterItsDownloadIsFetchedAgain) {
  server_->put_file("s1.txt", "one");
  server_->put_file("s2.txt", "two");
  Recorder recorder;
  recorder.on_op = [&](const std::string& kind, const std::string& path) {
    // The mirror image on the server: s1.txt is replaced once its download is over. The journal
    // must keep the tag of the content that was fetched, so that the newer tag stands out in the
    // next pass.
    if (kind == "download" && path == "s2.txt") server_->put_file("s1.txt", "one, changed later");
  };
  EXPECT_EQ(pass(recorder).downloads, 2u);
  const SyncSummary next = pass();
  EXPECT_EQ(next.downloads, 1u);
  EXPECT_EQ(next.conflicts, 0u);
  EXPECT_EQ(read_text(local("s1.txt")), "one, changed later");
  expect_up_to_date();
}

TEST_F(EngineTest, ADeletionMadeDuringAPassIsCarriedOverByTheNext) {
  write_text(local("gone.txt"), "gone");
  ASSERT_EQ(pass().errors, 0u);
  write_text(local("x.txt"), "x");
  Recorder recorder;
  // The hook runs at whatever operation is reported, here the upload of x.txt. fs::remove returns
  // false if the file is already gone, so a repeat would do no harm.
  recorder.on_op = [&](const std::string&, const std::string&) { fs::remove(local("gone.txt")); };
  pass(recorder);
  const SyncSummary next = pass();
  // gone.txt is now on the server only. Its journal entry must survive the first pass, or the file
  // would look new on the server and be downloaded again.
  EXPECT_EQ(next.remote_deletes, 1u);
  EXPECT_FALSE(server_has("gone.txt"));
  expect_up_to_date();
}

TEST_F(EngineTest, APassCutOffAfterItsOperationsCausesNoConflicts) {
  server_->put_file("a.txt", "a");
  server_->put_file("dir/b.txt", "b");
  write_text(local("c.txt"), "c");
  write_text(local("d.txt"), "mine");
  server_->put_file("d.txt", "theirs");
  // The operations run, then the process "dies": no second listing, no saved journal.
  Recorder cut;
  // With no plan given, apply_plan works one out from the real trees, so this is a full first pass
  // up to the last operation.
  const SyncSummary s = apply_plan(cut, {});
  ASSERT_EQ(s.errors, 0u);
  ASSERT_EQ(s.conflicts, 1u);
  // A line cut off by the kill is not used.
  {
    // Appending half a line imitates a kill in the middle of a write. The entries before it must
    // still be used.
    std::ofstream pending(local(".velto-sync/journal.pending"), std::ios::app);
    pending << R"({"path":"a.txt","entry":{"type":"fi)";
  }
  write_text(local(".velto-sync/download-abc123.part"), "half a download");
  // The agreements written while the operations ran stand in for the journal that was not saved.
  // Without them a.txt, dir/b.txt, c.txt and d.txt would be on both sides with no entry, and the
  // files would all become conflicts.
  const SyncSummary after = pass();
  EXPECT_EQ(after.conflicts, 0u);
  EXPECT_EQ(after.uploads, 0u);
  EXPECT_EQ(after.errors, 0u);
  // An upload answered without a tag is fetched once more; the content is the same.
  expect_up_to_date();
  EXPECT_FALSE(present(local(".velto-sync/journal.pending")));
  // The pass clears away both the consumed pending file and the abandoned partial download.
  EXPECT_FALSE(present(local(".velto-sync/download-abc123.part")));
  EXPECT_EQ(read_text(local("d.txt")), "theirs");
}

TEST_F(EngineTest, AChangedPairingDiscardsThePendingAgreements) {
  server_->put_file("a.txt", "a");
  Recorder cut;
  ASSERT_EQ(apply_plan(cut, {}).downloads, 1u);
  // The stored pairing now names another server, so what was agreed on earlier does not apply to
  // the current one.
  ASSERT_OK(save_pairing(local_dir(), Pairing{"http://elsewhere", "x@y", ""}));
  Recorder recorder;
  const SyncSummary s = pass(recorder);
  // Without an applicable journal a file on both sides is a conflict.
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_FALSE(present(local(".velto-sync/journal.pending")));
  // The pass stores the pairing it really used, so the next one can rely on the new journal.
  EXPECT_EQ(load_pairing(local_dir()), (Pairing{server_->server_url(), server_->email(), ""}));
}

// Exclusion works in both directions: skip.tmp is not sent, cache is not fetched, and neither gets
// a journal entry. The blanks around " cache " are ignored, and excluding a folder covers what
// lies in it.
TEST_F(EngineTest, ExcludedPathsTakeNoPartAnywhere) {
  write_text(local("keep.txt"), "k");
  write_text(local("skip.tmp"), "s");
  server_->put_file("cache/x", "x");
  SyncConfig c = config();
  c.excludes = {"*.tmp", " cache "};
  Recorder recorder;
  const Result<SyncSummary> s = sync_once(c, recorder.reporter());
  ASSERT_OK(s);
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"upload keep.txt"}));
  EXPECT_FALSE(server_has("skip.tmp"));
  EXPECT_FALSE(present(local("cache")));
  const Journal journal = load_journal(local_dir());
  EXPECT_EQ(journal.size(), 1u);
  EXPECT_TRUE(journal.contains("keep.txt"));
}

// A listing that fails must not pass for an empty server: with a journal in place, that would plan
// the deletion of all local files.
TEST_F(EngineTest, AFailingFirstListingEndsThePassBeforeAnyOperation) {
  SyncConfig c = config();
  c.password = "wrong";
  write_text(local("a.txt"), "a");
  Recorder recorder;
  const Result<SyncSummary> s = sync_once(c, recorder.reporter());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, R"(PROPFIND "": 401)");
  // Neither "Applying" nor "Idle" follows, as the error goes back to the caller right after the
  // scan began.
  EXPECT_EQ(recorder.statuses, (std::vector<std::string>{"Scanning…"}));
  EXPECT_TRUE(recorder.ops.empty());
  EXPECT_FALSE(present(local(".velto-sync/journal.json")));
}

TEST(ListRemoteTree, ListsEachFolderOnceWhateverTheServerAnswers) {
  // Every folder's listing names the whole tree again, the listed folder's ancestors too.
  test::ScriptedServer scripted;
  const std::string root = "/dav/files/u%40example.org";
  test::CannedResponse answer;
  answer.status = 207;
  // Builds one entry of a multistatus answer: a folder carries the collection type, a file a tag.
  // The user's @ is written as %40 in the path.
  const auto item = [&](const std::string& href, bool folder) {
    return "<d:response><d:href>" + root + href + "</d:href><d:propstat><d:prop>" +
           (folder ? "<d:resourcetype><d:collection/></d:resourcetype>"
                   : "<d:getetag>\"1\"</d:getetag>") +
           "</d:prop></d:propstat></d:response>\n";
  };
  answer.body = "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\">\n" + item("/", true) +
                item("/a/", true) + item("/a/b/", true) + item("/a/b/f.txt", false) +
                "</d:multistatus>\n";
  // The same answer goes out for each request, so a walk that followed all the folders it is told
  // about would not end.
  scripted.set_fallback(answer);
  WebDavClient client(scripted.url(), "u@example.org", "pw", "");
  const Result<RemoteTree> tree = list_remote_tree(client);
  ASSERT_OK(tree);
  std::vector<std::string> keys;
  for (const auto& [path, entry] : *tree) keys.push_back(path);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/b", "a/b/f.txt"}));
  // Three requests, one each for the root, `a` and a/b. The root is not part of the resulting
  // tree.
  EXPECT_EQ(scripted.requests().size(), 3u);
}

// Exact requests, and a server that refuses what it is asked.
class ScriptedEngineTest : public ::testing::Test {
 protected:
  WebDavClient client() const { return WebDavClient(scripted_.url(), "u@example.org", "pw", ""); }
  // Runs a plan without listing anything: the caller supplies the server tree and the journal as
  // the basis. The reporter has no callbacks set, so apply_ops has to cope with empty ones.
  SyncSummary apply(const RemoteTree& server, const Journal& journal, std::vector<Op> plan) {
    WebDavClient dav = client();
    Agreements agreements;
    return apply_ops(dav, dir_.path(), std::move(plan), Reporter{}, PlanBasis{server, journal},
                     agreements);
  }

  test::ScriptedServer scripted_;
  TempDir dir_;
};

TEST_F(ScriptedEngineTest, DeletesAServerFolderByItsFolderUrl) {
  test::CannedResponse done;
  done.status = 204;
  scripted_.set_fallback(done);
  const RemoteTree server = {{"d", remote_dir("d")}, {"f.txt", remote_file("f.txt", "1")}};
  const SyncSummary s =
      apply(server, {}, {{"d", OpKind::deleteRemote}, {"f.txt", OpKind::deleteRemote}});
  EXPECT_EQ(s.remote_deletes, 2u);
  const std::vector<test::RecordedRequest> sent = scripted_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "DELETE");
  // The given server tree says that `d` is a folder, hence the trailing slash, which f.txt does
  // not get.
  EXPECT_EQ(sent[0].target, "/dav/files/u%40example.org/d/");
  EXPECT_EQ(sent[1].target, "/dav/files/u%40example.org/f.txt");
}

TEST_F(ScriptedEngineTest, AConflictCutShortNeverLeavesTheJournalClaimingThePath) {
  // The server has a folder where the journal knew a file; the local file was edited.
  write_text(dir_ / "p", "edited here");
  // The journal on disk still names `p` as a file and stays like this, since apply_ops does not
  // save it.
  ASSERT_OK(save_journal(dir_.path(), {{"p", journal_file("t", 1, 1)}}));
  test::CannedResponse refused;
  refused.status = 500;
  scripted_.set_fallback(refused);  // the copy's upload fails after the rename
  const SyncSummary s =
      apply({{"p", remote_dir("p")}}, load_journal(dir_.path()), {{"p", OpKind::conflict}});
  EXPECT_EQ(s.errors, 1u);
  // The rename has happened but the new folder has not been made, so `p` is missing here while the
  // server has it. With the old entry that looks just like a local deletion.
  EXPECT_FALSE(present(dir_ / "p"));
  // A pass that starts from here must not take the missing local file for a deletion and
  // remove the server's folder.
  EXPECT_FALSE(load_journal_with_pending(dir_.path()).contains("p"));
  const std::vector<test::RecordedRequest> sent = scripted_.requests();
  // One PUT and nothing else: after the refusal the operation stops, with no second try and no
  // request that touches the server's folder.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
}

// The state folder's name and .DS_Store are left out at any depth, so `sub` arrives empty.
// Fetching the server's journal.json would overwrite the one this side works with.
TEST_F(EngineTest, ServerEntriesNamedLikeTheStateFolderAreNeverFetched) {
  server_->put_file(".velto-sync/journal.json", R"({"x":{"type":"file"}})");
  server_->put_file("sub/.velto-sync/conflicts.json", "[]");
  server_->put_file(".DS_Store", "litter");
  const SyncSummary s = pass();
  EXPECT_EQ(s.local_dirs, 1u);  // sub
  EXPECT_EQ(s.downloads, 0u);
  EXPECT_FALSE(present(local(".DS_Store")));
  EXPECT_FALSE(load_journal(local_dir()).contains("x"));
  expect_up_to_date();
}

// --- Conflict resolution -----------------------------------------------------------------

class ResolveTest : public EngineTest {
 protected:
  // Leaves doc.txt in conflict: "theirs" at the path, "mine" in the copy on both sides.
  std::string make_conflict(std::string_view rel = "doc.txt") {
    write_text(local(rel), "mine");
    server_->put_file(rel, "theirs");
    const SyncSummary s = pass();
    EXPECT_EQ(s.conflict_copies.size(), 1u);
    // An empty name is returned when no copy was made; the failed check above already reports
    // that, and indexing an empty list is avoided.
    return s.conflict_copies.empty() ? std::string() : s.conflict_copies[0];
  }
  Result<void> resolve(std::string_view rel, Resolution::Value value) {
    // Goes through the same config as the passes, so the resolution acts on the same folder and
    // server.
    return resolve_conflict(config(), rel, Resolution{value});
  }
};

// The copy's content goes back to the original path on both sides, then the copy disappears from
// both and the record is closed.
TEST_F(ResolveTest, KeepLocalPutsTheLocalVersionOnBothSides) {
  const std::string copy = make_conflict();
  ASSERT_OK(resolve("doc.txt", Resolution::KeepLocal));
  EXPECT_EQ(read_text(local("doc.txt")), "mine");
  EXPECT_EQ(on_server("doc.txt"), "mine");
  EXPECT_FALSE(present(local(copy)));
  EXPECT_FALSE(server_has(copy));
  EXPECT_TRUE(load_conflicts(local_dir()).empty());
  const std::vector<ActivityEntry> log = load_activity(local_dir());
  ASSERT_FALSE(log.empty());
  // New log entries go to the end, so the last one belongs to the resolution and not to the pass
  // that made the conflict.
  EXPECT_EQ(log.back().kind, "resolveKeepLocal");
  EXPECT_EQ(log.back().path, "doc.txt");
  EXPECT_TRUE(load_journal(local_dir()).contains("doc.txt"));
  // The journal must hold the new doc.txt and no longer hold the copy, or the next pass would find
  // something to do.
  expect_up_to_date();
}

// The path already holds the server's version after the conflict, so dropping the copy on both
// sides is all that is left to do.
TEST_F(ResolveTest, KeepRemoteDropsTheCopyOnBothSides) {
  const std::string copy = make_conflict();
  ASSERT_OK(resolve("doc.txt", Resolution::KeepRemote));
  EXPECT_EQ(read_text(local("doc.txt")), "theirs");
  EXPECT_FALSE(present(local(copy)));
  EXPECT_FALSE(server_has(copy));
  EXPECT_TRUE(load_conflicts(local_dir()).empty());
  EXPECT_EQ(load_activity(local_dir()).back().kind, "resolveKeepRemote");
  expect_up_to_date();
  // Repeating it finds no record any more.
  const Result<void> again = resolve("doc.txt", Resolution::KeepRemote);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, R"(no unresolved conflict for "doc.txt")");
}

// Both versions stay as ordinary files. What changes is the list of open conflicts and the log.
TEST_F(ResolveTest, KeepBothTouchesNoFile) {
  const std::string copy = make_conflict();
  ASSERT_OK(resolve("doc.txt", Resolution::KeepBoth));
  EXPECT_EQ(read_text(local("doc.txt")), "theirs");
  EXPECT_EQ(read_text(local(copy)), "mine");
  EXPECT_EQ(on_server(copy), "mine");
  EXPECT_TRUE(load_conflicts(local_dir()).empty());
  EXPECT_EQ(load_activity(local_dir()).back().kind, "resolveKeepBoth");
  expect_up_to_date();
}

TEST_F(ResolveTest, FailuresLeaveTheRecordInPlace) {
  const std::string copy = make_conflict();
  const std::vector<Conflict> before = load_conflicts(local_dir());

  // The path must match the record exactly: another letter case or an empty path finds nothing,
  // even while a conflict is open.
  for (const char* path : {"nope.txt", "Doc.txt", ""}) {
    SCOPED_TRACE(path);
    const Result<void> missing = resolve(path, Resolution::KeepBoth);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no unresolved conflict for " + quoted(path));
  }

  // Keeping the local version needs the copy's content. With the copy gone the call fails before
  // it changes doc.txt or the record, so another choice is still possible.
  fs::remove(local(copy));
  const Result<void> no_copy = resolve("doc.txt", Resolution::KeepLocal);
  ASSERT_FALSE(no_copy);
  EXPECT_EQ(no_copy.error().message, local(copy).string() + ": No such file or directory");
  EXPECT_EQ(load_conflicts(local_dir()), before);
  EXPECT_EQ(read_text(local("doc.txt")), "theirs");

  // Dropping a copy that is gone locally (and then on the server) still succeeds.
  ASSERT_OK(resolve("doc.txt", Resolution::KeepRemote));
  // The server's copy is removed although the local one was already missing; a resolution that
  // stopped halfway can be finished this way.
  EXPECT_FALSE(server_has(copy));
  EXPECT_TRUE(load_conflicts(local_dir()).empty());
}

TEST_F(ResolveTest, AFolderCopyCannotBeKeptButCanBeDropped) {
  write_text(local("p/inner.txt"), "inner");
  server_->put_file("p", "server file");
  const SyncSummary s = pass();
  ASSERT_EQ(s.conflict_copies.size(), 1u);
  const std::string copy = s.conflict_copies[0];
  // Keeping needs a file it can read, and the copy made from a local folder is a folder. The error
  // leaves the record open.
  const Result<void> keep = resolve("p", Resolution::KeepLocal);
  ASSERT_FALSE(keep);
  EXPECT_EQ(keep.error().message, local(copy).string() + ": Is a directory");
  EXPECT_EQ(load_conflicts(local_dir()).size(), 1u);
  ASSERT_OK(resolve("p", Resolution::KeepRemote));
  // The renamed folder goes with its contents. It had not been uploaded, so its absence on the
  // server must not count as a failure.
  EXPECT_FALSE(present(local(copy)));
  EXPECT_EQ(read_text(local("p")), "server file");
  EXPECT_TRUE(load_conflicts(local_dir()).empty());
  expect_up_to_date();
}

TEST_F(ResolveTest, RecordsNamingPathsOutsideTheFolderAreRefused) {
  make_conflict();
  write_text(root_ / "victim.txt", "precious");
  struct Case {
    Conflict record;
    Resolution::Value choice;
    std::string message;
  };
  // Records are read from a file in the local folder, so their paths are checked again before use.
  // The cases cover a path leading upwards as the original and as the copy, an absolute path, and
  // an empty one, which would stand for the local folder itself.
  const Case cases[] = {
      {{"../victim.txt", "doc (copy).txt", 1},
       Resolution::KeepLocal,
       R"(local path "../victim.txt": the segment ".." would leave the local folder)"},
      {{"doc.txt", "../victim.txt", 1},
       Resolution::KeepRemote,
       R"(local path "../victim.txt": the segment ".." would leave the local folder)"},
      {{"doc.txt", (root_ / "victim.txt").string(), 1},
       Resolution::KeepRemote,
       R"(conflict record for "doc.txt": )" + quoted((root_ / "victim.txt").string()) +
           " is not a relative path inside the local folder"},
      {{"doc.txt", "", 1},
       Resolution::KeepRemote,
       R"(conflict record for "doc.txt": "" is not a relative path inside the local folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.path + " / " + c.record.conflictCopy);
    // Replaces the list with the one record under test, so the cases do not affect each other.
    ASSERT_OK(save_conflicts(local_dir(), {c.record}));
    const Result<void> got = resolve(c.record.path, c.choice);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(read_text(root_ / "victim.txt"), "precious");
    // A refused record stays in the list, and the file outside keeps its content.
    EXPECT_EQ(load_conflicts(local_dir()), std::vector<Conflict>{c.record});
  }
  EXPECT_EQ(read_text(local("doc.txt")), "theirs");
}

TEST_F(ResolveTest, ResolvingDoesNotAbsorbAnUnrelatedEdit) {
  write_text(local("other.txt"), "other");
  // The pass inside make_conflict also uploads other.txt and journals it, so the write below is an
  // edit to a known file.
  make_conflict();
  write_text(local("other.txt"), "other, edited since");
  ASSERT_OK(resolve("doc.txt", Resolution::KeepBoth));
  const SyncSummary next = pass();
  // Resolving may update the journal for the conflict's own paths only. Recording other.txt from
  // the disk at that moment would hide its edit from this pass.
  EXPECT_EQ(next.uploads, 1u);
  EXPECT_EQ(next.conflicts, 0u);
  EXPECT_EQ(on_server("other.txt"), "other, edited since");
}

TEST_F(ResolveTest, KeepLocalRecreatesAMissingFolder) {
  make_conflict();
  // A hand-made record whose file lies in a folder that is gone locally.
  server_->make_folder("gone");
  write_text(local("mine.txt"), "kept version");
  // The record is written by hand, and its copy mine.txt was never uploaded. Removing the copy on
  // the server therefore meets nothing there, which must not make the resolution fail.
  ASSERT_OK(save_conflicts(local_dir(), {{"gone/doc.txt", "mine.txt", 1}}));
  ASSERT_OK(resolve("gone/doc.txt", Resolution::KeepLocal));
  // The folder exists on the server but not here, so it has to be created before the file can be
  // put in place.
  EXPECT_EQ(read_text(local("gone/doc.txt")), "kept version");
  EXPECT_EQ(on_server("gone/doc.txt"), "kept version");
  EXPECT_FALSE(present(local("mine.txt")));
}
}  // namespace
}  // namespace velto
