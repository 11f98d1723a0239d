#include "sync/local/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "sync/core/files.h"
#include "sync/core/text.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// Only the user may look into another mount's state folder: it holds the trash.
constexpr mode_t WORK_FOLDER_MODE = 0700;

// The mount a path lies on: its device, and the kernel's mount id where it gives one (two
// bind mounts of one file system share the device, yet no rename crosses from one to the
// other).
struct Mount {
  dev_t device = 0;
  std::uint64_t id = 0;
  friend bool operator==(const Mount&, const Mount&) = default;
};

std::optional<Mount> mount_of(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0) return std::nullopt;
  Mount mount;
  mount.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  if ((sx.stx_mask & STATX_MNT_ID) != 0) mount.id = sx.stx_mnt_id;
  return mount;
}

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, line ends and backslashes
// as three octal digits after a backslash.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view digits = text.substr(i + 1, 3);
    if (text[i] == '\\' && digits.size() == 3 &&
        digits.find_first_not_of("01234567") == std::string_view::npos) {
      out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace

bool same_mount(const fs::path& a, const fs::path& b) {
  const std::optional<Mount> first = mount_of(a);
  const std::optional<Mount> second = mount_of(b);
  return !first || !second || *first == *second;
}

Result<fs::path> work_folder(const fs::path& local_dir, std::string_view rel) {
  const std::vector<std::string_view> segments = segments_of(rel);
  const std::optional<Mount> top = mount_of(local_dir);
  if (!top) return state_dir(local_dir);
  fs::path holder = local_dir;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) holder /= segments[i];
  // Most paths lie on the local folder's mount: one look settles it.
  if (const std::optional<Mount> here = mount_of(holder); here && *here == *top) {
    return state_dir(local_dir);
  }
  // Down the folders above `rel` that are there, to the last place where the mount changes:
  // what is made below the deepest of them lands on that mount.
  fs::path root, at = local_dir;
  std::string walked, shown;
  Mount above = *top;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    at /= segments[i];
    if (!walked.empty()) walked += '/';
    walked += segments[i];
    const std::optional<Mount> mount = mount_of(at);
    if (!mount) break;
    if (!(*mount == above)) {
      root = at;
      shown = walked;
      above = *mount;
    }
  }
  if (root.empty()) return state_dir(local_dir);
  const fs::path folder = root / STATE_DIR;
  int err = ::mkdir(folder.c_str(), WORK_FOLDER_MODE) == 0 ? 0 : errno;
  if (err == EEXIST) {
    struct stat st {};
    err = ::lstat(folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  if (err == 0) return folder;
  const std::string message = "files below " + quoted(shown) +
                              " lie on another file system than the local folder, and " +
                              io_error(folder, err).message;
  warn_once("• " + message + "; nothing there can be downloaded, replaced or deleted");
  return fail(message);
}

std::vector<fs::path> other_work_folders(const fs::path& local_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path top = fs::canonical(local_dir, ec);
  if (ec) return out;
  const std::string prefix = top.string() == "/" ? "/" : top.string() + "/";
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the fifth field.
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    const std::string mounted = unescaped(point);
    if (!mounted.starts_with(prefix) || mounted.size() == prefix.size()) continue;
    const fs::path folder = fs::path(mounted) / STATE_DIR;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(folder);
  }
  return out;
}

}  // namespace velto
