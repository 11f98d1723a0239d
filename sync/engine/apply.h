#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/records.h"
#include "sync/engine/plan.h"
#include "sync/state/activity.h"
#include "sync/state/conflicts.h"
#include "sync/state/pending.h"

namespace velto {

class ClientPool;
class WebDavClient;

// What one pass did.
struct SyncSummary {
  std::vector<std::string> conflict_copies;
  // The events, oldest first; of a pass with more than ACTIVITY_CAP of them, only the newest
  // ACTIVITY_CAP, as the log keeps no more.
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
  const RemoteTree& server;                  // the server listing the plan was made from
  const Journal& journal;                    // the journal the plan was made against
  const LocalTree& local;                    // the local scan the plan was made from
  const std::vector<std::string>& excludes;  // the patterns both trees were filtered with
};

// Orders the plan (parents first, deletions deepest first) and carries out every operation,
// announcing each through `reporter`. Never fails as a whole: a failed operation is counted,
// reported as "error" and logged, and the next one runs. Downloads are renamed into place
// only when complete, and only while the local path still looks as the scan saw it (or,
// after a conflict's rename, is still free): an edit made meanwhile is kept, and the
// download is dropped with an "error" line. A folder deletion takes nothing unseen: a
// server folder is listed again just before it is deleted, and a local one keeps what is
// new or changed; either is then left in place with an "error" line that names what it
// holds, and is not counted as deleted. No local write follows a symbolic link. Each
// operation that succeeds leaves what the journal should now say in `agreements` (a folder
// deleted takes the agreements below it along) and, so that a cut-off pass loses none of
// it, in the state folder's pending file; so does every upload as it starts.
//
// The operations run on the pool's connections, several at once, in the order rules of
// `waits_for` (sync/schedule.h): a folder is made before anything in it, a folder is deleted
// after everything below it, the steps on one path keep their order. The reporter is called
// from the calling thread only: each operation's line in the order of in_apply_order, just
// before it starts; an "error" line once it has failed, which may be after later operations'
// lines. The summary is the same for any number of connections, its lists in plan order.
// With one connection everything runs on the calling thread, one operation after another.
SyncSummary apply_ops(ClientPool& pool, const std::filesystem::path& local_dir,
                      std::vector<Op> plan, const Reporter& reporter, const PlanBasis& basis,
                      Agreements& agreements);
// The same on one connection.
SyncSummary apply_ops(WebDavClient& client, const std::filesystem::path& local_dir,
                      std::vector<Op> plan, const Reporter& reporter, const PlanBasis& basis,
                      Agreements& agreements);

// The order apply_ops carries a plan out in: folders, transfers and conflicts by depth,
// parents first; then deletions, deepest first.
std::vector<Op> in_apply_order(std::vector<Op> plan);

// The counter of `summary` that an operation of `kind` adds to.
std::uint32_t& counter_for(SyncSummary& summary, OpKind kind);

// Sends the local file at `source` as `rel`. The agreement holds the file as it was when
// opened (a link by its own size and time, as the scan sees it), so an edit made while it
// was sent still counts as a change.
[[nodiscard]] Result<Agreement> send_file(WebDavClient& client, const std::string& rel,
                                          const std::filesystem::path& source);

// The content type for the last "." of the path (ASCII case folded), else
// "application/octet-stream".
std::string_view guess_type(std::string_view rel);

}  // namespace velto
