#include "sync/local/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "sync/core/files.h"
#include "sync/core/text.h"
#include "sync/local/filter.h"
#include "sync/local/scan.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PART_SUFFIX = ".part";
constexpr std::size_t COPY_BUFFER = 1 << 16;

std::int64_t mtime_of(const struct stat& st) {
  return to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// True when a local file still looks as the journal last saw it.
bool matches_journal(const Journal& journal, const std::string& rel, const struct stat& st) {
  const auto at = journal.find(rel);
  return at != journal.end() && at->second.type == NodeType::File &&
         static_cast<std::uint64_t>(at->second.size) == static_cast<std::uint64_t>(st.st_size) &&
         at->second.localMtime == mtime_of(st);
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

// What pruning left behind.
struct Pruned {
  bool emptied = true;                  // nothing is left in the folder
  std::optional<std::string> unsynced;  // the first path left that is new or changed here
};

// Removes below the open folder `dir_fd` (relative path `rel`, shown as `where`) every file
// that the journal records unchanged and every folder that is left empty and was journalled.
// Anything new or changed since the journal stays, with the folders that hold it; an
// excluded path stays too, but is no news to anyone. Links are removed as links, never
// followed.
Result<Pruned> prune_synced(int dir_fd, const std::string& rel, const fs::path& where,
                            const Journal& journal, const std::vector<std::string>& excludes,
                            const Trash& trash) {
  std::vector<std::string> names;
  {
    const int listing_fd = ::dup(dir_fd);
    DIR* dir = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (dir == nullptr) {
      const int err = errno;
      if (listing_fd >= 0) ::close(listing_fd);
      return std::unexpected(io_error(where, err));
    }
    while (const dirent* item = ::readdir(dir)) {
      const std::string_view name = item->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  // In name order, so the path a message names does not depend on the file system.
  std::sort(names.begin(), names.end());
  Pruned out;
  const auto keep = [&](const std::string& child) {
    out.emptied = false;
    if (!out.unsynced && !is_excluded(child, excludes)) out.unsynced = child;
  };
  for (const std::string& name : names) {
    const std::string child = rel + "/" + name;
    const fs::path child_where = where / name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(io_error(child_where, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      const UniqueFd sub(
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return std::unexpected(io_error(child_where, errno));
      Result<Pruned> inner = prune_synced(sub.get(), child, child_where, journal, excludes, trash);
      if (!inner) return inner;
      if (!out.unsynced) out.unsynced = inner->unsynced;
      const auto known = journal.find(child);
      // A folder the journal does not know was made here; it stays, even when empty.
      if (inner->emptied && known != journal.end() && known->second.type == NodeType::Dir) {
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          return std::unexpected(io_error(child_where, errno));
        }
      } else {
        keep(child);
      }
      continue;
    }
    // The names the scan never reports are the system's own litter, not the user's data.
    if (is_junk_name(name)) {
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(io_error(child_where, errno));
      }
      continue;
    }
    if (!matches_journal(journal, child, st)) {
      keep(child);
      continue;
    }
    Result<void> trashed = to_trash_at(trash, dir_fd, name, child, child_where);
    if (!trashed) return std::unexpected(trashed.error());
  }
  return out;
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

Result<TempFile> open_temp_file(const fs::path& local_dir, std::string_view prefix) {
  const fs::path folder = state_dir(local_dir);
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

Result<LocalEntry> put_download_in_place(TempFile temp, const fs::path& target,
                                         std::string_view rel, const LocalEntry* seen,
                                         std::int64_t mtime_s, const Trash& trash) {
  if (mtime_s != NO_MTIME) {
    // Dated before the rename, so the file never shows under its name with another time. A
    // refusal costs only the time: the file is as good, and the journal takes what it has.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime_s), 0}};
    static_cast<void>(::futimens(temp.fd(), times));
  }
  struct stat written {};
  if (::fstat(temp.fd(), &written) != 0) return std::unexpected(io_error(temp.path_, errno));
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
  // A folder never matches a file's size and time: nothing replaces it.
  if (seen->is_dir || !now || now->is_dir || now->size != seen->size ||
      now->mtime_ms != seen->mtime_ms) {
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
  Result<fs::path> target = local_path(local_dir, to);
  if (!target) return std::unexpected(target.error());
  Result<void> parents = make_parent_folders(local_dir, to);
  if (!parents) return parents;
  return rename_no_replace(*source, *target);
}

Result<void> check_sendable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error(path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + ": not a regular file");
  return {};
}

Result<TempFile> copy_to_temp(const fs::path& local_dir, const fs::path& from) {
  // Opened without waiting, so that a pipe in its place cannot hang the program.
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(io_error(from, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno != 0 ? errno : EINVAL;
    return std::unexpected(io_error(from, err));
  }
  Result<TempFile> temp = open_temp_file(local_dir, COPY_PREFIX);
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
  std::error_code ec;
  for (fs::directory_iterator it(state_dir(local_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if ((name.starts_with(DOWNLOAD_PREFIX) || name.starts_with(COPY_PREFIX)) &&
        name.ends_with(PART_SUFFIX)) {
      ::unlink(it->path().c_str());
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

Result<std::optional<std::string>> delete_local(const fs::path& path, const std::string& rel,
                                                const Journal& journal,
                                                const std::vector<std::string>& excludes,
                                                const Trash& trash) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(io_error(path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(io_error(path, errno));
    Result<Pruned> pruned = prune_synced(fd.get(), rel, path, journal, excludes, trash);
    if (!pruned) return std::unexpected(pruned.error());
    if (pruned->emptied && ::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(io_error(path, errno));
    }
    return pruned->unsynced;
  }
  // Edited since the plan was made: new data, not a deletion to carry over.
  if (!matches_journal(journal, rel, st)) return rel;
  Result<void> removed = to_trash(trash, path, rel);
  if (!removed) return std::unexpected(removed.error());
  return std::nullopt;
}

}  // namespace velto
