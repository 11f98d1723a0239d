#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/error.h"

namespace velto {

// The paths below the local folder that changed, as far as they are known: each path made,
// written, removed or renamed (either name), and the folders among them that appeared with
// whatever they held. `unknown` when that cannot be told: the local folder itself went or came,
// or more paths changed than are kept (MAX_LISTED_CHANGES).
struct LocalChanges {
  std::vector<std::string> paths;
  std::vector<std::string> trees;
  bool unknown = false;
};

// How many changed paths are kept between two take_changes calls.
inline constexpr std::size_t MAX_LISTED_CHANGES = 65536;

// Notice that something below the local folder changed, so that the watch loop need not wait
// out its interval. Every folder of the tree is watched, folders that appear later included;
// links are never followed. The state folder, the other names the scan skips and the paths an
// exclude pattern matches are not watched, and their changes are not news.
class LocalEvents {
 public:
  // Starts watching `local_dir` and every folder below it; a local folder that does not exist
  // yet is watched from the first call of changed_within that finds it. Fails when changes
  // cannot be watched at all (the kernel gives no notification instance, or its limit of
  // watched folders is reached); the message gives the reason in a user's words.
  [[nodiscard]] static Result<LocalEvents> start(const std::filesystem::path& local_dir,
                                                 std::vector<std::string> excludes);
  ~LocalEvents();
  LocalEvents(LocalEvents&&) noexcept;
  LocalEvents& operator=(LocalEvents&&) noexcept;

  // True as soon as something below the local folder has changed, false when nothing has by
  // the end of `timeout` (zero: only what has already arrived is looked at). Blocks in the
  // kernel meanwhile. Each change is reported once. Fails when changes may have gone unseen
  // (the kernel's event queue overflowed, or the watch limit was reached on a new folder);
  // from then on nothing is watched, every later call fails the same way, and any part of
  // the tree may have changed.
  [[nodiscard]] Result<bool> changed_within(std::chrono::milliseconds timeout);

  // The paths of the changes changed_within has reported since the last call, and forgets
  // them.
  LocalChanges take_changes();

 private:
  struct Impl;
  explicit LocalEvents(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto
