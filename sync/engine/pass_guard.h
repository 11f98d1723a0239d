#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sync/core/records.h"
#include "sync/engine/compare.h"
#include "sync/engine/operation.h"
#include "sync/local/scan.h"
#include "sync/state/config.h"

namespace velto {

// What every pass, whole or local, holds to before it changes anything.

// Takes out of `plan` every operation on a path, or from a path, below a folder the scan could
// not list: what it could not see is unknown, not deleted, and a locked folder must not read
// as a deletion that takes the server's copies with it.
void drop_unseen_ops(std::vector<Op>& plan, const std::vector<UnreadableFolder>& folders);

// Why the plan may not run as it is: it deletes, on one side, at least MASS_DELETE_FLOOR files
// and more than config.maxDeletePercent of the `journalled` files the journal holds (the plan's
// folder deletions counted by what `journal`, the one it was made against, holds below them).
// Nothing when it may.
std::optional<std::string> mass_deletion(const std::vector<Op>& plan, const Journal& journal,
                                         std::size_t journalled, const SyncConfig& config);

// The number of files `journal` holds.
std::size_t journalled_files(const Journal& journal);

// The error line of a folder the scan could not list ("" the local folder itself).
std::string unreadable_message(const std::filesystem::path& local_dir,
                               const UnreadableFolder& folder);

// Reports, as failures of the pass, each folder the scan could not list and each pair of files
// that could not be compared, and returns their lines for the activity log.
std::vector<ActivityEntry> report_look_errors(const std::filesystem::path& local_dir,
                                              const std::vector<UnreadableFolder>& unreadable,
                                              const std::vector<FailedComparison>& failed,
                                              const Reporter& reporter);

}  // namespace velto
