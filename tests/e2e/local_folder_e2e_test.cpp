// What lies in the local folder that is not plainly the user's files, through the built binary
// against Apache: symbolic links, sub-folders on other file systems, and no folder at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/state/journal.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/mount_point.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

std::string not_synchronised(const std::string& path) {
  return "• Not synchronised: \"" + path + "\" in the local folder: it is a symbolic link\n";
}

// The lines of `text`, sorted: the order of a folder's entries is the file system's.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class LocalFolderE2eTest : public BinarySuite {
 protected:
  std::vector<std::string> journalled() const {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : load_journal(local_dir()).value) paths.emplace_back(path);
    return paths;
  }
};

// A link to a private key outside the folder must never publish the key; a link to a folder,
// or to nothing, must not fail every pass; and what the server holds where a link is must not
// be fetched over it.
TEST_F(LocalFolderE2eTest, LinksOfEveryKindStayOutOfEveryPassOnBothSides) {
  const fs::path outside = home_ / "outside";
  write_text(outside / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
  write_text(outside / "photos/p.jpg", "a photo from elsewhere");
  write_text(local("notes.txt"), "notes");
  write_text(local("docs/a.txt"), "a");
  fs::create_symlink("notes.txt", local("inside"));
  fs::create_symlink(outside / "id_ed25519", local("key"));
  fs::create_directory_symlink(outside / "photos", local("docs/photos"));
  fs::create_symlink(home_ / "nowhere", local("dangling"));
  fs::create_directory_symlink("..", local("docs/up"));
  // The server holds a file where one link is: it stays there, and is not fetched over it.
  server_->put_file("inside", "the server's own file");
  const std::vector<std::string> warned = sorted_lines(
      not_synchronised("dangling") + not_synchronised("docs/photos") + not_synchronised("docs/up") +
      not_synchronised("inside") + not_synchronised("key"));

  const RunResult first = run();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(sorted_lines(first.err), warned);
  const Files on_server = files_below(server_->data_path());
  EXPECT_EQ(
      on_server,
      (Files{{"docs/a.txt", "a"}, {"inside", "the server's own file"}, {"notes.txt", "notes"}}));
  for (const char* link : {"inside", "key", "docs/photos", "dangling", "docs/up"}) {
    SCOPED_TRACE(link);
    EXPECT_TRUE(fs::is_symlink(local(link)));
  }
  EXPECT_EQ(fs::read_symlink(local("inside")), "notes.txt");
  EXPECT_EQ(journalled(), (std::vector<std::string>{"docs", "docs/a.txt", "notes.txt"}));

  // The second pass finds nothing to do, and says the same once more.
  const RunResult second = run();
  EXPECT_EQ(second.out, UP_TO_DATE);
  EXPECT_EQ(sorted_lines(second.err), warned);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(files_below(server_->data_path()), on_server);
  EXPECT_EQ(read_text(outside / "id_ed25519"), "-----BEGIN OPENSSH PRIVATE KEY-----");
}

// A file that became a link is no deletion to carry over, and a folder the server deleted is
// kept while it holds a link, without failing this pass or the next ones.
TEST_F(LocalFolderE2eTest, ALinkIsNeverDeletedNorTakenForADeletion) {
  write_text(local("was-a-file.txt"), "synced");
  write_text(local("d/synced.txt"), "synced");
  ASSERT_EQ(run().status, 0);
  fs::remove(local("was-a-file.txt"));
  fs::create_symlink("d/synced.txt", local("was-a-file.txt"));
  fs::create_symlink("synced.txt", local("d/link"));
  server_->remove_path("d");

  const RunResult r = run();
  EXPECT_NE(r.out.find("  deleteLocal  d\n"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "error"), 0u) << r.out;
  EXPECT_EQ(count_of(r.out, "deleteRemote"), 0u) << r.out;
  EXPECT_EQ(on_server("was-a-file.txt"), "synced");
  EXPECT_TRUE(fs::is_symlink(local("d/link")));
  EXPECT_TRUE(fs::is_symlink(local("was-a-file.txt")));
  EXPECT_FALSE(present(local("d/synced.txt")));  // in the trash
  EXPECT_EQ(r.status, 0) << r.err;

  // The folder kept for its link is the user's, as one holding only excluded files would be:
  // the next pass makes it on the server, and the one after finds nothing to do.
  const RunResult next = run();
  EXPECT_NE(next.out.find("  mkdirRemote  d\n"), std::string::npos) << next.out;
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_TRUE(fs::is_symlink(local("d/link")));
  EXPECT_TRUE(fs::is_empty(server_->data_path("d")));
  const RunResult last = run();
  EXPECT_EQ(last.out, UP_TO_DATE);
  EXPECT_EQ(last.status, 0);
}

// Without a folder of its own the program would synchronise wherever it was started: the
// home folder of a service, with ".ssh" in it.
TEST_F(LocalFolderE2eTest, NoLocalFolderStopsEveryCommandThatWouldSyncBeforeAnythingIsSent) {
  route_through_proxy();
  SyncConfig without = config();
  without.localDir.clear();
  save(without);
  const fs::path home = home_ / "home";
  write_text(home / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
  RunOptions o = options();
  o.cwd = home;
  const std::string err = "✗ no local folder — pass --dir PATH or run `velto-drive login`\n";
  const std::vector<std::string> cases[] = {
      {"run"}, {"run", "--dry-run"}, {"watch"}, {"resolve", "--path", "a", "--keep", "local"},
      {},  // the bare command, as the service runs it
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult r = run_binary(args, o);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  // With no configuration at all, the account given by flags alone, as a first try runs it.
  ASSERT_TRUE(fs::remove(default_config(home_.path())));
  const RunResult flags_only = run_binary({"run", "--server", without.serverUrl, "--email",
                                           without.email, "--password", without.password},
                                          o);
  EXPECT_EQ(flags_only.err, err);
  EXPECT_EQ(flags_only.out, "");
  EXPECT_EQ(flags_only.status, 1);
  EXPECT_EQ(proxy_->requests().size(), 0u);
  EXPECT_TRUE(fs::is_empty(server_->data_path()));
  EXPECT_FALSE(present(home / ".velto-sync"));
  save(without);
  // Named on the command line, the folder is used.
  const RunResult named = run_binary({"run", "--dir", local_dir().string()}, o);
  EXPECT_EQ(named.status, 0) << named.err;
}

// A disk, tmpfs or bind mount below the local folder receives downloads and deletions like
// any other folder.
TEST_F(LocalFolderE2eTest, ASubFolderOnAnotherFileSystemReceivesADownloadAndADeletion) {
  for (const MountPoint::Kind kind : {MountPoint::Kind::Tmpfs, MountPoint::Kind::Bind}) {
    SCOPED_TRACE(kind_name(kind));
    server_->clear();
    fs::remove_all(local_dir());
    fs::create_directories(local_dir());
    const TempDir elsewhere;
    const MountPoint mount(kind, local("mnt"), elsewhere / "source");
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    write_text(local("mnt/old.txt"), "old");
    write_text(local("mnt/kept.txt"), "kept");
    ASSERT_EQ(run().status, 0);
    ASSERT_EQ(on_server("mnt/old.txt"), "old");
    server_->put_file("mnt/new.txt", "new from the server");
    server_->put_file("mnt/kept.txt", "changed on the server");
    server_->remove_path("mnt/old.txt");

    const RunResult r = run();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("✓ Done — ↑0 ↓2 +dir(0/0) −local 1 −remote 0 conflicts 0\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(files_below(local("mnt")),
              (Files{{"kept.txt", "changed on the server"}, {"new.txt", "new from the server"}}));
    // The old versions went to the trash on that file system, and the trash lists them.
    const RunResult trash = run({"trash"});
    EXPECT_NE(trash.out.find("  mnt/kept.txt\n"), std::string::npos) << trash.out;
    EXPECT_NE(trash.out.find("  mnt/old.txt\n"), std::string::npos) << trash.out;
    expect_up_to_date();
  }
}

}  // namespace
}  // namespace velto::test
