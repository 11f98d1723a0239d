/*
 * Keeps the last pause value read from the configuration file and the last one announced; each
 * look reloads the file and reports only when the two differ.
 */
#include "drive/pause.h"

#include <utility>

#include "sync/state/config.h"

namespace velto {

PauseFlag::PauseFlag(std::optional<std::filesystem::path> file, bool paused)
    : file_(std::move(file)), paused_(paused) {}

bool PauseFlag::paused(const std::function<void(const std::string&)>& say) {
  // No flag pauses: only the file can.
  if (!file_) return false;
  Result<std::optional<LoadedConfig>> loaded = load_config_file(*file_);
  // A load that succeeds without a configuration counts as not paused.
  if (loaded) paused_ = *loaded && (*loaded)->config.paused;
  if (paused_ != announced_) {
    say(paused_
            ? "Paused (\"paused\": true in " + file_->string() + "); no pass runs until it is false"
            : std::string("No longer paused; passes resume"));
    announced_ = paused_;
  }
  return paused_;
}

}  // namespace velto
