/*
 * Runs the directory scan on real files in temporary folders and checks which keys the tree holds,
 * which size, time and identity an entry carries, and how links, reserved names, unusable names
 * and locked folders are treated. A typical test builds a small tree, scans it and compares sorted
 * keys, so no test depends on the order in which a tree is iterated. One test works on in-memory
 * data instead and removes linked paths from the server listing and the journal. The helpers set
 * exact file times and take away the privilege that lets root list locked folders.
 */
#include "sync/local/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

std::vector<std::string> sorted_keys(const LocalTree& tree) {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : tree) keys.emplace_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Dates a link itself rather than its target, and uses one value for both access and modification
// time. A failed ASSERT_EQ returns only from this helper, so the test is marked as failed but its
// caller carries on.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Root reads every folder whatever its permission bits. While this lives, the calling
// thread gives up that privilege, so a locked folder stays locked for the test.
class WithoutReadOverride {
 public:
  // Reduces only the effective set. The two capabilities stay in the permitted set, which is what
  // lets the destructor raise them again. If either system call fails, active_ stays false and
  // nothing is restored, so a test has to check for itself whether a lock really holds.
  WithoutReadOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 of the interface spreads the capabilities over two structures of 32 bits each.
    // CAP_DAC_OVERRIDE is 1 and CAP_DAC_READ_SEARCH is 2, so both bits lie in the first structure
    // and the second passes through unchanged.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    const unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    reduced[0].effective &= ~bits;
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutReadOverride() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would write the saved set back a second time, perhaps while the other object still
  // needs the privilege gone.
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

 private:
  // The 0 is the thread to act on, and stands for the calling one.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

// Tries to open the folder instead of reading its mode bits, because a privileged process can list
// a folder whose bits forbid it.
bool can_list(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  ::closedir(dir);
  return true;
}

// --- Local tree scan ----------------------------------------------------------------------

TEST(Scan, AMissingFolderOrAFileGivesNothingAndCreatesNothing) {
  TempDir tmp;
  EXPECT_TRUE(list_local_tree(tmp / "missing").empty());
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  write_text(tmp / "plain", "x");
  EXPECT_TRUE(list_local_tree(tmp / "plain").empty());
}

TEST(Scan, ReportsEveryFileAndFolderWithSlashKeys) {
  TempDir tmp;
  write_text(tmp / "A/B/x.txt", "hello");
  write_text(tmp / "top.bin", std::string(70000, 'z'));
  fs::create_directories(tmp / "empty");
  set_mtime(tmp / "A/B/x.txt", 1700000000, 123456789);

  const LocalTree tree = list_local_tree(tmp.path());
  EXPECT_EQ(sorted_keys(tree),
            (std::vector<std::string>{"A", "A/B", "A/B/x.txt", "empty", "top.bin"}));
  const LocalEntry& file = tree.at("A/B/x.txt");
  EXPECT_FALSE(file.is_dir);
  EXPECT_EQ(file.size, 5u);
  // 1700000000 s and 123456789 ns give 1700000000123 ms; the remaining 456789 ns are cut off.
  EXPECT_EQ(file.mtime_ms, 1700000000123);
  EXPECT_EQ(tree.at("top.bin").size, 70000u);
  // A folder's size and time are reported as zero whatever the disk says, so adding a file inside
  // one does not alter these fields.
  for (const char* folder : {"A", "A/B", "empty"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(tree.at(folder).is_dir);
    EXPECT_EQ(tree.at(folder).size, 0u);
    EXPECT_EQ(tree.at(folder).mtime_ms, 0);
  }
}

TEST(Scan, TellsEachEntryByTheIdentityARenameKeeps) {
  TempDir tmp;
  write_text(tmp / "a.txt", "a");
  write_text(tmp / "d/inner/x.txt", "x");
  fs::create_symlink("a.txt", tmp / "link");
  // Uses lstat, so the expected device and inode are those of the entry itself.
  const auto id_on_disk = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((tmp / rel).c_str(), &st), 0) << rel;
    return LocalId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  };
  const LocalTree before = list_local_tree(tmp.path());
  for (const char* rel : {"a.txt", "d", "d/inner", "d/inner/x.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(before.at(rel).id.known());
    EXPECT_EQ(before.at(rel).id, id_on_disk(rel));
  }

  fs::rename(tmp / "a.txt", tmp / "b.txt");
  // Renaming a folder leaves the inodes below it alone, so d/inner must turn up as e/inner with
  // the identity it had.
  fs::rename(tmp / "d", tmp / "e");
  // Saved the way many programs save: a new file renamed over the old one.
  write_text(tmp / "e/inner/x.new", "x2");
  fs::rename(tmp / "e/inner/x.new", tmp / "e/inner/x.txt");
  const LocalTree after = list_local_tree(tmp.path());
  EXPECT_EQ(after.at("b.txt").id, before.at("a.txt").id);
  EXPECT_EQ(after.at("e").id, before.at("d").id);
  EXPECT_EQ(after.at("e/inner").id, before.at("d/inner").id);
  // The key names the same file as before, but the inode is that of x.new. Both files existed at
  // once before the rename, so their inode numbers cannot be equal by chance.
  EXPECT_NE(after.at("e/inner/x.txt").id, before.at("d/inner/x.txt").id);
  // look_at tells the same.
  EXPECT_EQ(look_at(tmp / "e")->id, before.at("d").id);
}

// The folder passed in may be a link and is entered, while links below it are only reported in
// scan.links. Following to_dir would list f.txt a second time, as to_dir/f.txt.
TEST(Scan, FollowsALinkedTopFolderButLeavesOutEveryLinkBelowIt) {
  TempDir tmp;
  write_text(tmp / "real/inner/f.txt", "abc");
  write_text(tmp / "target.txt", "0123456789");
  fs::create_directory_symlink(tmp / "real/inner", tmp / "real/to_dir");
  fs::create_symlink(tmp / "target.txt", tmp / "real/to_file");
  fs::create_symlink(tmp / "nowhere", tmp / "real/dangling");
  // Seen from real/inner this target is real/f.txt, which does not exist, so this link dangles as
  // well and must still be reported.
  fs::create_symlink("../f.txt", tmp / "real/inner/up");
  fs::create_directory_symlink(tmp / "real", tmp / "top_link");

  const LocalScan scan = scan_local_tree(tmp / "top_link");
  EXPECT_EQ(sorted_keys(scan.tree), (std::vector<std::string>{"inner", "inner/f.txt"}));
  std::vector<std::string> links = scan.links;
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"dangling", "inner/up", "to_dir", "to_file"}));
  EXPECT_TRUE(scan.unreadable.empty());
  EXPECT_EQ(sorted_keys(list_local_tree(tmp / "top_link")), sorted_keys(scan.tree));
}

TEST(Scan, DropsWhatStandsAtOrBelowALinkFromTheOtherSideAndTheJournal) {
  RemoteTree server;
  Journal journal;
  for (const char* path : {"a", "a/x.txt", "ab", "ab/y.txt", "key.pem", "docs", "docs/l",
                           "docs/l/deep.txt", "docs/keep.txt"}) {
    server.insert_or_assign(path, RemoteEntry{});
    journal.insert_or_assign(path, JournalEntry{});
  }
  // A link matches its own path and whatever follows it after a slash. So "a" takes a/x.txt with
  // it but leaves ab and ab/y.txt, and "docs/l" takes docs/l/deep.txt but leaves docs and
  // docs/keep.txt.
  const std::vector<std::string> links = {"a", "key.pem", "docs/l"};
  drop_links(server, links);
  drop_links(journal, links);
  const std::vector<std::string> left = {"ab", "ab/y.txt", "docs", "docs/keep.txt"};
  std::vector<std::string> server_left, journal_left;
  for (const auto& [path, entry] : server) server_left.emplace_back(path);
  for (const auto& [path, entry] : journal) journal_left.emplace_back(path);
  std::sort(server_left.begin(), server_left.end());
  std::sort(journal_left.begin(), journal_left.end());
  EXPECT_EQ(server_left, left);
  EXPECT_EQ(journal_left, left);
}

TEST(Scan, SkipsTheReservedNamesAtEveryDepthButOnlyInTheirExactCase) {
  TempDir tmp;
  for (const char* path :
       {".velto-sync/journal.json", "sub/.velto-sync/x", "sub/deeper/.velto-sync/y", ".DS_Store",
        "sub/.DS_Store", "Thumbs.db", "sub/deeper/Thumbs.db", ".ds_store", "sub/thumbs.db",
        "sub/.Velto-sync", "keep.txt"}) {
    write_text(tmp / path, "x");
  }
  fs::create_directories(tmp / "sub/Thumbs.db");  // skipped as a folder too
  write_text(tmp / "sub/.DS_Store2", "x");
  // sub/deeper holds nothing but reserved names and is still listed as a folder. Names that differ
  // in case, or that merely begin like a reserved one, are ordinary files.
  EXPECT_EQ(sorted_keys(list_local_tree(tmp.path())),
            (std::vector<std::string>{".ds_store", "keep.txt", "sub", "sub/.DS_Store2",
                                      "sub/.Velto-sync", "sub/deeper", "sub/thumbs.db"}));
}

// Before 1970 the seconds are negative while the nanoseconds still count forward: -1 s and
// 100000000 ns is -0.9 s, hence -900 ms. Rounding down would turn the 1 ns before 1970 into -1 ms
// and -1.000000001 s into -1001 ms; truncation gives 0 and -1000.
TEST(Scan, ConvertsTimesByTruncatingTowardZero) {
  struct Case {
    std::int64_t seconds;
    long nanoseconds;
    std::int64_t want;
  };
  const Case cases[] = {
      {0, 900000, 0},  // 1970-01-01T00:00:00.0009Z
      {1, 999999, 1000},
      {-1, 100000000, -900},  // 0.9 s before 1970
      {-1, 0, -1000},
      {-2, 999999999, -1000},  // 1.000000001 s before
      {-1, 999999999, 0},      // 1 ns before 1970
      {-86400 * 365, 500000000, -31535999500},
  };
  TempDir tmp;
  const fs::path file = tmp / "f";
  write_text(file, "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + "s " + std::to_string(c.nanoseconds) + "ns");
    set_mtime(file, c.seconds, c.nanoseconds);
    EXPECT_EQ(list_local_tree(tmp.path()).at("f").mtime_ms, c.want);
  }
}

TEST(Scan, LeavesOutNamesThatCannotBeSynchronisedWithAllBelowThem) {
  struct Case {
    std::string name;
    bool kept;
  };
  // The refused names hold a byte that is not valid UTF-8, a control character, DEL, or U+FFFD,
  // the replacement character, which is valid UTF-8 but refused all the same. Backslashes, outer
  // spaces and a name of 255 bytes are fine.
  const Case cases[] = {
      {"caf\xC3\xA9.txt", true},     {"back\\slash.txt", true}, {" lead and trail ", true},
      {std::string(255, 'n'), true}, {"bad\xFF.txt", false},    {"ctl\x01.txt", false},
      {"line\nbreak", false},        {"del\x7F", false},        {"mark\xEF\xBF\xBD.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir file, folder;
    write_text(file / c.name, "x");
    write_text(folder / c.name / "inside.txt", "x");
    // This sibling shows that a refused folder costs only its own subtree and does not end the
    // scan.
    write_text(folder / "other.txt", "x");
    const std::vector<std::string> file_keys =
        c.kept ? std::vector<std::string>{c.name} : std::vector<std::string>{};
    const std::vector<std::string> folder_keys =
        c.kept ? std::vector<std::string>{c.name, c.name + "/inside.txt", "other.txt"}
               : std::vector<std::string>{"other.txt"};
    EXPECT_EQ(sorted_keys(list_local_tree(file.path())), file_keys);
    EXPECT_EQ(sorted_keys(list_local_tree(folder.path())), folder_keys);
  }
}

TEST(Scan, AFolderThatCannotBeListedKeepsItsEntryButNoChildren) {
  TempDir tmp;
  write_text(tmp / "locked/hidden.txt", "x");
  write_text(tmp / "open/seen.txt", "x");
  fs::permissions(tmp / "locked", fs::perms::none);
  // Declared after tmp, so it is destroyed first and the capabilities are back by the time the
  // temporary folder's destructor runs.
  WithoutReadOverride as_plain_user;
  // If the privilege could not be dropped, hidden.txt would be listed and the comparison would
  // fail through no fault of the scan.
  if (can_list(tmp / "locked")) GTEST_SKIP() << "this process reads folders without permission";
  EXPECT_EQ(sorted_keys(list_local_tree(tmp.path())),
            (std::vector<std::string>{"locked", "open", "open/seen.txt"}));
}

TEST(Scan, WalkAddsBelowAPrefix) {
  TempDir tmp;
  write_text(tmp / "x/y.txt", "1");
  LocalTree tree;
  // The prefix is joined on with a slash but gets no entry of its own, so "base" is not among the
  // keys.
  walk(tmp.path(), "base", tree);
  EXPECT_EQ(sorted_keys(tree), (std::vector<std::string>{"base/x", "base/x/y.txt"}));
}

}  // namespace
}  // namespace velto::test
