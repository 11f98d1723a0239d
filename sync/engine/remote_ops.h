#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/error.h"
#include "sync/core/records.h"
#include "sync/state/pending.h"
#include "sync/transport/webdav.h"

namespace velto {

// The files a pass or a resolution sends to the server and the deletions a plan makes there:
// the requests that replace or remove what the server holds. Local writes have their own
// module, sync/local/local_files.h.
//
// Every write is conditioned on the version it was planned against, so that a change made on
// the server after it was looked at is never overwritten or deleted: the server refuses the
// write (412), nothing is written, and the agreement stays as it was, so that the next pass
// sees both sides changed.
//
// A write that meets a transient fault is sent again (retry.h, through the client's
// retries), with the same condition. Its first copy may have done the write with only the
// answer lost: the copy sent again is then refused (412, or 404 where the path has gone),
// and a look at the path (one PROPFIND of depth 0) tells whether the server holds what the
// write would have left, which then counts as done.

// What one unit of work has found out about the server's conditions. A server that refuses a
// conditioned write while a fresh look at the path shows the very version the condition named,
// twice on one path, does not keep to conditions: the write then goes without one, and so do
// all later writes of this unit of work. Shared by the work's connections.
class ServerConditions {
 public:
  bool trusted() const { return trusted_.load(); }
  void distrust() { trusted_.store(false); }

 private:
  std::atomic<bool> trusted_{true};
};

// The condition of a write over what a listing showed at its path: that file's tag when it is
// strong, or that nothing is there when nothing was listed. None for a weak or made-up tag,
// or a folder.
Condition condition_over(const RemoteEntry* listed);
// The condition of a write over what the journal last agreed on: its tag when strong, else
// none (the journal keeps no record of absence).
Condition condition_over(const JournalEntry* agreed);

// Sends the local file at `source` as `rel`, as `condition` allows. The agreement holds the
// file as it was when opened (a link by its own size and time, as the scan sees it), so an
// edit made while it was sent still counts as a change. Fails with nothing sent when the
// server's copy is no longer what the condition names:
// "PUT {rel}: the server's copy changed meanwhile; nothing was sent, and the next pass keeps
// both versions" (or that a file appeared there, or that the copy was deleted and the next
// pass sends the file again). A copy sent again counts as done when the server holds, in
// place of the version the condition named, a file with the very bytes sent (compared).
[[nodiscard]] Result<Agreement> send_file(WebDavClient& client, std::string_view rel,
                                          const std::filesystem::path& source,
                                          const Condition& condition, ServerConditions& server);

// Deletes the server's `rel`, a folder when `folder`, a file only as `condition` allows
// ("DELETE {rel}: the server's copy changed meanwhile; it was not deleted, and the next pass
// fetches it"); a refusal after which nothing is found there is a file already gone, as asked
// (also when a copy sent again is refused because the first deleted it). A folder is listed
// afresh first and stays, with an error that names what it holds, when anything below it is
// new or changed since `journal` (excluded paths do not count): the plan was made from an
// earlier listing, and what was added since must survive.
[[nodiscard]] Result<void> delete_on_server(WebDavClient& client, std::string_view rel, bool folder,
                                            const Condition& condition, ServerConditions& server,
                                            const Journal& journal,
                                            const std::vector<std::string>& excludes);

// What became of a move on the server: made (by this request, or already by another that
// left the version the condition names at `to`), or nothing left to move: the source is gone
// from the server, and `to` does not hold it.
enum class MoveDone { Moved, Gone };

// Moves the server's `from` to `to` (a folder, with all it holds, when `folder`) in one
// request that never replaces anything: a path taken at `to` (412), or a folder missing above
// it (409), or a source that is no longer the version `condition` names (412), fails it with
// the server's answer. A refusal of the condition is looked into (PROPFIND of depth 0) and
// stands only while the server still holds something at `from`. A move sent again counts as
// done when its copy is refused (412, 404) while `to` holds a folder or file as moved, a file
// with a condition under the tag it named.
[[nodiscard]] Result<MoveDone> move_on_server(WebDavClient& client, std::string_view from,
                                              std::string_view to, bool folder,
                                              const Condition& condition);

// The content type for the last "." of the path (ASCII case folded), else
// "application/octet-stream".
std::string_view guess_type(std::string_view rel);

}  // namespace velto
