#include "sync/local/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "sync/core/files.h"
#include "sync/core/text.h"
#include "sync/local/mounts.h"
#include "sync/local/scan.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PART_SUFFIX = ".part";
constexpr std::string_view LINK_REFUSED = "is a symbolic link, which is never synchronised";
constexpr std::size_t COPY_BUFFER = 1 << 16;

std::int64_t mtime_of(const struct stat& st) {
  return to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Creates the folders of `rel` below the local folder one at a time, first `count` pieces.
// A link or a file in the way is an error, never something to pass through.
Result<void> make_folders(const fs::path& local_dir, std::string_view rel, std::size_t count) {
  const std::vector<std::string_view> segments = segments_of(rel);
  fs::path at = local_dir;
  for (std::size_t i = 0; i < count && i < segments.size(); ++i) {
    at /= segments[i];
    // Most folders are there already: a look costs less than a refused mkdir.
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(io_error(at, errno));
      if (::mkdir(at.c_str(), 0777) == 0) continue;
      if (errno != EEXIST || ::lstat(at.c_str(), &st) != 0) {
        return std::unexpected(io_error(at, errno));
      }
    }
    if (S_ISLNK(st.st_mode)) return fail(at.string() + ": is a symbolic link, not a folder");
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(at, ENOTDIR));
  }
  return {};
}

}  // namespace

std::size_t depth(std::string_view rel) { return segments_of(rel).size(); }

Result<fs::path> local_path(const fs::path& local_dir, std::string_view rel) {
  const std::string shown = "local path " + quoted(rel);
  if (rel.find('\0') != std::string_view::npos) return fail(shown + ": a name holds a NUL byte");
  const std::vector<std::string_view> segments = segments_of(rel);
  fs::path out = local_dir;
  std::string walked;
  bool missing = false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    if (segment == "." || segment == "..") {
      return fail(shown + ": the segment " + quoted(segment) + " would leave the local folder");
    }
    if (segment == STATE_DIR) {
      return fail(shown + ": " + quoted(segment) + " is the sync state folder");
    }
    out /= segment;
    if (!walked.empty()) walked += '/';
    walked += segment;
    if (i + 1 == segments.size() || missing) continue;
    struct stat st {};
    if (::lstat(out.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(shown + ": " + out.string() + ": " + system_message(errno));
      missing = true;  // nothing below a missing folder can exist either
      continue;
    }
    if (S_ISLNK(st.st_mode)) return fail(shown + ": " + quoted(walked) + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return fail(shown + ": " + quoted(walked) + " is not a folder");
  }
  return out;
}

Result<void> make_folders(const fs::path& local_dir, std::string_view rel) {
  return make_folders(local_dir, rel, segments_of(rel).size());
}

Result<void> make_parent_folders(const fs::path& local_dir, std::string_view rel) {
  const std::size_t n = segments_of(rel).size();
  return make_folders(local_dir, rel, n == 0 ? 0 : n - 1);
}

TempFile::TempFile(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

TempFile::~TempFile() {
  if (!path_.empty() && !kept_) ::unlink(path_.c_str());
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())),
      fd_(std::move(other.fd_)),
      kept_(other.kept_) {}

Result<void> TempFile::finish() {
  if (::close(fd_.release()) != 0) return std::unexpected(io_error(path_, errno));
  return {};
}

Result<TempFile> open_temp_file(const fs::path& local_dir, std::string_view prefix,
                                std::string_view rel) {
  Result<fs::path> work = rel.empty() ? state_dir(local_dir) : work_folder(local_dir, rel);
  if (!work) return std::unexpected(work.error());
  const fs::path& folder = *work;
  static constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread: transfers may run on several.
  thread_local std::mt19937_64 random{std::random_device{}()};
  bool made_folder = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += LETTERS[random() % LETTERS.size()];
    name += PART_SUFFIX;
    fs::path path = folder / name;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return TempFile(std::move(path), std::move(fd));
    // The state folder is made once it is found missing, not looked for each time.
    if (errno == ENOENT && !made_folder) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      made_folder = true;
      continue;
    }
    if (errno != EEXIST) return std::unexpected(io_error(path, errno));
  }
  return std::unexpected(io_error(folder, EEXIST));
}

Result<TempFile> open_resumable_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) return std::unexpected(io_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + ": not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  TempFile file(path, std::move(fd));
  file.kept_ = true;
  return file;
}

Result<void> put_in_place(TempFile temp, const fs::path& target) {
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ::chmod(temp.path_.c_str(), old.st_mode & 0777);
  }
  if (::rename(temp.path_.c_str(), target.c_str()) != 0)
    return std::unexpected(io_error(target, errno));
  temp.path_.clear();
  return {};
}

Result<LocalEntry> put_download_in_place(TempFile download, const fs::path& target,
                                         std::string_view rel, const LocalEntry* seen,
                                         std::int64_t mtime_s, const Trash& trash) {
  if (mtime_s != NO_MTIME) {
    // Dated before the rename, so the file never shows under its name with another time. A
    // refusal costs only the time: the file is as good, and the journal takes what it has.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime_s), 0}};
    static_cast<void>(::futimens(download.fd(), times));
  }
  // No rename crosses mounts: a download kept where the target's mount is not (a partial one,
  // in the state folder) is copied onto it first, with its times.
  std::optional<TempFile> copied;
  if (!same_mount(download.path_.parent_path(), target.parent_path())) {
    struct stat kept {};
    if (::fstat(download.fd(), &kept) != 0) return std::unexpected(io_error(download.path_, errno));
    Result<TempFile> copy = copy_to_temp(trash.local_dir, download.path_, rel);
    if (!copy) return std::unexpected(copy.error());
    // As above, a refused time costs only the time: what is put in place is looked at below.
    const struct timespec times[2] = {kept.st_atim, kept.st_mtim};
    static_cast<void>(::utimensat(AT_FDCWD, copy->path_.c_str(), times, AT_SYMLINK_NOFOLLOW));
    copied.emplace(std::move(*copy));
  }
  TempFile& temp = copied ? *copied : download;
  // The copy is closed already; the download is still open.
  struct stat written {};
  if ((copied ? ::lstat(temp.path_.c_str(), &written) : ::fstat(temp.fd(), &written)) != 0) {
    return std::unexpected(io_error(temp.path_, errno));
  }
  const LocalEntry placed{static_cast<std::uint64_t>(written.st_size), mtime_of(written), false};
  const auto changed = [&]() -> Result<LocalEntry> {
    return fail(quoted(rel) +
                " changed here while it downloaded; the local version is kept and the next "
                "pass settles the two");
  };
  if (seen == nullptr) {
    Result<void> moved = rename_no_replace(temp.path_, target);
    if (!moved) return look_at(target) ? changed() : std::unexpected(moved.error());
    temp.path_.clear();
    return placed;
  }
  const std::optional<LocalEntry> now = look_at(target);
  // A folder never matches a file's size and time: nothing replaces it, nor a link.
  if (seen->is_dir || !now || now->is_dir || now->size != seen->size ||
      now->mtime_ms != seen->mtime_ms || is_link(target)) {
    return changed();
  }
  // A second name in the trash first: the rename below then takes the path, not the bytes, and
  // a pass killed between the two leaves the file where it was.
  Result<void> kept = keep_in_trash(trash, target, rel);
  if (!kept) return std::unexpected(kept.error());
  Result<void> moved = put_in_place(std::move(temp), target);
  if (!moved) return std::unexpected(moved.error());
  return placed;
}

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(io_error(to, errno));
#endif
  // Without kernel support the check and the rename are two steps.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(io_error(to, EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error(to, errno));
  return {};
}

Result<void> move_local(const fs::path& local_dir, std::string_view from, std::string_view to) {
  Result<fs::path> source = local_path(local_dir, from);
  if (!source) return std::unexpected(source.error());
  if (is_link(*source)) return fail(link_refused(from));
  Result<fs::path> target = local_path(local_dir, to);
  if (!target) return std::unexpected(target.error());
  Result<void> parents = make_parent_folders(local_dir, to);
  if (!parents) return parents;
  return rename_no_replace(*source, *target);
}

Result<void> check_sendable(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error(path, errno));
  if (S_ISLNK(st.st_mode)) return fail(path.string() + ": " + std::string(LINK_REFUSED));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + ": not a regular file");
  return {};
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_refused(std::string_view rel) {
  return quoted(rel) + " " + std::string(LINK_REFUSED);
}

Result<TempFile> copy_to_temp(const fs::path& local_dir, const fs::path& from,
                              std::string_view rel) {
  // Opened without waiting, so that a pipe in its place cannot hang the program, and never
  // through a link.
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return std::unexpected(io_error(from, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno != 0 ? errno : EINVAL;
    return std::unexpected(io_error(from, err));
  }
  Result<TempFile> temp = open_temp_file(local_dir, COPY_PREFIX, rel);
  if (!temp) return temp;
  std::vector<char> buffer(COPY_BUFFER);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(from, errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w =
          ::write(temp->fd(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error(temp->path(), errno));
      }
      done += w;
    }
  }
  Result<void> closed = temp->finish();
  if (!closed) return std::unexpected(closed.error());
  return temp;
}

bool is_free(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<void> check_local_folder(const fs::path& local_dir) {
  // The folder, or else the nearest folder above it that is there, looked at through links as
  // making the folder would.
  for (fs::path at = local_dir; !at.empty();) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(local_dir, ENOTDIR));
      if (at != local_dir && ::access(at.c_str(), W_OK | X_OK) != 0) {
        return std::unexpected(io_error(local_dir, errno));
      }
      return {};
    }
    if (errno != ENOENT) return std::unexpected(io_error(local_dir, errno));
    // A link to nothing stands in the way as much as a file does.
    if (::lstat(at.c_str(), &st) == 0) return std::unexpected(io_error(local_dir, EEXIST));
    fs::path parent = at.parent_path();
    if (parent == at) break;
    at = std::move(parent);
  }
  return {};
}

void drop_leftover_temp_files(const fs::path& local_dir) {
  std::vector<fs::path> folders = other_work_folders(local_dir);
  folders.push_back(state_dir(local_dir));
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if ((name.starts_with(DOWNLOAD_PREFIX) || name.starts_with(COPY_PREFIX)) &&
          name.ends_with(PART_SUFFIX)) {
        ::unlink(it->path().c_str());
      }
    }
  }
}

Result<void> remove_all(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // The link goes; what it points to is never touched.
    if (::unlink(path.c_str()) == 0) return {};
    if (::rmdir(path.c_str()) == 0) return {};
    return std::unexpected(io_error(path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return fail(path.string() + ": " + ec.message());
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(io_error(path, errno));
  }
  return {};
}

}  // namespace velto
