// Speed of the local side of a pass: the tree scan (next to find(1) on the same tree),
// reconciliation, and saving and loading the journal.
//
//   bench_scan <empty scratch folder> [folders] [files per folder]
//
// Generates the tree in the scratch folder, measures, and prints a table; the caller removes
// the folder afterwards.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sync/core/records.h"
#include "sync/engine/plan.h"
#include "sync/engine/settle.h"
#include "sync/local/scan.h"
#include "sync/state/journal.h"

// Times the local steps on generated data and prints a table row per measure: a real tree is
// written and scanned, then made-up trees and a journal go through reconcile, and that journal is
// saved and loaded. main runs them in this order because the scan needs the tree from generate and
// load_journal needs the file save_journal has just written. Repeated steps hand their timings to
// median, so one slow round does not move the figure. Counts leave the timed lambdas through
// captured variables, and die ends the process at the first failure.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using velto::Journal;
using velto::JournalEntry;
using velto::LocalEntry;
using velto::LocalTree;
using velto::NodeType;
using velto::RemoteEntry;
using velto::RemoteTree;

// Odd, so that median has a true middle value. The row labels in main spell out the 5 and have to
// change with it.
constexpr int ROUNDS = 5;

// The steady clock never runs backwards, so a change of the system time during work cannot distort
// the result.
double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, which leaves the caller's vector as it was. It needs at least one value;
// five give index 2, the middle one, and an even count would give the upper of the two middle
// ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// "<prefix><n><suffix>", built by appending (g++ 12 warns falsely on literal + temporary).
std::string numbered(const char* prefix, int n, const char* suffix = "") {
  std::string out = prefix;
  out += std::to_string(n);
  out += suffix;
  return out;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_scan: %s\n", message.c_str());
  std::exit(1);
}

// Folders two levels deep (a hundred per parent), each with its files of 0 to 99 bytes.
void generate(const fs::path& root, int folders, int files_per_folder) {
  const std::string filler(100, 'x');
  for (int d = 0; d < folders; ++d) {
    // Folder 250 becomes p2/d250. The parent is created along with it, and a folder that exists
    // already is no error.
    const fs::path folder = root / numbered("p", d / 100) / numbered("d", d);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) die(folder.string() + ": " + ec.message());
    for (int f = 0; f < files_per_folder; ++f) {
      const fs::path file = folder / numbered("file-", f, ".txt");
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) die(file.string() + ": cannot create");
      // Sizes depend only on the two indexes, so equal arguments give an equal tree: d = 2, f = 5
      // gives 67 bytes, d = 3, f = 7 gives 0. The remainder stays below the 100 bytes of filler.
      const std::size_t size = static_cast<std::size_t>((d * 31 + f) % 100);
      // An empty file passes as well: writing 0 bytes returns 0, which equals size.
      if (::write(fd, filler.data(), size) != static_cast<ssize_t>(size)) die("short write");
      ::close(fd);
    }
  }
}

// find(1) run directly, without a shell, with its output thrown away.
void run_find(const fs::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string dir = root.string();
  // argv needs writable char pointers, hence named strings rather than literals; they have to live
  // until the spawn call returns. Asking for size and modification time makes find read each
  // entry's metadata, not just its name.
  std::string name = "find", printf_flag = "-printf", format = "%s %T@\n";
  char* argv[] = {name.data(), dir.data(), printf_flag.data(), format.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) die("cannot run find");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A find that failed part way would give too short a time, so it ends the benchmark instead of
  // counting as a round.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("find failed");
}

// A synthetic pass over `count` paths: most unchanged, some changed on either side, some
// new, some deleted, so every branch of the decision table runs.
struct Inputs {
  RemoteTree server;
  LocalTree local;
  Journal journal;
};

// Each i gives its own path, such as folder-2/file-25.txt for 25, so no emplace meets a duplicate.
Inputs synthetic_inputs(int count) {
  Inputs in;
  for (int i = 0; i < count; ++i) {
    const std::string path = numbered("folder-", i / 10) + numbered("/file-", i, ".txt");
    const std::string etag = numbered("\"", i, "-5f3a\"");
    // Of every 20 paths, 14 agree on all three sides. Kind 1 is gone from the server, 2 has
    // another etag there, 3 is gone locally, 4 differs locally from the journal's 1, and 5 is on
    // both sides but not in the journal.
    const int kind = i % 20;
    if (kind != 1) in.server.emplace(path, RemoteEntry{kind == 2 ? "\"x\"" : etag, 10, false});
    if (kind != 3) in.local.emplace(path, LocalEntry{10, kind == 4 ? 2 : 1, false});
    if (kind != 5) in.journal.emplace(path, JournalEntry{NodeType::File, etag, 10, 1});
  }
  return in;
}

// The label is passed as an argument, not as the format, so the percent signs in the find row
// print as they stand.
void print_row(const char* what, double seconds, const std::string& note) {
  std::printf("%-34s %10.1f ms   %s\n", what, seconds * 1000.0, note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_scan <empty scratch folder> [folders] [files per folder]");
  const fs::path scratch = argv[1];
  const int folders = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int files_per_folder = argc > 3 ? std::atoi(argv[3]) : 10;
  const fs::path tree = scratch / "tree";

  // The 13 columns of the time heading match the 10 of the number plus " ms" in print_row.
  std::printf("%-34s %13s   %s\n", "measure", "time", "note");
  print_row("generate tree", seconds_of([&] { generate(tree, folders, files_per_folder); }),
            std::to_string(folders) + " folders, " + std::to_string(folders * files_per_folder) +
                " files");

  // Alternating rounds, so both readers meet the same cache state.
  std::vector<double> scan_times, find_times;
  std::size_t entries = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    scan_times.push_back(seconds_of([&] { entries = velto::list_local_tree(tree).size(); }));
    find_times.push_back(seconds_of([&] { run_find(tree); }));
  }
  const double scan = median(scan_times), find = median(find_times);
  print_row("list_local_tree (median of 5)", scan, std::to_string(entries) + " entries");
  print_row("find -printf '%s %T@' (median of 5)", find, "same tree");
  // Below 1 the scan is the faster: 120 ms against 200 ms prints 0.60.
  std::printf("%-34s %10.2f x    list_local_tree time / find time\n", "scan / find", scan / find);

  constexpr int PATHS = 100000;
  const Inputs in = synthetic_inputs(PATHS);
  std::vector<double> plan_times;
  std::size_t ops = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    plan_times.push_back(
        seconds_of([&] { ops = velto::reconcile(in.server, in.local, in.journal).size(); }));
  }
  print_row("reconcile (median of 5)", median(plan_times),
            std::to_string(PATHS) + " paths, " + std::to_string(ops) + " operations");

  // Beside the tree folder, not in it, so the journal's files never become part of the scanned
  // tree.
  const fs::path state_root = scratch / "state";
  std::vector<double> save_times, load_times;
  std::size_t loaded = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    save_times.push_back(seconds_of([&] {
      if (!velto::save_journal(state_root, in.journal)) die("save_journal failed");
    }));
    load_times.push_back(
        seconds_of([&] { loaded = velto::load_journal(state_root).value.size(); }));
  }
  // Compares entry counts from the last round: 100000 paths less the 5000 of kind 5 make 95000.
  if (loaded != in.journal.size()) die("the journal did not load back whole");
  std::error_code ec;
  const auto bytes = fs::file_size(velto::state_dir(state_root) / "journal.json", ec);
  // If the size cannot be read, the row shows 0 KiB rather than the error value file_size returns.
  print_row("save_journal (median of 5)", median(save_times),
            std::to_string(in.journal.size()) + " entries, " +
                std::to_string(ec ? 0 : bytes / 1024) + " KiB");
  print_row("load_journal (median of 5)", median(load_times), std::to_string(loaded) + " entries");
  return 0;
}
