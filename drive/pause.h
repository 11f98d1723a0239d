#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velto {

// The "paused" key of the configuration file, which watch and the bare command honour: while
// it is true they make no pass. Only this key is read again; the rest of the configuration
// stays as it was resolved when the command started.
class PauseFlag {
 public:
  // `file` is the configuration file (nothing: the command has none), `paused` its value as
  // resolved.
  PauseFlag(std::optional<std::filesystem::path> file, bool paused);

  // Reads the key again and tells `say` in one line when the command's state changes: on the
  // first look that finds it true, "Paused ("paused": true in {file}); no pass runs until it
  // is false", and on the first that finds it false again, "No longer paused; passes resume".
  // A file that cannot be read at the moment (being written, say) leaves the value as it was.
  bool paused(const std::function<void(const std::string&)>& say);

 private:
  std::optional<std::filesystem::path> file_;
  bool paused_;
  bool announced_ = false;  // the value the last line said; none said yet: not paused
};

}  // namespace velto
