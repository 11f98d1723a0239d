#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/records.h"
#include "sync/engine/handlers.h"
#include "sync/engine/operation.h"
#include "sync/state/pending.h"

namespace velto {

class ClientPool;
class WebDavClient;

// WorkBounds, what carrying out a plan needs besides the plan itself, is in handlers.h.

// Orders the plan (in_apply_order) and carries out every operation, announcing each through
// `reporter`. Never fails as a whole: a failed operation is counted, reported as "error" and
// logged, and the next one runs. Downloads are renamed into place only when complete, and
// only while the local path still looks as the scan saw it (or, after a conflict's rename, is
// still free): an edit made meanwhile is kept, and the download is dropped with an "error"
// line. A folder deletion takes nothing unseen: a server folder is listed again just before
// it is deleted, and a local one keeps what is new or changed; either is then left in place
// with an "error" line that names what it holds, and is not counted as deleted. A local file
// deleted, or replaced by a download, goes to the trash (sync/local/trash.h), filed under the
// time the work began; one that cannot go there stays, and its operation fails. Every write to
// the server is conditioned on the version the listing showed (remote_ops.h): one that the
// server refuses because its copy changed meanwhile fails, and its path keeps its old
// agreement. No local write follows a symbolic link. Each operation that succeeds leaves what the
// journal should now say in `agreements` (a folder deleted takes the agreements below it along)
// and, so that a cut-off pass loses none of it, in `pending`; so does every upload as it starts,
// and every conflict copy just before it is made.
//
// The operations run on the pool's connections, several at once, in the order rules of
// `waits_for` (sync/engine/schedule.h): a folder is made before anything in it, a folder is
// deleted after everything below it, the steps on one path keep their order. The reporter is
// called from the calling thread only: each operation's line in the order of in_apply_order,
// just before it starts; an "error" line once it has failed, which may be after later
// operations' lines. The summary is the same for any number of connections, its lists in plan
// order. With one connection everything runs on the calling thread, one operation after
// another.
SyncSummary apply_ops(ClientPool& pool, const std::filesystem::path& local_dir,
                      std::vector<Op> plan, const Reporter& reporter, const WorkBounds& bounds,
                      PendingLog& pending, Agreements& agreements);
// The same on one connection.
SyncSummary apply_ops(WebDavClient& client, const std::filesystem::path& local_dir,
                      std::vector<Op> plan, const Reporter& reporter, const WorkBounds& bounds,
                      PendingLog& pending, Agreements& agreements);

}  // namespace velto
