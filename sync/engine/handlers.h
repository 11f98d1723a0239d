#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/records.h"
#include "sync/engine/operation.h"
#include "sync/engine/remote_ops.h"
#include "sync/local/local_files.h"
#include "sync/local/trash.h"
#include "sync/state/partials.h"
#include "sync/state/pending.h"
#include "sync/transport/webdav.h"

namespace velto {

// What carrying out a plan needs besides its operations and the facts they hold: what a folder
// deletion may take with it (below the folder, as the journal the plan was made against knew
// it, without the excluded paths), the names on the server a conflict copy may not take (the
// listing the plan was made from), and whether what it removes locally goes to the trash.
struct WorkBounds {
  const Journal& journal;
  const std::vector<std::string>& excludes;
  const RemoteTree& server;
  bool trash = true;
};

// What one operation came to, written by the thread that carried it out.
struct Outcome {
  Result<void> done;
  // Conflict copies made, registered as they were made: a conflict that went wrong after its
  // copy was made has still met its conflict, and the copy stays.
  std::vector<Conflict> records;
};

// Whether a download of what `listed` shows goes through the partial store: a file large
// enough to be worth resuming, with a tag that If-Range can name.
bool resumable(const RemoteEntry* listed);

// Carries out one operation at a time on any connection's thread, through its kind's handler,
// which writes locally through sync/local/local_files.h and to the server through
// remote_ops.h. What the operations share (the agreements, the conflict names taken) is
// guarded.
class Handlers {
 public:
  Handlers(const std::filesystem::path& local_dir, const WorkBounds& bounds, PendingLog& pending,
           Agreements& agreements, std::int64_t now, const std::vector<Op>& plan);

  // The one dispatch to each kind's handler.
  Result<void> carry_out(const Op& op, WebDavClient& client, Outcome& outcome);

 private:
  void agree(std::string_view path, Agreement agreement);

  // Settles the journal after a move: the plan's journal holds the moved entries at the new
  // path already, as if the move had been agreed, and so they are once it is made. A move
  // that failed puts them back at the old path without `evidence`, which it was found by, so
  // that the next pass carries that path the way it would without detecting moves.
  template <typename Evidence>
  Result<void> moved(const Op& op, Result<void> made, Evidence JournalEntry::*evidence);

  // Fetches into a temporary file and puts it in place once complete, only while the local
  // path is as `expected` says, so a failed transfer or an edit made meanwhile leaves the
  // local file as it is. A large file with a strong tag is fetched into the partial store
  // instead, so that an attempt cut off is gone on with by the next one.
  Result<Agreement> download(WebDavClient& client, const Op& op,
                             const std::filesystem::path& target, const LocalEntry* expected);

  // Puts a complete download in place and says what the journal should hold of it.
  Result<Agreement> put_fetched(const Op& op, TempFile temp, const std::filesystem::path& target,
                                const LocalEntry* expected, const DownloadReceipt& got);

  // Writes ahead that the file is being sent, as it looks now: should the pass be cut off
  // and the server keep part of it, the next pass knows that part for its own and sends the
  // file again.
  Result<Agreement> upload(WebDavClient& client, std::string_view rel,
                           const std::filesystem::path& source, const Condition& condition);

  Result<void> delete_here(const Op& op, const std::filesystem::path& local);

  // Whether `name` is, or lies below, the old path of a move of this plan: it holds the moved
  // content until the move is made, whatever the views of the plan show there.
  bool moves_away(const std::string& name) const;

  // A conflict name that names nothing yet: not locally, not in the server listing, not a
  // copy made earlier in this pass, not where a move of this pass starts.
  Result<std::string> free_conflict_name(std::string_view rel);

  // The local version moves to a conflict copy; the server's version takes its place.
  Result<void> conflict(WebDavClient& client, const Op& op, const std::filesystem::path& local,
                        Outcome& outcome);

  const std::filesystem::path& local_dir_;
  const WorkBounds& bounds_;
  PendingLog& pending_;
  std::mutex mutex_;  // guards agreements_ and taken_
  Agreements& agreements_;
  std::set<std::string> taken_;
  const std::int64_t now_;  // one clock reading for the whole plan
  const Trash trash_;
  ServerConditions conditions_;
  std::set<std::string> move_sources_;  // the old paths of the plan's moves
  Partials partials_{local_dir_};
};

}  // namespace velto
