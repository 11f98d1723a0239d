// `run --dry-run` as a user meets it: the built binary against Apache, behind a proxy that
// records every request, so that "changes nothing" is checked on the wire as well as on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// The operation lines of a pass's output, in order.
std::vector<std::string> op_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Operation lines are indented by two spaces, while status and summary lines begin with a
    // symbol. The list of conflict copies after a real pass's summary is indented too. Without the
    // second test it would count as an operation, and comparing a preview with the real pass would
    // fail on it.
    if (line.starts_with("  ") && !line.starts_with("  conflict copies:")) lines.push_back(line);
  }
  return lines;
}

// Every file below `root`, the state folder included, with its bytes.
Files everything_below(const fs::path& root) {
  Files out;
  std::error_code ec;
  // With the error code overloads a root that does not exist gives an empty map instead of an
  // exception, and an error on the way ends the walk.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) {
      out[fs::relative(it->path(), root).string()] = read_text(it->path());
    }
  }
  return out;
}

class PreviewE2eTest : public BinarySuite {
 protected:
  void SetUp() override {
    BinarySuite::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here before the proxy is set up.
    if (HasFatalFailure()) return;
    route_through_proxy();
  }

  // Runs the preview and checks that it changed nothing anywhere and sent only reads.
  RunResult preview() {
    const Files here = everything_below(local_dir());
    // A missing folder and an empty one both give an empty map, so a preview that created the
    // folder would go unnoticed without this flag.
    const bool had_folder = fs::exists(local_dir());
    const Files there = everything_below(server_->data_path());
    // The proxy's record goes back beyond this run; its length now marks where the preview's own
    // requests begin.
    const std::size_t before = proxy_->requests().size();
    RunResult r = run({"run", "--dry-run"});
    EXPECT_EQ(everything_below(local_dir()), here);
    EXPECT_EQ(fs::exists(local_dir()), had_folder);
    EXPECT_EQ(everything_below(server_->data_path()), there);
    const std::vector<ProxiedRequest> sent = proxy_->requests();
    for (std::size_t i = before; i < sent.size(); ++i) {
      // This also covers what the file maps cannot show: an empty folder made on the server leaves
      // its map unchanged, but the request that made it is neither a listing nor a read.
      EXPECT_TRUE(sent[i].method == "PROPFIND" || sent[i].method == "GET")
          << sent[i].method << " " << sent[i].target;
    }
    return r;
  }
};

TEST_F(PreviewE2eTest, ShowsThePlanOfTheNextPassAndChangesNothing) {
  // A first pairing, without a state folder: equal files, a differing one, news on both sides.
  for (const char* name : {"same1.txt", "same2.txt"}) {
    write_text(local(name), "same");
    server_->put_file(name, "same");
  }
  write_text(local("differs.txt"), "mine");
  server_->put_file("differs.txt", "theirs");
  write_text(local("mine/new.txt"), "new here");
  server_->put_file("theirs/new.txt", "new there");

  const RunResult first = preview();
  // The two equal files are missing from the plan although no earlier pass recorded them. The
  // other files and the two folders they need make 2 + 1 + 1 + 1 = 5 changes, folders first.
  EXPECT_EQ(first.out,
            "• Scanning…\n"
            "• Dry run: 5 change(s) would be applied\n"
            "  mkdirRemote  mine\n"
            "  mkdirLocal   theirs\n"
            "  conflict     differs.txt\n"
            "  upload       mine/new.txt\n"
            "  download     theirs/new.txt\n"
            "• Dry run: nothing was changed\n"
            "✓ Dry run — ↑1 ↓1 +dir(1/1) −local 0 −remote 0 conflicts 1\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);
  EXPECT_FALSE(fs::exists(local(".velto-sync")));
  // Comparing the equal files is the only reading beyond the listings.
  std::set<std::string> methods;
  for (const ProxiedRequest& r : proxy_->requests()) methods.insert(r.method);
  // Equality, not a subset: a preview that skipped reading the equal files would fail here as
  // well.
  EXPECT_EQ(methods, (std::set<std::string>{"GET", "PROPFIND"}));

  const RunResult real = run();
  EXPECT_EQ(real.status, 0) << real.err;
  // Just the operation lines can be compared, since the lines around them are worded differently
  // in a dry run.
  EXPECT_EQ(op_lines(real.out), op_lines(first.out));

  // A synchronised pair, with its state folder: the preview leaves its bytes alone too.
  write_text(local("mine/new.txt"), "edited here");
  server_->remove_path("same1.txt");
  fs::remove_all(local("theirs"));
  const RunResult second = preview();
  // The removed folder counts twice in "−remote 2", once for theirs/new.txt and once for theirs
  // itself, which comes last so that it is empty by then.
  EXPECT_EQ(second.out,
            "• Scanning…\n"
            "• Dry run: 4 change(s) would be applied\n"
            "  upload       mine/new.txt\n"
            "  deleteRemote theirs/new.txt\n"
            "  deleteLocal  same1.txt\n"
            "  deleteRemote theirs\n"
            "• Dry run: nothing was changed\n"
            "✓ Dry run — ↑1 ↓0 +dir(0/0) −local 1 −remote 2 conflicts 0\n");
  const RunResult again = run();
  EXPECT_EQ(op_lines(again.out), op_lines(second.out));
  // The real pass has settled the four changes, so a further preview has no operation left to
  // show.
  EXPECT_EQ(run({"run", "--dry-run"}).out,
            "• Scanning…\n• Up to date\n• Dry run: nothing was changed\n"
            "✓ Dry run — ↑0 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n");
}

TEST_F(PreviewE2eTest, ReportsAMissingRemoteFolderAndAMassDeletionWithoutActing) {
  SyncConfig below = config();
  // Two levels, neither on the server yet. Checking for the upper one below is enough to show that
  // no part of the path was made.
  below.remoteBase = "Sub/Deeper";
  save(below);
  write_text(local("a.txt"), "a");
  const RunResult missing = preview();
  EXPECT_EQ(missing.out,
            "• The remote folder \"Sub/Deeper\" does not exist yet; a pass would create it\n"
            "• Scanning…\n"
            "• Dry run: 1 change(s) would be applied\n"
            "  upload       a.txt\n"
            "• Dry run: nothing was changed\n"
            "✓ Dry run — ↑1 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n");
  EXPECT_FALSE(fs::exists(server_->data_path("Sub")));

  // With a.txt this makes 31 synchronised files. Removing 30 of them is about 97%, well over the
  // 50% limit.
  for (int i = 0; i < 30; ++i) write_text(local("f" + std::to_string(i) + ".txt"), "f");
  ASSERT_EQ(run().status, 0);
  for (int i = 0; i < 30; ++i) fs::remove(local("f" + std::to_string(i) + ".txt"));
  const RunResult guarded = preview();
  // The guard ends the preview before any planned operation is printed, so there is no partial
  // plan to mistake for a result.
  EXPECT_EQ(guarded.out, "• Scanning…\n");
  EXPECT_EQ(guarded.err,
            "✗ this pass would delete 30 of the 31 synchronised files on the server, more than "
            "maxDeletePercent (50%) allows; nothing was changed. If that is what you want, run "
            "once: velto-drive run --allow-mass-delete\n");
  // As the real pass would end.
  EXPECT_EQ(guarded.status, 1);
  // The preview left files and state as they were, so the real pass meets the same 30 deletions
  // and has to end in the same words.
  const RunResult real = run();
  EXPECT_EQ(real.out, guarded.out);
  EXPECT_EQ(real.err, guarded.err);
  EXPECT_EQ(real.status, 1);
  // Allowing the deletion lifts the guard but not the dry run: 30 operations are listed, and the
  // server still holds its 31 files afterwards.
  const RunResult allowed = run({"run", "--dry-run", "--allow-mass-delete"});
  EXPECT_EQ(op_lines(allowed.out).size(), 30u);
  EXPECT_EQ(files_below(server_->data_path("Sub/Deeper")).size(), 31u);
}

TEST_F(PreviewE2eTest, ADamagedStateFileIsNamedAndLeftWhereItIs) {
  write_text(local("a.txt"), "a");
  // A complete pass first, so that the state folder exists before one of its files is damaged.
  ASSERT_EQ(run().status, 0);
  const fs::path damaged = local(".velto-sync/activity.json");
  write_text(damaged, "not json");
  // The comparison inside preview() takes in the state folder, so a renamed copy of the damaged
  // file would be noticed there too.
  const RunResult r = preview();
  EXPECT_EQ(r.err, "• " + damaged.string() +
                       " cannot be read; the next pass keeps it aside and reads it as empty\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(damaged), "not json");
}

}  // namespace
}  // namespace velto::test
