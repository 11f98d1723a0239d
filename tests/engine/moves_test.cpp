/*
 * Checks how moves are recognised from a server tree, a local tree and a journal, and which plan
 * follows. Cases are short texts parsed into those three maps. find_moves runs first and rewrites
 * the maps in place, as if the moves were already done; reconcile then needs the same rewritten
 * maps together with the moves, and plans what is left. The table tests compare both results as
 * texts, while the last four look directly at the maps, the deletion count or the pointers held by
 * an operation.
 */
#include "sync/engine/moves.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine/plan.h"
#include "sync/local/scan.h"

namespace velto::test {
namespace {

// Entries written as texts, so that a case reads as a listing. Every file is 10 bytes long.
//   server:  "a=t"  a file tagged "t" (W/t weak), "d/" a folder
//   local:   "a#1"  a file with inode 1 at time 1000, "a#1~" the same file changed (time
//            2000), "d/#5" a folder with inode 5
//   journal: "a=t#1" a file agreed with tag "t" at time 1000, inode 1 ("#0": no inode known),
//            "d/#5" a folder
struct Given {
  std::string path;
  std::string tag;
  std::uint64_t inode = 0;
  bool folder = false;
  // Read by local_of alone; on a server or journal item the mark would be stripped without effect.
  bool changed = false;
};

// Strips the marks from the end inwards, so each test sees its own mark last: "d/#5" loses "#5"
// before the slash is looked for. For "a=W/t#1" the inode is 1, the tag is first quoted whole as
// "W/t" and then rewritten to W/"t", and the path is a. A path in a case must not contain "=",
// because the first one ends it.
Given parse(std::string_view text) {
  Given given;
  if (text.ends_with('~')) {
    given.changed = true;
    text.remove_suffix(1);
  }
  if (const std::size_t hash = text.rfind('#'); hash != std::string_view::npos) {
    // strtoull reads up to a terminator, which a string_view does not promise, so the digits are
    // copied into a string first.
    given.inode = std::strtoull(std::string(text.substr(hash + 1)).c_str(), nullptr, 10);
    text = text.substr(0, hash);
  }
  if (const std::size_t equals = text.find('='); equals != std::string_view::npos) {
    // Tags are stored with their quotes. "b=" thus gives a pair of quotes with nothing between
    // them, the form used by the case without a tag.
    given.tag = "\"" + std::string(text.substr(equals + 1)) + "\"";
    if (given.tag.starts_with("\"W/")) given.tag = "W/\"" + given.tag.substr(3);
    text = text.substr(0, equals);
  }
  if (text.ends_with('/')) {
    given.folder = true;
    text.remove_suffix(1);
  }
  given.path = std::string(text);
  return given;
}

// Shared by the local tree and the journal, so that the inode number alone decides whether two ids
// are equal.
constexpr std::uint64_t DEVICE = 42;

RemoteTree server_of(const std::vector<std::string>& items) {
  RemoteTree tree;
  for (const std::string& item : items) {
    const Given s = parse(item);
    tree.emplace(s.path, RemoteEntry{s.tag, s.folder ? 0 : 10, s.folder});
  }
  return tree;
}

LocalTree local_of(const std::vector<std::string>& items) {
  LocalTree tree;
  for (const std::string& item : items) {
    const Given s = parse(item);
    const LocalId id{DEVICE, s.inode};
    // Size 10 and time 1000 are the values journal_of writes, so an unmarked file counts as
    // unchanged. With "~" only the time differs, 2000 against 1000; the inode and size stay the
    // same.
    tree.emplace(s.path, s.folder ? LocalEntry{0, 0, true, id}
                                  : LocalEntry{10, s.changed ? 2000 : 1000, false, id});
  }
  return tree;
}

Journal journal_of(const std::vector<std::string>& items) {
  Journal journal;
  for (const std::string& item : items) {
    const Given s = parse(item);
    const LocalId id{DEVICE, s.inode};
    journal.emplace(s.path, s.folder ? JournalEntry{NodeType::Dir, "", 0, 0, id}
                                     : JournalEntry{NodeType::File, s.tag, 10, 1000, id});
  }
  return journal;
}

template <typename Map>
std::set<std::string> keys_of(const Map& map) {
  std::set<std::string> keys;
  for (const auto& item : map) keys.emplace(item.first);
  return keys;
}

// A move without a kind needs no operation, as both sides already made it; it is written as
// "agreed".
std::vector<std::string> move_texts(const std::vector<Move>& moves) {
  std::vector<std::string> out;
  for (const Move& m : moves) {
    out.push_back(m.from + " → " + m.to + " " +
                  (m.kind ? std::string(label(*m.kind)) : std::string("agreed")));
  }
  return out;
}

// Keeps the plan's order, so the cases check the sequence of operations as well as their presence.
std::vector<std::string> op_texts(const std::vector<Op>& plan) {
  std::vector<std::string> out;
  for (const Op& op : plan) out.push_back(std::string(label(op.kind)) + " " + shown_path(op));
  return out;
}

struct Case {
  const char* what;
  std::vector<std::string> server, local, journal;
  // Paths are written as they stand when the move's turn comes: after "d → e", a file inside the
  // folder is named e/x and no longer d/x.
  std::vector<std::string> moves;  // what find_moves finds
  std::vector<std::string> plan;   // what reconcile then plans
};

void check(const Case& c) {
  SCOPED_TRACE(c.what);
  // These are not const because find_moves changes them. Passing freshly built maps to reconcile
  // would make it plan against the old paths.
  RemoteTree server = server_of(c.server);
  LocalTree local = local_of(c.local);
  Journal journal = journal_of(c.journal);
  const std::vector<Move> moves = find_moves(server, local, journal, {});
  EXPECT_EQ(move_texts(moves), c.moves);
  EXPECT_EQ(op_texts(reconcile(server, local, journal, moves)), c.plan);
}

// A local move is told by the inode: the journal has inode 1 at a, the disk has it at b, and the
// server still holds a. One moveRemote then replaces a delete and an upload.
TEST(FindMoves, CarriesWhatMovedLocallyToTheServerInOneMove) {
  // Expected plans are in order of path, with a move placed at its new path, so "deleteRemote d"
  // comes before "moveRemote d/x → x". Once d → e is applied, the rest is compared under e: in the
  // case with server changes, x has tag t2 against t and is downloaded, new is downloaded, and y,
  // gone on the server, is uploaded again because moving it here outweighs the deletion there.
  const Case cases[] = {
      {"a file renamed", {"a=t"}, {"b#1"}, {"a=t#1"}, {"a → b moveRemote"}, {"moveRemote a → b"}},
      {"a name that differs only in case",
       {"a.txt=t"},
       {"A.txt#1"},
       {"a.txt=t#1"},
       {"a.txt → A.txt moveRemote"},
       {"moveRemote a.txt → A.txt"}},
      {"into a new folder, which is made first",
       {"a=t"},
       {"n/#9", "n/a#1"},
       {"a=t#1"},
       {"a → n/a moveRemote"},
       {"mkdirRemote n", "moveRemote a → n/a"}},
      {"a folder with all it holds",
       {"d/", "d/x=t", "d/s/", "d/s/y=u"},
       {"e/#5", "e/x#6", "e/s/#7", "e/s/y#8"},
       {"d/#5", "d/x=t#6", "d/s/#7", "d/s/y=u#8"},
       {"d → e moveRemote"},
       {"moveRemote d → e"}},
      {"a folder, and a file inside it renamed too",
       {"d/", "d/x=t", "d/k=k"},
       {"e/#5", "e/z#6", "e/k#8"},
       {"d/#5", "d/x=t#6", "d/k=k#8"},
       {"d → e moveRemote", "e/x → e/z moveRemote"},
       {"moveRemote d → e", "moveRemote e/x → e/z"}},
      {"a file moved out of a folder that is then deleted",
       {"d/", "d/x=t"},
       {"x#6"},
       {"d/#5", "d/x=t#6"},
       {"d/x → x moveRemote"},
       {"deleteRemote d", "moveRemote d/x → x"}},
      {"a folder, then a file inside it changed here",
       {"d/", "d/x=t", "d/y=u"},
       {"e/#5", "e/x#6~", "e/y#7"},
       {"d/#5", "d/x=t#6", "d/y=u#7"},
       {"d → e moveRemote"},
       {"moveRemote d → e", "upload e/x"}},
      {"a folder, while the server changed, added and deleted inside the old one: what it "
       "deleted was moved here, and goes back",
       {"d/", "d/x=t2", "d/new=n"},
       {"e/#5", "e/x#6", "e/y#7"},
       {"d/#5", "d/x=t#6", "d/y=u#7"},
       {"d → e moveRemote"},
       {"moveRemote d → e", "download e/new", "download e/x", "upload e/y"}},
      {"a folder, then a file inside it deleted here",
       {"d/", "d/x=t", "d/y=u"},
       {"e/#5", "e/x#6"},
       {"d/#5", "d/x=t#6", "d/y=u#7"},
       {"d → e moveRemote"},
       {"moveRemote d → e", "deleteRemote e/y"}},
      {"a folder, and a file moved on out of it to a path that sorts first: the file goes the "
       "usual way, after the folder",
       {"b/", "b/w=u", "b/x=t"},
       {"z/#5", "z/w#7", "y#6"},
       {"b/#5", "b/w=u#7", "b/x=t#6"},
       {"b → z moveRemote"},
       {"upload y", "moveRemote b → z", "deleteRemote z/x"}},
      {"a file, while the server changed it",
       {"a=t2"},
       {"b#1"},
       {"a=t#1"},
       {"a → b moveRemote"},
       {"moveRemote a → b", "download b"}},
  };
  for (const Case& c : cases) check(c);
}

// Server entries carry no inode, so a move there is told by the tag: the one a gone file had in
// the journal turns up at a single new path. A folder is followed through its files; when d/x
// lands in e and d/y in g, there is no one target and each file moves alone.
TEST(FindMoves, CarriesWhatMovedOnTheServerToTheLocalFolderInOneRename) {
  // In the case with three later changes, d → e comes first. Then e/k is matched to e/z by tag k,
  // e/n has no counterpart and is downloaded, and e/y has no tag left on the server and is deleted
  // here. A file changed here still moves, because the tag is compared with the journal, not with
  // the local content; its upload follows at the new path.
  const Case cases[] = {
      {"a file renamed", {"b=t"}, {"a#1"}, {"a=t#1"}, {"a → b moveLocal"}, {"moveLocal a → b"}},
      {"a file renamed there and changed here",
       {"b=t"},
       {"a#1~"},
       {"a=t#1"},
       {"a → b moveLocal"},
       {"moveLocal a → b", "upload b"}},
      {"into a new folder",
       {"n/", "n/b=t"},
       {"a#1"},
       {"a=t#1"},
       {"a → n/b moveLocal"},
       {"mkdirLocal n", "moveLocal a → n/b"}},
      {"a folder",
       {"e/", "e/x=t", "e/s/", "e/s/y=u"},
       {"d/#5", "d/x#6", "d/s/#7", "d/s/y#8"},
       {"d/#5", "d/x=t#6", "d/s/#7", "d/s/y=u#8"},
       {"d → e moveLocal"},
       {"moveLocal d → e"}},
      {"a folder into another folder, keeping its name",
       {"archive/", "archive/d/", "archive/d/x=t"},
       {"archive/#3", "d/#5", "d/x#6"},
       {"archive/#3", "d/#5", "d/x=t#6"},
       {"d → archive/d moveLocal"},
       {"moveLocal d → archive/d"}},
      {"a folder, where the server then added, deleted and renamed inside",
       {"e/", "e/x=t", "e/n=n", "e/z=k"},
       {"d/#5", "d/x#6", "d/y#7", "d/k#8"},
       {"d/#5", "d/x=t#6", "d/y=u#7", "d/k=k#8"},
       {"d → e moveLocal", "e/k → e/z moveLocal"},
       {"moveLocal d → e", "download e/n", "deleteLocal e/y", "moveLocal e/k → e/z"}},
      {"a folder, while a file inside it was deleted here: it was moved there, and comes back",
       {"e/", "e/x=t", "e/y=u"},
       {"d/#5", "d/x#6"},
       {"d/#5", "d/x=t#6", "d/y=u#7"},
       {"d → e moveLocal"},
       {"moveLocal d → e", "download e/y"}},
      {"a folder whose files went to two places: each file moves",
       {"e/", "e/x=t", "g/", "g/y=u"},
       {"d/#5", "d/x#6", "d/y#7"},
       {"d/#5", "d/x=t#6", "d/y=u#7"},
       {"d/x → e/x moveLocal", "d/y → g/y moveLocal"},
       {"deleteLocal d", "mkdirLocal e", "moveLocal d/x → e/x", "mkdirLocal g",
        "moveLocal d/y → g/y"}},
      {"a folder, while a file was moved into it here",
       {"b/", "b/k=k", "x=t"},
       {"a/#5", "a/k#8", "a/z#1"},
       {"a/#5", "a/k=k#8", "x=t#1"},
       {"a → b moveLocal", "x → b/z moveRemote"},
       {"moveLocal a → b", "moveRemote x → b/z"}},
      {"a weak tag in the journal, strong on the server",
       {"b=t"},
       {"a#1"},
       {"a=W/t#1"},
       {"a → b moveLocal"},
       {"moveLocal a → b"}},
  };
  for (const Case& c : cases) check(c);
}

// Server and disk already show the new path, so nothing has to be done on either side and the plan
// for a plain file is empty.
TEST(FindMoves, AgreesOnTheSameMoveMadeOnBothSides) {
  // After an agreed folder move the contents are still compared: y has tag u2 against u in the
  // journal and is downloaded. A file missing on one side comes back from the other, since the
  // side that still has it also moved it.
  const Case cases[] = {
      {"a file", {"b=t"}, {"b#1"}, {"a=t#1"}, {"a → b agreed"}, {}},
      {"a folder, one file changed on the server since",
       {"e/", "e/x=t", "e/y=u2"},
       {"e/#5", "e/x#6", "e/y#7"},
       {"d/#5", "d/x=t#6", "d/y=u#7"},
       {"d → e agreed"},
       {"download e/y"}},
      {"a folder, one file deleted on each side since: both come back",
       {"e/", "e/x=t", "e/z=v"},
       {"e/#5", "e/y#7", "e/z#8"},
       {"d/#5", "d/x=t#6", "d/y=u#7", "d/z=v#8"},
       {"d → e agreed"},
       {"download e/x", "upload e/y"}},
  };
  for (const Case& c : cases) check(c);
}

// Without a sure match the ordinary comparison takes over, with deletes, uploads, downloads and
// conflicts. That may transfer content again, but it never puts one file's content under another's
// name on a guess.
TEST(FindMoves, TakesNothingForAMoveThatCannotBeToldForSure) {
  // The doubts are of three kinds. The evidence may be weak or ambiguous: inode 1 at both b and c,
  // one tag on two files, or a weak tag on the server. An end may be taken or gone, as when b
  // already exists or a was deleted. Or a parent folder may be a file, or deleted, on the other
  // side. A folder's inode alone is not enough either: x/f#7~ has the old inode but time 2000
  // against 1000, so it does not prove that x is the old a.
  const Case cases[] = {
      {"changed where it moved", {"a=t"}, {"b#1~"}, {"a=t#1"}, {}, {"deleteRemote a", "upload b"}},
      {"deleted on the server", {}, {"b#1"}, {"a=t#1"}, {}, {"upload b"}},
      {"something at the new path on the server",
       {"a=t", "b=u"},
       {"b#1"},
       {"a=t#1"},
       {},
       {"deleteRemote a", "conflict b"}},
      {"a folder on the server where the file was",
       {"a/"},
       {"b#1"},
       {"a=t#1"},
       {},
       {"mkdirLocal a", "upload b"}},
      {"two local paths with its inode (hard links)",
       {"a=t"},
       {"b#1", "c#1"},
       {"a=t#1"},
       {},
       {"deleteRemote a", "upload b", "upload c"}},
      {"no inode in the journal (an older build wrote it)",
       {"a=t"},
       {"b#1"},
       {"a=t#0"},
       {},
       {"deleteRemote a", "upload b"}},
      {"a folder's inode, and its sub-folder's, on folders made at once that hold no file of it",
       {"a/", "a/docs/", "a/docs/f=t", "a/new=n"},
       {"x/#5", "x/docs/#6"},
       {"a/#5", "a/docs/#6", "a/docs/f=t#7"},
       {},
       {"mkdirLocal a", "deleteRemote a/docs", "deleteRemote a/docs/f", "download a/new",
        "mkdirRemote x", "mkdirRemote x/docs"}},
      {"a folder's inode, with a file's inode taken by a new file at the same place",
       {"a/", "a/f=t"},
       {"x/#5", "x/f#7~"},
       {"a/#5", "a/f=t#7"},
       {},
       {"deleteRemote a", "deleteRemote a/f", "mkdirRemote x", "upload x/f"}},
      {"a folder's inode on a folder that holds nothing of it",
       {"d/", "d/x=t"},
       {"e/#5", "e/y#9"},
       {"d/#5", "d/x=t#6"},
       {},
       {"deleteRemote d", "deleteRemote d/x", "mkdirRemote e", "upload e/y"}},
      {"deleted here, moved on the server", {"b=t"}, {}, {"a=t#1"}, {}, {"download b"}},
      {"moved to different places on each side",
       {"c=t"},
       {"b#1"},
       {"a=t#1"},
       {},
       {"upload b", "download c"}},
      {"a weak tag on the server",
       {"b=W/t"},
       {"a#1"},
       {"a=t#1"},
       {},
       {"deleteLocal a", "download b"}},
      {"no tag at all", {"b="}, {"a#1"}, {"a=#1"}, {}, {"deleteLocal a", "download b"}},
      {"two new server files with its tag",
       {"b=t", "c=t"},
       {"a#1"},
       {"a=t#1"},
       {},
       {"deleteLocal a", "download b", "download c"}},
      {"two gone files with the same tag",
       {"b=t"},
       {"a#1", "a2#2"},
       {"a=t#1", "a2=t#2"},
       {},
       {"deleteLocal a", "deleteLocal a2", "download b"}},
      {"a server file where the new path needs a folder",
       {"a=t", "n=u"},
       {"n/#9", "n/a#1"},
       {"a=t#1", "n=u#9"},
       {},
       {"deleteRemote a", "conflict n"}},
      {"a local file where the new path needs a folder",
       {"n/", "n/b=t"},
       {"a#1", "n#9"},
       {"a=t#1", "n/#9"},
       {},
       {"deleteLocal a", "conflict n", "download n/b"}},
      {"out of a folder the server then replaced with a file",
       {"d=u", "e=t"},
       {"d/#5", "d/x#6"},
       {"d/#5", "d/x=t#6"},
       {},
       {"conflict d", "download e"}},
      {"out of a folder then replaced with a file here",
       {"d/", "d/x=t"},
       {"d#7", "e#6"},
       {"d/#5", "d/x=t#6"},
       {},
       {"conflict d", "deleteRemote d/x", "upload e"}},
      {"into a folder the server deleted",
       {"x=t"},
       {"a/#5", "a/z#1"},
       {"a/#5", "x=t#1"},
       {},
       {"mkdirRemote a", "upload a/z", "deleteRemote x"}},
      {"into a folder deleted here",
       {"a/", "a/z=t"},
       {"x#1"},
       {"a/#5", "x=t#1"},
       {},
       {"mkdirLocal a", "download a/z", "deleteLocal x"}},
      {"something at the new path locally",
       {"b=t"},
       {"a#1", "b#2"},
       {"a=t#1"},
       {},
       {"deleteLocal a", "conflict b"}},
  };
  for (const Case& c : cases) check(c);
}

// Each side made a move of its own, one within the other's folder. The outer move is applied
// first, and the inner one is then looked for under the new folder name.
TEST(FindMoves, LandsAMoveInsideAFolderTheOtherSideMovedOnceWhereBothPutIt) {
  // In the first case d → e turns the server's d/s2/f into e/s2/f and the journal's d/s/f into
  // e/s/f. Tag t then leads from e/s to e/s2, a rename still to be made here. In the last case
  // a.txt with a trailing slash is a folder, despite its name, and holds a file also called a.txt.
  const Case cases[] = {
      {"moved here, and a folder inside it renamed on the server",
       {"d/", "d/s2/", "d/s2/f=t"},
       {"e/#5", "e/s/#6", "e/s/f#7"},
       {"d/#5", "d/s/#6", "d/s/f=t#7"},
       {"d → e moveRemote", "e/s → e/s2 moveLocal"},
       {"moveRemote d → e", "moveLocal e/s → e/s2"}},
      {"moved on the server, and a folder inside it renamed here",
       {"e/", "e/s/", "e/s/f=t"},
       {"d/#5", "d/s2/#6", "d/s2/f#7"},
       {"d/#5", "d/s/#6", "d/s/f=t#7"},
       {"d → e moveLocal", "e/s → e/s2 moveRemote"},
       {"moveLocal d → e", "moveRemote e/s → e/s2"}},
      {"moved on the server, and a file moved out of it here",
       {"e/", "e/k=k", "e/x=t"},
       {"d/#5", "d/k#8", "y#6"},
       {"d/#5", "d/k=k#8", "d/x=t#6"},
       {"d → e moveLocal", "e/x → y moveRemote"},
       {"moveLocal d → e", "moveRemote e/x → y"}},
      {"the names a randomized run met: a folder renamed to its parent's name inside a hidden "
       "folder renamed here",
       {".hidden note/", ".hidden note/naïve café/", ".hidden note/naïve café/naïve café/",
        ".hidden note/naïve café/naïve café/a.txt=t"},
       {"b c/#5", "b c/naïve café/#6", "b c/naïve café/a.txt/#7", "b c/naïve café/a.txt/a.txt#8"},
       {".hidden note/#5", ".hidden note/naïve café/#6", ".hidden note/naïve café/a.txt/#7",
        ".hidden note/naïve café/a.txt/a.txt=t#8"},
       {".hidden note → b c moveRemote",
        "b c/naïve café/a.txt → b c/naïve café/naïve café moveLocal"},
       {"moveRemote .hidden note → b c",
        "moveLocal b c/naïve café/a.txt → b c/naïve café/naïve café"}},
  };
  for (const Case& c : cases) check(c);
}

TEST(FindMoves, LeavesWhatTheScanCouldNotSeeAlone) {
  // The journal's locked/x is unknown, not gone: its inode at y proves nothing.
  RemoteTree server = server_of({"locked/", "locked/x=t"});
  LocalTree local = local_of({"locked/#5", "y#6"});
  Journal journal = journal_of({"locked/#5", "locked/x=t#6"});
  // Without this entry the input would have the plain shape of a move: inode 6 journalled at
  // locked/x, now at y, with the server still holding locked/x.
  const std::vector<UnreadableFolder> unreadable = {{"locked", "Permission denied"}};
  EXPECT_TRUE(find_moves(server, local, journal, unreadable).empty());
  // find_moves edits the journal in place, so an empty result is not enough; the entry must also
  // still be under its old path.
  EXPECT_TRUE(journal.contains("locked/x"));
}

TEST(FindMoves, MovesTheEntriesOfTheSideThatHasNotMovedAndTheJournal) {
  RemoteTree server = server_of({"d/", "d/x=t", "keep=k"});
  LocalTree local = local_of({"e/#5", "e/x#6", "keep#2"});
  Journal journal = journal_of({"d/#5", "d/x=t#6", "keep=k#2"});
  const std::vector<Move> moves = find_moves(server, local, journal, {});
  ASSERT_EQ(moves.size(), 1u);
  // The server had not moved yet, so its entries are renamed in the map, while keep, outside the
  // folder, stays put.
  EXPECT_EQ(keys_of(server), (std::set<std::string>{"e", "e/x", "keep"}));
  EXPECT_EQ(server.at("e/x").etag, "\"t\"");
  // The whole journal is compared, which shows that inodes, tags and times travel with the entries
  // and only the paths change.
  EXPECT_EQ(journal, journal_of({"e/#5", "e/x=t#6", "keep=k#2"}));
  // The local side is where the move was made, so its map is already right and must come out
  // unchanged.
  EXPECT_EQ(keys_of(local), (std::set<std::string>{"e", "e/x", "keep"}));
}

// Treated as separate changes, this rename would mean a remote deletion for the folder and each of
// its 60 files. As one move it must count as none, or a harmless rename could look like a mass
// deletion.
TEST(FindMoves, AFolderMovedIsNoDeletionForTheGuard) {
  std::vector<std::string> server_items = {"photos/"}, local_items = {"renamed/#1"},
                           journal_items = {"photos/#1"};
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    server_items.push_back("photos/" + n + "=t" + n);
    // Inodes 100 to 159 are distinct and stay clear of the folder's 1, and the tags t0 to t59
    // differ too, so no file is ambiguous.
    local_items.push_back("renamed/" + n + "#" + std::to_string(100 + i));
    journal_items.push_back("photos/" + n + "=t" + n + "#" + std::to_string(100 + i));
  }
  RemoteTree server = server_of(server_items);
  LocalTree local = local_of(local_items);
  Journal journal = journal_of(journal_items);
  const std::vector<Move> moves = find_moves(server, local, journal, {});
  const std::vector<Op> plan = reconcile(server, local, journal, moves);
  EXPECT_EQ(op_texts(plan), std::vector<std::string>{"moveRemote photos → renamed"});
  const Deletions deletions = count_deletions(plan, journal);
  EXPECT_EQ(deletions.local, 0u);
  EXPECT_EQ(deletions.remote, 0u);
}

TEST(FindMoves, AMoveOperationHoldsBothPathsAndTheEntriesAtTheNewOne) {
  RemoteTree server = server_of({"a=t"});
  LocalTree local = local_of({"b#1"});
  Journal journal = journal_of({"a=t#1"});
  // The moves are kept in a named variable because the plan's "from" views point into them; a
  // temporary passed straight to reconcile would leave those views dangling.
  const std::vector<Move> moves = find_moves(server, local, journal, {});
  const std::vector<Op> plan = reconcile(server, local, journal, moves);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].from, "a");
  EXPECT_EQ(plan[0].path, "b");
  // The facts are addresses of entries in the three maps, found under b after the server and
  // journal entries were renamed. The maps must therefore outlive the plan and keep those entries
  // in place.
  EXPECT_EQ(plan[0].seen, (Facts{&server.at("b"), &local.at("b"), &journal.at("b")}));
  // Both views point at strings that outlive the plan: the journal's key, the move's path.
  EXPECT_EQ(plan[0].path.data(), journal.find("b")->first.data());
  EXPECT_EQ(plan[0].from.data(), moves[0].from.data());
}

}  // namespace
}  // namespace velto::test
