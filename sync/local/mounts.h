#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "sync/core/error.h"

namespace velto {

// A folder below the local folder may lie on another file system (a disk mounted there, a
// bind mount, a tmpfs), where no rename from the state folder reaches. Each such mount keeps
// the temporary files and the trash of what lies on it in a state folder of its own,
// ".velto-sync" at its top, which the scan skips as it skips every folder of that name.

// Whether `a` and `b` lie on one mount, so that a rename between them can succeed; true when
// either cannot be looked at (the rename then reports why).
bool same_mount(const std::filesystem::path& a, const std::filesystem::path& b);

// The state folder for the entry at the relative path `rel`: the local folder's own when the
// folder holding `rel` is on the local folder's mount, else ".velto-sync" at the top of the
// mount it is on. Made (readable by its owner only) when it is missing and not the local
// folder's own. Fails when it cannot be made: "files below "mnt" lie on another file system
// than the local folder, and {folder}: {why}"; the first failure for a mount is also said once
// per process on standard error.
[[nodiscard]] Result<std::filesystem::path> work_folder(const std::filesystem::path& local_dir,
                                                        std::string_view rel);

// The state folders of the other mounts below the local folder that have one, as the system's
// table of mounts lists them.
std::vector<std::filesystem::path> other_work_folders(const std::filesystem::path& local_dir);

}  // namespace velto
