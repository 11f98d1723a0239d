// Awkward names as a user meets them: the built binary against Apache. A name either travels
// both ways and keeps its bytes, or stays out of every pass on both sides with one warning per
// process; no pass ever deletes it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/files.h"
#include "sync/state/journal.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// One awkward name, with how its warning line names it on each side and why; a name that
// travels has no warning (`why` empty).
struct Awkward {
  const char* label;
  std::string name;
  std::string shown_here;   // in the local folder
  std::string shown_there;  // on the server, from Apache's href
  std::string why;
};

std::string nfc_word() { return "Caf\xC3\xA9.txt"; }
std::string nfd_word() { return "Cafe\xCC\x81.txt"; }

const std::vector<Awkward>& awkward_names() {
  static const std::vector<Awkward> names = {
      {"backslash", "back\\slash.txt", "", "", ""},
      {"backslash in a folder", "bs\\dir/in\\side.txt", "", "", ""},
      {"leading and trailing spaces", "  spaced out  ", "", "", ""},
      {"255 bytes", std::string(251, 'n') + ".txt", "", "", ""},
      {"NFC", nfc_word(), "", "", ""},
      {"NFD", nfd_word(), "", "", ""},
      {"percent", "100%.txt", "", "", ""},
      {"hash", "#tag.txt", "", "", ""},
      {"question mark", "why?.txt", "", "", ""},
      {"control character", "ctl\x01.txt", R"("ctl\u{1}.txt")", R"("ctl\u{1}.txt")",
       "holds a control character"},
      {"control character in a folder name", "dir\x02/inside.txt", R"("dir\u{2}")", R"("dir\u{2}")",
       "holds a control character"},
      {"not UTF-8", "caf\xE9.txt", "\"caf\xEF\xBF\xBD.txt\"", R"("caf%e9.txt")",
       "is not valid UTF-8"},
  };
  return names;
}

bool travels(const Awkward& a) { return a.why.empty(); }
std::string content_of(const Awkward& a) { return std::string("the bytes of ") + a.label; }

// The warning lines of `err`, sorted: the order of a folder's entries is the file system's.
std::vector<std::string> sorted_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = err.find('\n', start);
    lines.push_back(err.substr(start, end == std::string::npos ? end : end - start + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class NamesE2eTest : public BothListings<BinarySuite> {
 protected:
  void clear_both() {
    server_->clear();
    fs::remove_all(local_dir());
    fs::create_directories(local_dir());
  }
  // The warnings a process prints for the names left out `where`.
  static std::vector<std::string> warnings(bool on_server) {
    std::vector<std::string> lines;
    for (const Awkward& a : awkward_names()) {
      if (travels(a)) continue;
      lines.push_back("• Not synchronised: " + (on_server ? a.shown_there : a.shown_here) +
                      (on_server ? " on the server" : " in the local folder") + ": its name " +
                      a.why + "\n");
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::vector<std::string> journalled() const {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : load_journal(local_dir()).value) paths.emplace_back(path);
    return paths;
  }
};

// Whole-tree listings and folder-by-folder ones must leave out the same names.
INSTANTIATE_TEST_SUITE_P(Apache, NamesE2eTest, BOTH_LISTINGS, listing_name);

TEST_P(NamesE2eTest, EachNameTravelsBothWaysOrStaysOutOnBothSidesAndNothingIsDeleted) {
  struct Direction {
    const char* label;
    bool made_on_server;
  };
  const Direction directions[] = {{"made locally", false}, {"put on the server", true}};
  for (const Direction& d : directions) {
    SCOPED_TRACE(d.label);
    clear_both();
    Files origin, travelled;
    for (const Awkward& a : awkward_names()) {
      if (d.made_on_server) {
        server_->put_file(a.name, content_of(a));
      } else {
        write_text(local(a.name), content_of(a));
      }
      origin[a.name] = content_of(a);
      if (travels(a)) travelled[a.name] = content_of(a);
    }
    const fs::path here = local_dir();
    const fs::path there = server_->data_path();
    const fs::path& arrival = d.made_on_server ? here : there;
    const std::vector<std::string> warned = warnings(d.made_on_server);

    const RunResult first = run();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(sorted_lines(first.err), warned);
    EXPECT_EQ(files_below(d.made_on_server ? there : here), origin);
    EXPECT_EQ(files_below(arrival), travelled);

    // Back the other way: each name that arrived is changed where it arrived, and the change
    // must reach the very file it came from.
    Files changed = origin;
    for (const Awkward& a : awkward_names()) {
      if (!travels(a)) continue;
      changed[a.name] = "changed: " + content_of(a);
      if (d.made_on_server) {
        write_text(local(a.name), changed[a.name]);
      } else {
        server_->put_file(a.name, changed[a.name]);
      }
    }
    const RunResult second = run();
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(sorted_lines(second.err), warned);
    EXPECT_EQ(count_of(second.out, "delete"), 0u) << second.out;
    EXPECT_EQ(count_of(second.out, "conflict "), 0u) << second.out;
    Files changed_travelled;
    for (const auto& [name, bytes] : changed) {
      if (travelled.contains(name)) changed_travelled[name] = bytes;
    }
    EXPECT_EQ(files_below(d.made_on_server ? there : here), changed);
    EXPECT_EQ(files_below(arrival), changed_travelled);

    const RunResult third = run();
    EXPECT_EQ(third.out, UP_TO_DATE);
    EXPECT_EQ(sorted_lines(third.err), warned);
    EXPECT_EQ(third.status, 0);
    EXPECT_EQ(files_below(d.made_on_server ? there : here), changed);
    EXPECT_EQ(files_below(arrival), changed_travelled);

    std::vector<std::string> want_journal = {"bs\\dir"};
    for (const auto& [name, bytes] : changed_travelled) want_journal.push_back(name);
    std::sort(want_journal.begin(), want_journal.end());
    EXPECT_EQ(journalled(), want_journal);
  }
}

TEST_P(NamesE2eTest, AWatchWarnsOnceAboutEachNameHoweverManyPassesMeetIt) {
  write_text(local("ctl\x01.txt"), "here");
  server_->put_file("srv\x01.txt", "there");
  // Every whole pass runs, though none finds anything to do.
  RunOptions every_pass = options();
  every_pass.env["VELTO_TEST_WATCH_EVERY_WHOLE_PASS"] = "1";
  RunningBinary watch({"watch"}, every_pass);
  ASSERT_TRUE(watch.wait_for_output("✓ Done", 3, std::chrono::seconds(60))) << watch.output();
  const RunResult r = watch.stop();
  EXPECT_EQ(sorted_lines(r.err),
            (std::vector<std::string>{"• Not synchronised: \"ctl\\u{1}.txt\" in the local folder: "
                                      "its name holds a control character\n",
                                      "• Not synchronised: \"srv\\u{1}.txt\" on the server: its "
                                      "name holds a control character\n"}));
  EXPECT_EQ(files_below(local_dir()), (Files{{"ctl\x01.txt", "here"}}));
  EXPECT_EQ(files_below(server_->data_path()), (Files{{"srv\x01.txt", "there"}}));
}

// A journal written when such names were still carried, or when bytes that were not UTF-8
// were read as U+FFFD, must not make a pass delete what it can no longer see.
TEST_P(NamesE2eTest, AJournalEntryForANameNoPassCarriesNeverBecomesADeletion) {
  const std::string mark = "caf\xEF\xBF\xBD.txt";
  struct Case {
    const char* label;
    Files here, there;
    std::vector<std::string> journalled;  // folders, and files as the local folder holds them
  };
  const Case cases[] = {
      {"a folder deleted on the server, holding a name refused now",
       {{"d/ctl\x01.txt", "mine"}},
       {},
       {"d", "d/ctl\x01.txt"}},
      {"an earlier download of a name that is not UTF-8 on the server",
       {{mark, "both"}},
       {{"caf\xE9.txt", "both"}},
       {mark}},
      {"a folder deleted here, holding a refused name on the server",
       {},
       {{"d/ctl\x01.txt", "theirs"}},
       {"d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clear_both();
    for (const auto& [path, bytes] : c.here) write_text(local(path), bytes);
    for (const auto& [path, bytes] : c.there) server_->put_file(path, bytes);
    Journal journal;
    for (const std::string& path : c.journalled) {
      struct stat st {};
      ASSERT_EQ(::lstat(local(path).c_str(), &st) == 0 && S_ISREG(st.st_mode),
                c.here.contains(path));
      journal[path] = c.here.contains(path)
                          ? JournalEntry{NodeType::File, "\"older\"", st.st_size,
                                         to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)}
                          : JournalEntry{NodeType::Dir, "", 0, 0};
    }
    ASSERT_OK(save_journal(local_dir(), journal));

    for (int pass = 0; pass < 2; ++pass) {
      const RunResult r = run();
      EXPECT_EQ(files_below(local_dir()), c.here) << r.out << r.err;
      EXPECT_EQ(files_below(server_->data_path()), c.there) << r.out << r.err;
    }
  }
}

}  // namespace
}  // namespace velto::test
