#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sync/core/error.h"
#include "sync/core/records.h"
#include "sync/local/trash.h"

namespace velto {

// Carries a deletion made on the server over to `path` (relative path `rel`), except for
// what was never synchronised or changed since `journal`: that stays, with the folders that
// hold it, for a later pass to send back up. Excluded paths stay as well, and so does every
// symbolic link, which no pass synchronises. The files it takes go to `trash` (the system's
// litter is unlinked); one that cannot go there stays, and the deletion fails. Returns the
// first path left in place that is new or changed (excluded paths and links below `path` do
// not count), or nothing when everything synchronised is gone; a missing path is success.
[[nodiscard]] Result<std::optional<std::string>> delete_local(
    const std::filesystem::path& path, const std::string& rel, const Journal& journal,
    const std::vector<std::string>& excludes, const Trash& trash);

}  // namespace velto
