// Rounds of random edits, deletions, moves and renames on both sides, aimed at the same few
// paths, each followed by passes until both sides agree; during the first pass of a round,
// files are also written on the server between its listing and its writes, just before the
// pass works on their paths. No version anyone wrote or moved last may be lost (it is at its
// path, in a conflict copy or in the trash), the two trees must end equal, and no conflict
// copy may hold the bytes of its file. A second test plays the same rounds with the server
// stopping at a random request of each round's first pass. A third plays rounds through a
// network that resets connections and a server that sheds load: no pass, and no operation,
// may fail for that.
// VELTO_RANDOM_SEED and VELTO_RANDOM_ROUNDS make a longer or another run, and
// VELTO_RANDOM_CONNECTIONS one with another number of connections; a failure names its seed
// and round, so it can be replayed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync/engine/local_pass.h"
#include "sync/engine/pass.h"
#include "sync/engine/quiet.h"
#include "sync/local/local_events.h"
#include "sync/local/trash.h"
#include "sync/state/conflicts.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

constexpr unsigned DEFAULT_SEED = 20261215;
constexpr int DEFAULT_ROUNDS = 25;
constexpr int DEFAULT_STOP_ROUNDS = 10;
// The server stops at one of the first this many requests of a pass: listings, comparisons,
// transfers and the listings after them all get their turn.
constexpr unsigned MAX_REQUESTS_BEFORE_STOP = 30;
constexpr int DEFAULT_FAULT_ROUNDS = 10;
constexpr int MAX_PASSES = 8;
// Server writes that land while the first pass of a round runs, at most.
constexpr int MAX_WRITES_DURING_A_PASS = 3;
// Targets tried for one move: most paths are taken, and a move needs a free one.
constexpr int MOVE_TRIES = 4;

const std::vector<std::string> FOLDERS = {"a", "b", "a/c"};
const std::vector<std::string> NAMES = {"x", "y", "z"};

unsigned long env_number(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

// A version that must survive its round. A file that a move carried and the round did not
// write names where it was before: an edit made there on the other side, or something moved
// there, supersedes it, as it would supersede the file had it stayed.
struct Version {
  std::string content;
  std::string moved_from;
};

// One side of the pair as the test edits it: the local folder, or the server's files on disk.
struct Side {
  const char* name;
  fs::path root;
  std::function<void(const std::string& rel, const std::string& content)> write;
  std::function<void(const std::string& rel)> remove;
  std::function<void(const std::string& rel)> make_folder;
  // Renames `from` to `to`, making the folders above `to`.
  std::function<void(const std::string& from, const std::string& to)> move;
  // The versions written or moved on this side in this round and not deleted again on this
  // side, by where they are now.
  std::map<std::string, Version> written;
  // Every path written on this side in this round, or moved to.
  std::set<std::string> touched;
  // What was done on this side in this round, for the message of a failure.
  std::vector<std::string> done;
  // Moves made on this side, over all rounds.
  std::uint64_t moves_made = 0;

  bool exists(const std::string& rel) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(root / rel, ec));
  }
  bool is_file(const std::string& rel) const { return fs::is_regular_file(root / rel); }
  bool is_folder(const std::string& rel) const { return fs::is_directory(root / rel); }
  // A file may be written at `rel`: no folder there, and no file above it.
  bool writable(const std::string& rel) const { return !is_folder(rel) && !has_file_above(rel); }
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
  void write_version(const std::string& rel, const std::string& content) {
    write(rel, content);
    done.push_back("write " + rel);
    written[rel] = Version{content, ""};
    touched.insert(rel);
  }
  // The files (or folders) this side holds now.
  std::vector<std::string> held(bool folders) const {
    std::vector<std::string> out;
    for (const std::string& path : paths_below(root)) {
      if (folders ? is_folder(path) : is_file(path)) out.push_back(path);
    }
    return out;
  }
  // Moves `from`, with all below it, to `to` when nothing is there and nothing is in the way.
  bool move_if_free(const std::string& from, const std::string& to) {
    if (from == to || to.starts_with(from + "/") || exists(to) || has_file_above(to)) {
      return false;
    }
    const Files before =
        is_file(from) ? Files{{"", read_text(root / from)}} : files_below(root / from);
    move(from, to);
    done.push_back("move " + from + " → " + to);
    ++moves_made;
    std::map<std::string, Version> carried;
    for (const auto& [below, content] : before) {
      const std::string old_path = below.empty() ? from : from + "/" + below;
      const auto known = written.find(old_path);
      const std::string new_path = below.empty() ? to : to + "/" + below;
      carried[new_path] = known != written.end() ? known->second : Version{content, old_path};
      // What a move puts at a path replaces what was there, which no listing tells from an
      // edit made there.
      touched.insert(new_path);
    }
    forget_below(from);
    written.merge(carried);
    return true;
  }
};

bool guarded(const fs::path& on_disk, std::time_t started);

// Where a pass moves things to, as its move lines announce them. A file written at or below one
// of these meets what the move brings, which the pass's listing never showed there: the
// pass's promise to keep it rests on the tag of the move's source, not on the path.
struct Arrivals {
  std::vector<std::string> to;

  void note(const std::string& kind, const std::string& path) {
    static const std::string ARROW = " → ";
    const std::size_t at = path.find(ARROW);
    if (kind.starts_with("move") && at != std::string::npos) to.push_back(path.substr(at + 5));
  }
  bool reach(const std::string& path) const {
    for (const std::string& arrival : to) {
      if (path == arrival || path.starts_with(arrival + "/")) return true;
    }
    return false;
  }
};

class RandomSyncTest : public EngineSuite {
 protected:
  // What the rounds play through besides: nothing, a server that stops at a random request of
  // each round's first pass and is back for the next, or a proxy that resets a share of the
  // connections after the server did the request and answers a share of the requests 503
  // with Retry-After.
  enum class Trouble { None, ServerStops, Faults };
  // Plays `rounds` rounds (unless VELTO_RANDOM_ROUNDS says otherwise) through `trouble`.
  void play(int rounds, Trouble trouble);

  // One random edit of `side`; `stamp` makes every written content unique.
  void edit(Side& side, std::mt19937& random, const std::string& stamp) {
    const auto pick = [&](const std::vector<std::string>& from) {
      return from[random() % from.size()];
    };
    const auto any_file = [&] {
      const std::string folder = random() % 4 == 0 ? std::string() : pick(FOLDERS);
      return (folder.empty() ? "" : folder + "/") + pick(NAMES);
    };
    const std::string folder = random() % 4 == 0 ? std::string() : pick(FOLDERS);
    const std::string file = (folder.empty() ? "" : folder + "/") + pick(NAMES);
    switch (random() % 15) {
      case 0:
      case 1:
      case 2:
      case 3: {  // write a file, new or over an old one
        if (!side.writable(file)) return;
        side.write_version(file, stamp + " " + file);
        return;
      }
      case 4:
      case 5:  // delete a file
        if (!side.is_file(file)) return;
        side.remove(file);
        side.done.push_back("delete " + file);
        side.forget_below(file);
        return;
      case 6:
      case 7:  // delete a folder with all it holds
        if (folder.empty() || !side.is_folder(folder)) return;
        side.remove(folder);
        side.done.push_back("delete folder " + folder);
        side.forget_below(folder);
        return;
      case 8:  // make an empty folder
        if (folder.empty() || side.has_file_above(folder + "/-") || side.is_file(folder)) return;
        side.make_folder(folder);
        side.done.push_back("make folder " + folder);
        return;
      case 9: {  // a file where a folder was
        if (folder.empty() || side.has_file_above(folder)) return;
        side.remove(folder);
        side.done.push_back("delete folder " + folder);
        side.forget_below(folder);
        side.write_version(folder, stamp + " " + folder);
        return;
      }
      case 10:
      case 11:
      case 12: {  // rename a file this side holds, or move it into another folder
        const std::vector<std::string> files = side.held(false);
        if (files.empty()) return;
        const std::string from = pick(files);
        for (int tries = 0; tries < MOVE_TRIES; ++tries) {
          if (side.move_if_free(from, any_file())) return;
        }
        return;
      }
      default: {  // rename a folder this side holds, or move it into another one
        const std::vector<std::string> folders = side.held(true);
        if (folders.empty()) return;
        const std::string from = pick(folders);
        for (int tries = 0; tries < MOVE_TRIES; ++tries) {
          if (side.move_if_free(from, random() % 2 == 0 ? pick(FOLDERS) : any_file())) return;
        }
        return;
      }
    }
  }

  // Local passes as a watch runs them, over what `events` saw of the local edits, until one
  // finds nothing to do or calls for a whole pass: each over the changes seen before it (after
  // the first, those that do not read as the journal it saved), and, just before it works on a
  // path, now and then a file written on the server where its writes promise to keep it, or in
  // the local folder. Returns its lines, for the story of the round.
  std::string local_passes(Side& here, Side& there, std::mt19937& random, int round,
                           LocalEvents& events, const SyncConfig& settings, int& landed) {
    ServerTraits apache;
    apache.keeps_conditions = true;
    std::string story;
    for (int n = 0; n < MAX_PASSES; ++n) {
      // Notices lost: the whole passes that follow carry everything.
      if (!events.changed_within(std::chrono::milliseconds(0))) return story;
      LocalChanges changes = events.take_changes();
      if (changes.unknown) return story;
      if (n > 0) changes = unagreed_changes(local_dir(), {}, std::move(changes));
      if (changes.paths.empty() && changes.trees.empty()) return story;
      Recorder recorder;
      const std::time_t started = std::time(nullptr);
      int writes = 0;
      Arrivals arrivals;
      recorder.on_op = [&](const std::string& kind, const std::string& path) {
        arrivals.note(kind, path);
        if (kind == "error" || kind.starts_with("move") || writes == MAX_WRITES_DURING_A_PASS) {
          return;
        }
        const std::string stamp = "r" + std::to_string(round) + "-during-local-" + kind + " ";
        if (random() % 3 == 0 && there.writable(path) && guarded(there.root / path, started) &&
            !arrivals.reach(path)) {
          there.write_version(path, stamp + path);
          ++writes;
        } else if (random() % 4 == 0) {
          const std::string rel =
              FOLDERS[random() % FOLDERS.size()] + "/" + NAMES[random() % NAMES.size()];
          if (here.writable(rel)) here.write_version(rel, stamp + rel);
        }
      };
      const Result<LocalPassOutcome> outcome =
          local_pass(settings, changes, recorder.reporter(), apache, nullptr);
      EXPECT_TRUE(outcome) << outcome.error().message << story;
      if (!outcome) return story;
      story += "\nlocal pass over " + ::testing::PrintToString(changes.paths) + ": " +
               ::testing::PrintToString(recorder.ops);
      landed += writes;
      ++local_passes_run_;
      if (!outcome->ran || outcome->wants_whole_pass) return story;
    }
    return story;
  }

  int local_passes_run_ = 0;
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

void RandomSyncTest::play(int default_rounds, Trouble trouble) {
  const bool stop_server = trouble == Trouble::ServerStops;
  const bool faults = trouble == Trouble::Faults;
  const unsigned seed = static_cast<unsigned>(env_number("VELTO_RANDOM_SEED", DEFAULT_SEED));
  const int rounds = static_cast<int>(env_number("VELTO_RANDOM_ROUNDS", default_rounds));
  std::mt19937 random(seed);
  SyncConfig settings = config();
  // Random folder deletions often delete most of the tree; the guard has tests of its own.
  settings.maxDeletePercent = 100;
  // Several connections by default, so that the order rules meet every shape of plan.
  settings.connections = env_number("VELTO_RANDOM_CONNECTIONS", 4);
  // The server stopped: whatever reaches it from a chosen request of the pass on is cut off
  // unanswered, as by a server that went down; none of its work is done.
  std::optional<FaultProxy> proxy;
  std::atomic<std::size_t> stop_at = 0;  // the index of the first request cut off; 0: none
  if (stop_server) {
    proxy.emplace(server_->port());
    settings.serverUrl = proxy->url();
    proxy->set_rule([&](const ProxiedRequest& r) {
      const std::size_t at = stop_at.load();
      return at != 0 && r.index >= at ? Fault{Fault::CloseAtOnce} : Fault{};
    });
  }
  int stops = 0;  // passes the server stopped in
  // Transient faults only: each is sent again, so the invariants stay as they are, and no
  // pass may fail or report an error for a fault.
  if (faults) {
    proxy.emplace(server_->port());
    settings.serverUrl = proxy->url();
    proxy->set_rule(random_faults(FaultMix{0.05, 0.02, "0", 400, seed}));
  }

  // Server files are dated back, each to a time of its own, so that the server's tags of them
  // are strong from the start, as for files another client left a while ago: their moves can
  // be told.
  int dated = 0;
  Side here{
      "local",
      local_dir(),
      [&](const std::string& rel, const std::string& content) { write_text(local(rel), content); },
      [&](const std::string& rel) { fs::remove_all(local(rel)); },
      [&](const std::string& rel) { fs::create_directories(local(rel)); },
      [&](const std::string& from, const std::string& to) {
        fs::create_directories(local(to).parent_path());
        fs::rename(local(from), local(to));
      },
      {},
      {},
      {},
      0};
  Side there{"server",
             server_->data_path(),
             [&](const std::string& rel, const std::string& content) {
               server_->put_file(rel, content);
               server_->date_back(rel, ++dated);
             },
             [&](const std::string& rel) { server_->remove_path(rel); },
             [&](const std::string& rel) { server_->make_folder(rel); },
             [&](const std::string& from, const std::string& to) { server_->move_path(from, to); },
             {},
             {},
             {},
             0};
  fs::create_directories(local_dir());

  int clean = 0;
  std::uint64_t moves = 0;
  int landed = 0;  // server writes that landed during a pass, over all rounds
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    for (Side* side : {&here, &there}) {
      side->written.clear();
      side->touched.clear();
      side->done.clear();
    }
    // The round as it went: the trees it started from, what each side did, each pass's lines.
    std::string story = "\nbefore:";
    for (const auto& [path, content] : files_below(local_dir())) {
      story += " " + path + "=" + content + ";";
    }
    // Every other round, local passes carry the local edits first, as a watch would.
    std::optional<LocalEvents> events;
    if (round % 2 == 0) {
      Result<LocalEvents> started = LocalEvents::start(local_dir(), {});
      ASSERT_TRUE(started) << started.error().message;
      events = std::move(*started);
    }
    int sequence = 0;
    for (Side* side : {&here, &there}) {
      for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
        edit(*side, random,
             "r" + std::to_string(round) + "-" + side->name + "-" + std::to_string(++sequence));
      }
      story += std::string("\n") + side->name + ": " + ::testing::PrintToString(side->done);
    }

    const std::size_t registered = load_conflicts(local_dir()).value.size();
    if (events) {
      // More local edits, writes above all, which most rounds otherwise lack.
      here.done.clear();
      for (int n = 0; n < 3; ++n) {
        const std::string stamp = "r" + std::to_string(round) + "-local-more-" + std::to_string(n);
        const std::string rel =
            (n == 0 ? std::string() : FOLDERS[random() % FOLDERS.size()] + "/") +
            NAMES[random() % NAMES.size()];
        if (here.writable(rel)) here.write_version(rel, stamp + " " + rel);
        edit(here, random, stamp);
      }
      story += "\nlocal, more: " + ::testing::PrintToString(here.done);
      story += local_passes(here, there, random, round, *events, settings, landed);
    }
    if (HasFailure()) return;

    int passes = 0;
    for (;; ++passes) {
      ASSERT_LT(passes, MAX_PASSES) << "the passes do not settle" << story;
      Recorder recorder;
      const std::time_t started = std::time(nullptr);
      int writes = 0;
      Arrivals arrivals;
      if (passes == 0) {
        // A move's line names two paths; what lands at its ends is left to the moves' tests.
        recorder.on_op = [&](const std::string& kind, const std::string& path) {
          arrivals.note(kind, path);
          if (kind == "error" || kind.starts_with("move")) return;
          if (writes == MAX_WRITES_DURING_A_PASS || random() % 3 == 0) return;
          if (!there.writable(path) || !guarded(there.root / path, started)) return;
          if (arrivals.reach(path)) return;
          there.write_version(path, "r" + std::to_string(round) + "-during-" + kind + " " + path);
          ++writes;
        };
      }
      const bool stopping = stop_server && passes == 0;
      if (stopping) {
        stop_at = proxy->requests().size() + 1 + random() % MAX_REQUESTS_BEFORE_STOP;
      }
      const Result<SyncSummary> s = sync_once(settings, recorder.reporter());
      stop_at = 0;
      story += "\npass: " + ::testing::PrintToString(recorder.ops);
      landed += writes;
      if (stopping) {
        ++stops;
        // Stopped early, the pass may fail as a whole; either way the next ones finish.
        story +=
            s ? "\nthe server stopped during it" : "\nthe server stopped it: " + s.error().message;
        continue;
      }
      ASSERT_TRUE(s) << s.error().message << story;
      if (faults) {
        EXPECT_EQ(s->stopped.value_or(""), "") << story;
      }
      // Operations the server changed under may fail (a write refused, a folder kept for
      // what was added to it, a file now where a folder was); the next pass settles them.
      if (writes == 0) {
        EXPECT_EQ(s->errors, 0u) << story;
      }
      moves += s->local_moves + s->remote_moves;
      if (operations(*s) == 0) break;
    }

    const Files local_files = files_below(local_dir());
    const Files server_files = files_below(server_->data_path());
    ASSERT_EQ(local_files, server_files) << story;
    ASSERT_EQ(paths_below(local_dir()), paths_below(server_->data_path())) << story;
    std::multiset<std::string> contents;
    for (const auto& [path, content] : local_files) contents.insert(content);
    for (const TrashedVersion& version : list_trash(local_dir())) {
      contents.insert(read_text(version.where));
    }
    for (const Side* side : {&here, &there}) {
      const Side* other = side == &here ? &there : &here;
      for (const auto& [path, version] : side->written) {
        if (!version.moved_from.empty() && other->touched.contains(version.moved_from)) continue;
        // Moved away and back unchanged: what was there before, which the other side may delete.
        if (version.moved_from == path) continue;
        EXPECT_TRUE(contents.contains(version.content))
            << "lost: " << version.content << " (at " << path << " on the " << side->name << " side"
            << (version.moved_from.empty() ? "" : ", moved from " + version.moved_from) << ")"
            << story;
      }
    }
    // A conflict copy holding the very bytes of its file was no conflict: two files alike,
    // or a version taken for changed that was not.
    const std::vector<Conflict> records = load_conflicts(local_dir()).value;
    for (std::size_t i = registered; i < records.size(); ++i) {
      const Conflict& record = records[i];
      if (!fs::is_regular_file(local(record.conflictCopy)) ||
          !fs::is_regular_file(local(record.path))) {
        continue;
      }
      EXPECT_NE(read_text(local(record.conflictCopy)), read_text(local(record.path)))
          << "a needless conflict: " << record.conflictCopy << story;
    }
    if (HasFailure()) return;
    ++clean;
  }
  std::cout << "[ random ] seed " << seed << ", " << settings.connections
            << " connection(s): " << clean << " rounds clean; moves made " << here.moves_made
            << " locally, " << there.moves_made << " on the server, " << moves
            << " carried as moves, " << landed << " server writes landed during a pass"
            << (stop_server ? ", the server stopped in " + std::to_string(stops) + " passes" : "")
            << (faults
                    ? ", " + std::to_string(proxy->count(Fault::Reset)) + " connections reset, " +
                          std::to_string(proxy->count(Fault::AnswerStatus)) + " requests shed"
                    : "")
            << "\n";
  std::cout << "[ random ] " << local_passes_run_ << " local passes\n";
}

TEST_F(RandomSyncTest, NoVersionIsLostAndBothSidesEndEqual) { play(DEFAULT_ROUNDS, Trouble::None); }

// VELTO_RANDOM_ROUNDS holds for this one too.
TEST_F(RandomSyncTest, AServerStoppedMidPassLosesNothingAndMakesNoNeedlessConflict) {
  play(DEFAULT_STOP_ROUNDS, Trouble::ServerStops);
}

TEST_F(RandomSyncTest, ThroughTransientFaultsNoPassFailsAndNoVersionIsLost) {
  play(DEFAULT_FAULT_ROUNDS, Trouble::Faults);
}

}  // namespace
}  // namespace velto::test
