#include "sync/local/mounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "sync/core/files.h"
#include "sync/local/local_files.h"
#include "sync/local/scan.h"
#include "sync/local/trash.h"
#include "tests/support/check.h"
#include "tests/support/mount_point.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t NOON = 1714564800000;  // 2024-05-01T12:00:00Z

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// A download as the engine makes one: written through the temporary file's descriptor.
TempFile downloaded(Result<TempFile> temp, std::string_view bytes) {
  EXPECT_TRUE(temp) << temp.error().message;
  TempFile file = std::move(temp).value();
  EXPECT_EQ(::write(file.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return file;
}

std::vector<std::string> trashed_paths(const fs::path& local_dir) {
  std::vector<std::string> paths;
  for (const TrashedVersion& version : list_trash(local_dir)) paths.push_back(version.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A sub-folder on another file system receives downloads, replacements and deletions: its
// temporary files and its trash stay on that file system, in a state folder at its top, so
// each is one rename there.
TEST(Mounts, ASubFolderOnAnotherFileSystemTakesDownloadsReplacementsAndTheTrash) {
  for (const MountPoint::Kind kind : {MountPoint::Kind::Tmpfs, MountPoint::Kind::Bind}) {
    SCOPED_TRACE(kind_name(kind));
    TempDir root;
    const fs::path local_dir = root / "local";
    write_text(local_dir / "top.txt", "top");
    const MountPoint mount(kind, local_dir / "mnt", root / "elsewhere");
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    write_text(local_dir / "mnt/old.txt", "old");
    write_text(local_dir / "mnt/gone.txt", "gone");
    const Trash trash{local_dir, NOON, true};

    EXPECT_EQ(*work_folder(local_dir, "top.txt"), state_dir(local_dir));
    const fs::path there = local_dir / "mnt" / ".velto-sync";
    const Result<fs::path> work = work_folder(local_dir, "mnt/deep/new.txt");
    ASSERT_OK(work);
    EXPECT_EQ(*work, there);
    EXPECT_EQ(mode_of(there), fs::perms::owner_all);
    EXPECT_FALSE(same_mount(state_dir(local_dir).parent_path(), there));

    // A new file, from a temporary file made for its path.
    fs::create_directories(local_dir / "mnt/deep");
    ASSERT_OK(put_download_in_place(
        downloaded(open_temp_file(local_dir, DOWNLOAD_PREFIX, "mnt/deep/new.txt"), "new"),
        local_dir / "mnt/deep/new.txt", "mnt/deep/new.txt", nullptr, NO_MTIME, trash));
    EXPECT_EQ(read_text(local_dir / "mnt/deep/new.txt"), "new");
    // A replacement, from a file in the local folder's own state folder (as a download cut off
    // and gone on with is kept): dated as the server dates it, copied across with that time,
    // and the old version trashed.
    const std::optional<LocalEntry> seen = look_at(local_dir / "mnt/old.txt");
    ASSERT_TRUE(seen);
    TempFile kept = downloaded(open_temp_file(local_dir, DOWNLOAD_PREFIX), "replaced");
    const Result<LocalEntry> placed = put_download_in_place(
        std::move(kept), local_dir / "mnt/old.txt", "mnt/old.txt", &*seen, 1000, trash);
    ASSERT_OK(placed);
    EXPECT_EQ(read_text(local_dir / "mnt/old.txt"), "replaced");
    EXPECT_EQ(look_at(local_dir / "mnt/old.txt")->mtime_ms, 1000000);
    EXPECT_EQ(placed->mtime_ms, 1000000);
    // A deletion.
    ASSERT_OK(to_trash(trash, local_dir / "mnt/gone.txt", "mnt/gone.txt"));
    EXPECT_FALSE(fs::exists(local_dir / "mnt/gone.txt"));
    ASSERT_OK(to_trash(trash, local_dir / "top.txt", "top.txt"));

    // The trash of both file systems reads as one, and empties as one.
    EXPECT_EQ(trashed_paths(local_dir),
              (std::vector<std::string>{"mnt/gone.txt", "mnt/old.txt", "top.txt"}));
    EXPECT_EQ(read_text(there / "trash" / trash_stamp(NOON) / "mnt/old.txt"), "old");
    // No temporary file is left, and one a killed process left there is tidied away.
    write_text(there / "download-abcdef.part", "cut off");
    drop_leftover_temp_files(local_dir);
    EXPECT_FALSE(fs::exists(there / "download-abcdef.part"));
    EXPECT_EQ(std::distance(fs::directory_iterator(there), fs::directory_iterator()), 1);
    purge_trash(local_dir, 0, NOON);
    EXPECT_TRUE(trashed_paths(local_dir).empty());
  }
}

TEST(Mounts, AFileSystemWithNoRoomForItsStateFolderIsNamedWithTheCause) {
  TempDir root;
  const fs::path local_dir = root / "local";
  fs::create_directories(local_dir);
  const MountPoint mount(MountPoint::Kind::ReadOnlyTmpfs, local_dir / "ro");
  if (!mount.mounted()) GTEST_SKIP() << mount.error();
  const std::string why =
      "files below \"ro\" lie on another file system than the local folder, "
      "and " +
      (local_dir / "ro/.velto-sync").string() + ": Read-only file system";
  const Result<fs::path> work = work_folder(local_dir, "ro/a.txt");
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().message, why);
  const Result<TempFile> temp = open_temp_file(local_dir, DOWNLOAD_PREFIX, "ro/a.txt");
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().message, why);
}

}  // namespace
}  // namespace velto::test
