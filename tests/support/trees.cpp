/*
 * Takes snapshots of folder trees that tests can compare with each other or with expected values.
 * Both listings go through walk, which leaves out the state folder, and key their results by path
 * relative to the root, so trees in different places compare equal.
 */
#include "tests/support/trees.h"

#include <sys/stat.h>

#include <functional>

#include "sync/state/journal.h"
#include "tests/support/temp_dir.h"

namespace velto::test {

namespace fs = std::filesystem;

namespace {

// Calls `visit` for every entry below `root`, not descending into the state folder.
void walk(const fs::path& root, const std::function<void(const fs::directory_entry&)>& visit) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Matches by name at any depth. The entry is skipped as well as what is below it.
    if (it->path().filename() == STATE_DIR) {
      it.disable_recursion_pending();
      continue;
    }
    visit(*it);
  }
}

}  // namespace

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Files files_below(const fs::path& root) {
  Files out;
  walk(root, [&](const fs::directory_entry& e) {
    // For a root of /t, the file /t/a/b.txt is stored under "a/b.txt".
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = read_text(e.path());
  });
  return out;
}

std::set<std::string> paths_below(const fs::path& root) {
  std::set<std::string> out;
  walk(root, [&](const fs::directory_entry& e) {
    out.insert(e.path().lexically_relative(root).string());
  });
  return out;
}

}  // namespace velto::test
