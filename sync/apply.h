#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/activity.h"
#include "sync/conflicts.h"
#include "sync/pending.h"
#include "sync/plan.h"
#include "sync/records.h"

namespace velto {

class WebDavClient;

// What one pass did.
struct SyncSummary {
  std::vector<std::string> conflict_copies;
  std::vector<ActivityEntry> activity;
  std::vector<Conflict> conflict_records;
  std::uint32_t uploads = 0;
  std::uint32_t downloads = 0;
  std::uint32_t local_deletes = 0;
  std::uint32_t remote_deletes = 0;
  std::uint32_t local_dirs = 0;
  std::uint32_t remote_dirs = 0;
  std::uint32_t conflicts = 0;
  std::uint32_t errors = 0;
};

// What a plan was made from; apply_ops reads it and never changes it.
struct PlanBasis {
  const RemoteTree& server;  // the server listing the plan was made from
  const Journal& journal;    // the journal the plan was made against
};

// Orders the plan (parents first, deletions deepest first) and carries out every operation,
// announcing each through `reporter`. Never fails as a whole: a failed operation is counted,
// reported as "error" and logged, and the next one runs. Downloads are renamed into place
// only when complete; no local write follows a symbolic link. Each operation that succeeds
// leaves what the journal should now say in `agreements` and, so that a cut-off pass loses
// none of it, in the state folder's pending file.
SyncSummary apply_ops(WebDavClient& client, const std::filesystem::path& local_dir,
                      std::vector<Op> plan, const Reporter& reporter, const PlanBasis& basis,
                      Agreements& agreements);

// Sends the local file at `source` as `rel`. The agreement holds the file as it was when
// opened (a link by its own size and time, as the scan sees it), so an edit made while it
// was sent still counts as a change.
[[nodiscard]] Result<Agreement> send_file(WebDavClient& client, const std::string& rel,
                                          const std::filesystem::path& source);

// The content type for the last "." of the path (ASCII case folded), else
// "application/octet-stream".
std::string_view guess_type(std::string_view rel);

}  // namespace velto
