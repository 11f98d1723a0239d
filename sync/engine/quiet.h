#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sync/local/local_events.h"

namespace velto {

// Whether local paths that changed still read as the last pass or resolution left them, so
// that a watch need not wake a pass for them: each as the saved journal holds it (a file by
// its size and time, a folder as a folder) or, when the journal does not hold it, not there.
// Each folder of `trees` is looked at with everything below it, as the scan would see it (the
// names it skips, names no pass may carry and paths `excludes` match are left out). The
// downloads, renames and deletions of a pass read so once its journal is saved; a change made
// by anyone else since it looked does not.
bool reads_as_agreed(const std::filesystem::path& local_dir,
                     const std::vector<std::string>& excludes,
                     const std::vector<std::string>& paths, const std::vector<std::string>& trees);

// The part of `changes` that does not read as agreed, as reads_as_agreed tells it path by
// path: the paths that do not, and the folders of `changes.trees` with anything below them
// that does not (each kept among the paths too). Unknown changes stay unknown.
LocalChanges unagreed_changes(const std::filesystem::path& local_dir,
                              const std::vector<std::string>& excludes, LocalChanges changes);

}  // namespace velto
