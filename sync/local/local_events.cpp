#include "sync/local/local_events.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sync/core/files.h"
#include "sync/core/names.h"
#include "sync/local/filter.h"
#include "sync/local/scan.h"

namespace velto {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// What makes a folder read differently at the next scan: entries made, removed, written,
// renamed, or given other times or modes. Unlinked files that are still open say nothing more.
constexpr std::uint32_t CHANGES = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_EXCL_UNLINK | IN_ONLYDIR;
// The local folder may itself be a link to a folder, as the scan allows; its going away or
// moving leaves every watch below it pointing elsewhere.
constexpr std::uint32_t TOP_MASK = CHANGES | IN_DELETE_SELF | IN_MOVE_SELF;
// Below the top no link is followed, as in the scan.
constexpr std::uint32_t FOLDER_MASK = CHANGES | IN_DONT_FOLLOW;

// For tests only: the number of watches after which adding one fails as if the system's limit
// were reached, so the fallback can be tested without changing a limit shared by everyone.
constexpr const char* TEST_LIMIT_VARIABLE = "VELTO_TEST_INOTIFY_LIMIT";

std::optional<std::size_t> test_watch_limit() {
  const char* text = std::getenv(TEST_LIMIT_VARIABLE);
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  std::size_t limit = 0;
  const auto [stop, error] = std::from_chars(text, end, limit);
  if (error != std::errc() || stop != end) return std::nullopt;
  return limit;
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string child_path(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// The names of the folders directly inside `disk`, links excluded; none when it cannot be
// listed. `follow` opens the folder itself through a link, which only the top may be.
std::vector<std::string> subfolders(const fs::path& disk, bool follow) {
  std::vector<std::string> names;
  const int fd =
      ::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return names;
  const DirPtr dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = item->d_type == DT_DIR;
    if (item->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (is_dir) names.emplace_back(name);
  }
  return names;
}

}  // namespace

struct LocalEvents::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Every watch goes with the descriptor.
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Paths the scan leaves out or the patterns exclude: never watched, and not news.
  bool ignored(const std::string& rel, std::string_view name) const {
    return unsyncable_name(name).has_value() || is_skipped_name(name) ||
           (!excludes.empty() && is_excluded(rel, excludes));
  }

  // Watches one folder. False when it cannot be watched (gone, not a folder, a link, not
  // readable), which leaves it out as the scan leaves out what it cannot list.
  Result<bool> add_watch(const std::string& rel) {
    const fs::path disk = rel.empty() ? root : root / rel;
    int wd = -1;
    if (watch_limit && watches_added >= *watch_limit) {
      errno = ENOSPC;
    } else {
      wd = ::inotify_add_watch(fd, disk.c_str(), rel.empty() ? TOP_MASK : FOLDER_MASK);
    }
    if (wd < 0) {
      if (errno == ENOSPC) return fail("inotify watch limit fs.inotify.max_user_watches reached");
      if (errno == ENOMEM) return fail("no kernel memory for an inotify watch");
      return false;
    }
    ++watches_added;
    folders.insert_or_assign(wd, rel);
    if (rel.empty()) top = wd;
    return true;
  }

  // Watches the folder at `rel` and every folder below it that can be watched.
  Result<void> watch_tree(const std::string& rel) {
    std::vector<std::string> pending{rel};
    while (!pending.empty()) {
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      Result<bool> watched = add_watch(folder);
      if (!watched) return std::unexpected(watched.error());
      if (!*watched) continue;
      // Listed only once watched, so that a folder made in between is not missed.
      for (const std::string& name :
           subfolders(folder.empty() ? root : root / folder, folder.empty())) {
        std::string sub = child_path(folder, name);
        if (!ignored(sub, name)) pending.push_back(std::move(sub));
      }
    }
    return {};
  }

  // Stops watching the folder at `rel` ("" the top) and everything below it: it has moved
  // away, and if it moved within the tree it is watched anew under its new name.
  void unwatch_tree(const std::string& rel) {
    const std::string below = rel + "/";
    std::erase_if(folders, [&](const auto& watched) {
      const bool inside = rel.empty() || watched.second == rel || watched.second.starts_with(below);
      if (inside) ::inotify_rm_watch(fd, watched.first);
      return inside;
    });
  }

  // Whether one event is news, watching any folder it brings into the tree.
  Result<bool> take_event(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) return fail("inotify event queue overflowed");
    const auto it = folders.find(event.wd);
    if (it == folders.end()) return false;  // a folder given up on already
    const bool at_top = it->first == top;
    if (event.mask & IN_IGNORED) {
      folders.erase(it);
      if (!at_top) return false;  // its parent has told of its going
      top = -1;
      unknown = true;
      return true;
    }
    if (at_top && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
      unwatch_tree("");
      top = -1;
      unknown = true;
      return true;
    }
    if (event.len == 0) return false;  // the folder's own times, which the scan does not read
    const std::string_view name = event.name;
    const std::string rel = child_path(it->second, name);
    if (ignored(rel, name)) return false;
    bool appeared = false;
    if (event.mask & IN_ISDIR) {
      if (event.mask & IN_MOVED_FROM) unwatch_tree(rel);
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        Result<void> watched = watch_tree(rel);
        if (!watched) return std::unexpected(watched.error());
        appeared = true;
      }
    }
    note(rel, appeared);
    return true;
  }

  // Keeps the path of a change, and of a folder that appeared, while there is room.
  void note(const std::string& rel, bool appeared) {
    if (unknown) return;
    if (paths.size() + trees.size() >= MAX_LISTED_CHANGES) {
      unknown = true;
      paths.clear();
      trees.clear();
      return;
    }
    paths.insert(rel);
    if (appeared) trees.insert(rel);
  }

  // Takes every event that has arrived; true when one of them is news.
  Result<bool> take_events() {
    bool news = false;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return news;
        return fail("reading inotify events: " + system_message(errno));
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        Result<bool> taken = take_event(*event);
        if (!taken) return taken;
        news = news || *taken;
      }
    }
  }

  // Nothing is watched from now on; the reason stays for every later call.
  std::unexpected<Error> lose(Error why) {
    ::close(fd);
    fd = -1;
    folders.clear();
    top = -1;
    lost = why;
    return std::unexpected(std::move(why));
  }

  int fd = -1;
  fs::path root;
  std::vector<std::string> excludes;
  std::unordered_map<int, std::string> folders;  // watch descriptor → relative path; "" the top
  int top = -1;                                  // the top's watch; -1 while it has none
  std::optional<Error> lost;
  std::optional<std::size_t> watch_limit;
  std::size_t watches_added = 0;
  // The changes reported and not yet taken.
  std::unordered_set<std::string> paths;
  std::unordered_set<std::string> trees;
  bool unknown = false;
};

LocalEvents::LocalEvents(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalEvents::~LocalEvents() = default;
LocalEvents::LocalEvents(LocalEvents&&) noexcept = default;
LocalEvents& LocalEvents::operator=(LocalEvents&&) noexcept = default;

Result<LocalEvents> LocalEvents::start(const fs::path& local_dir,
                                       std::vector<std::string> excludes) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return fail("inotify unavailable: " + system_message(errno));
  impl->root = local_dir;
  impl->excludes = std::move(excludes);
  impl->watch_limit = test_watch_limit();
  Result<void> watched = impl->watch_tree("");
  if (!watched) return std::unexpected(watched.error());
  return LocalEvents(std::move(impl));
}

Result<bool> LocalEvents::changed_within(milliseconds timeout) {
  Impl& w = *impl_;
  if (w.lost) return std::unexpected(*w.lost);
  const steady_clock::time_point deadline = steady_clock::now() + timeout;
  if (w.top < 0) {
    Result<void> watched = w.watch_tree("");
    if (!watched) return w.lose(watched.error());
    // The folder has appeared, or come back: whatever it holds is new.
    if (w.top >= 0) {
      w.unknown = true;
      return true;
    }
  }
  for (;;) {
    Result<bool> news = w.take_events();
    if (!news) return w.lose(news.error());
    if (*news) return true;
    const milliseconds left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) return false;
    pollfd ready{w.fd, POLLIN, 0};
    const int wait_ms = static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX));
    if (::poll(&ready, 1, wait_ms) < 0 && errno != EINTR) {
      return w.lose(Error{"waiting for inotify events: " + system_message(errno)});
    }
  }
}

LocalChanges LocalEvents::take_changes() {
  Impl& w = *impl_;
  LocalChanges out;
  out.unknown = std::exchange(w.unknown, false);
  out.paths.assign(w.paths.begin(), w.paths.end());
  out.trees.assign(w.trees.begin(), w.trees.end());
  w.paths.clear();
  w.trees.clear();
  return out;
}

}  // namespace velto
