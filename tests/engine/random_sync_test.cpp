// Rounds of random edits on both sides, aimed at the same few paths, each followed by passes
// until both sides agree; during the first pass of a round, files are also written on the
// server between its listing and its writes, just before the pass works on their paths. No
// version anyone wrote last may be lost (it is at its path, in a conflict copy or in the
// trash), and the two trees must end equal. VELTO_RANDOM_SEED and VELTO_RANDOM_ROUNDS make a
// longer or another run, and VELTO_RANDOM_CONNECTIONS one with another number of connections;
// a failure names its seed and round, so it can be replayed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync/engine/pass.h"
#include "sync/local/trash.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

constexpr unsigned DEFAULT_SEED = 20261215;
constexpr int DEFAULT_ROUNDS = 25;
constexpr int MAX_PASSES = 8;
// Server writes that land while the first pass of a round runs, at most.
constexpr int MAX_WRITES_DURING_A_PASS = 3;

const std::vector<std::string> FOLDERS = {"a", "b", "a/c"};
const std::vector<std::string> NAMES = {"x", "y", "z"};

unsigned long env_number(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

// One side of the pair as the test edits it: the local folder, or the server's files on disk.
struct Side {
  const char* name;
  fs::path root;
  std::function<void(const std::string& rel, const std::string& content)> write;
  std::function<void(const std::string& rel)> remove;
  std::function<void(const std::string& rel)> make_folder;
  // The versions written on this side in this round and not deleted again on this side.
  std::map<std::string, std::string> written;

  bool is_file(const std::string& rel) const { return fs::is_regular_file(root / rel); }
  // A file may be written at `rel`: no folder there, and no file above it.
  bool writable(const std::string& rel) const { return !is_folder(rel) && !has_file_above(rel); }
  bool is_folder(const std::string& rel) const { return fs::is_directory(root / rel); }
  bool has_file_above(const std::string& rel) const {
    for (fs::path up = fs::path(rel).parent_path(); !up.empty(); up = up.parent_path()) {
      if (is_file(up.string())) return true;
    }
    return false;
  }
  void forget_below(const std::string& rel) {
    std::erase_if(written, [&](const auto& item) {
      return item.first == rel || item.first.starts_with(rel + "/");
    });
  }
};

class RandomSyncTest : public EngineSuite {
 protected:
  // One random edit of `side`; `stamp` makes every written content unique.
  void edit(Side& side, std::mt19937& random, const std::string& stamp) {
    const auto pick = [&](const std::vector<std::string>& from) {
      return from[random() % from.size()];
    };
    const std::string folder = random() % 4 == 0 ? std::string() : pick(FOLDERS);
    const std::string file = (folder.empty() ? "" : folder + "/") + pick(NAMES);
    switch (random() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {  // write a file, new or over an old one
        if (!side.writable(file)) return;
        const std::string content = stamp + " " + file;
        side.write(file, content);
        side.written[file] = content;
        return;
      }
      case 4:
      case 5:  // delete a file
        if (!side.is_file(file)) return;
        side.remove(file);
        side.forget_below(file);
        return;
      case 6:
      case 7:  // delete a folder with all it holds
        if (folder.empty() || !side.is_folder(folder)) return;
        side.remove(folder);
        side.forget_below(folder);
        return;
      case 8:  // make an empty folder
        if (folder.empty() || side.has_file_above(folder + "/-") || side.is_file(folder)) return;
        side.make_folder(folder);
        return;
      default: {  // a file where a folder was
        if (folder.empty() || side.has_file_above(folder)) return;
        side.remove(folder);
        side.forget_below(folder);
        const std::string content = stamp + " " + folder;
        side.write(folder, content);
        side.written[folder] = content;
        return;
      }
    }
  }
};

// Whether a file written on the server at `rel` now, while a pass that started at `started`
// runs, is one the pass promises to keep: where it listed no file, a write there carries
// "If-None-Match: *"; where it listed one, only a strong tag makes a condition, and Apache
// gives one to a file last changed more than a second before it was listed.
bool guarded(const fs::path& on_disk, std::time_t started) {
  struct stat st {};
  if (::lstat(on_disk.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode) && st.st_mtime + 2 <= started;
}

TEST_F(RandomSyncTest, NoVersionIsLostAndBothSidesEndEqual) {
  const unsigned seed = static_cast<unsigned>(env_number("VELTO_RANDOM_SEED", DEFAULT_SEED));
  const int rounds = static_cast<int>(env_number("VELTO_RANDOM_ROUNDS", DEFAULT_ROUNDS));
  std::mt19937 random(seed);
  SyncConfig settings = config();
  // Random folder deletions often delete most of the tree; the guard has tests of its own.
  settings.maxDeletePercent = 100;
  // Several connections by default, so that the order rules meet every shape of plan.
  settings.connections = env_number("VELTO_RANDOM_CONNECTIONS", 4);

  Side here{
      "local",
      local_dir(),
      [&](const std::string& rel, const std::string& content) { write_text(local(rel), content); },
      [&](const std::string& rel) { fs::remove_all(local(rel)); },
      [&](const std::string& rel) { fs::create_directories(local(rel)); },
      {}};
  Side there{"server",
             server_->data_path(),
             [&](const std::string& rel, const std::string& content) {
               server_->put_settled_file(rel, content);
             },
             [&](const std::string& rel) { server_->remove_path(rel); },
             [&](const std::string& rel) { server_->make_folder(rel); },
             {}};
  fs::create_directories(local_dir());

  int clean = 0;
  int landed = 0;  // server writes that landed during a pass, over all rounds
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    here.written.clear();
    there.written.clear();
    int sequence = 0;
    for (Side* side : {&here, &there}) {
      for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
        edit(*side, random,
             "r" + std::to_string(round) + "-" + side->name + "-" + std::to_string(++sequence));
      }
    }

    int passes = 0;
    for (;; ++passes) {
      ASSERT_LT(passes, MAX_PASSES) << "the passes do not settle";
      Recorder recorder;
      const std::time_t started = std::time(nullptr);
      int writes = 0;
      if (passes == 0) {
        recorder.on_op = [&](const std::string& kind, const std::string& path) {
          if (kind == "error" || writes == MAX_WRITES_DURING_A_PASS || random() % 3 == 0) return;
          if (!there.writable(path) || !guarded(there.root / path, started)) return;
          const std::string content = "r" + std::to_string(round) + "-during-" + kind + " " + path;
          there.write(path, content);
          there.written[path] = content;
          ++writes;
        };
      }
      const Result<SyncSummary> s = sync_once(settings, recorder.reporter());
      ASSERT_TRUE(s) << s.error().message;
      landed += writes;
      // Operations the server changed under may fail (a write refused, a folder kept for
      // what was added to it, a file now where a folder was); the next pass settles them.
      if (writes == 0) {
        EXPECT_EQ(s->errors, 0u) << ::testing::PrintToString(recorder.ops);
      }
      if (operations(*s) == 0) break;
    }

    const Files local_files = files_below(local_dir());
    const Files server_files = files_below(server_->data_path());
    ASSERT_EQ(local_files, server_files);
    ASSERT_EQ(paths_below(local_dir()), paths_below(server_->data_path()));
    std::multiset<std::string> contents;
    for (const auto& [path, content] : local_files) contents.insert(content);
    for (const TrashedVersion& version : list_trash(local_dir())) {
      contents.insert(read_text(version.where));
    }
    for (const Side* side : {&here, &there}) {
      for (const auto& [path, content] : side->written) {
        EXPECT_TRUE(contents.contains(content)) << "lost: " << content << " (written at " << path
                                                << " on the " << side->name << " side)";
      }
    }
    if (HasFailure()) return;
    ++clean;
  }
  std::cout << "[ random ] seed " << seed << ", " << settings.connections
            << " connection(s): " << clean << " rounds clean, " << landed
            << " server writes landed during a pass\n";
}

}  // namespace
}  // namespace velto::test
