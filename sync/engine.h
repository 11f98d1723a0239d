#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/activity.h"
#include "sync/config.h"
#include "sync/conflicts.h"
#include "sync/types.h"

namespace velto {

class WebDavClient;

// The seven operations, numbered as stored; their names are their labels.
enum class OpKind : std::uint8_t {
  mkdirLocal,
  mkdirRemote,
  download,
  upload,
  deleteLocal,
  deleteRemote,
  conflict,
};

std::string_view label(OpKind kind);

// One planned operation on one path.
struct Op {
  std::string path;
  OpKind kind = OpKind::upload;
  friend bool operator==(const Op&, const Op&) = default;
};

// True when two entity tags name the same content; a weak "W/" prefix does not count.
bool same_etag(std::string_view a, std::string_view b);

// Plans one operation per path that needs work, by the three-way decision table, in
// ascending byte order of the paths. Pure; never fails.
std::vector<Op> reconcile(const RemoteTree& server, const LocalTree& local,
                          const Journal& journal);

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

// What the journal should hold for a path once an operation on it has succeeded: an entry,
// or nothing when the path is gone. An upload that was answered without a tag takes the tag
// of the listing that follows it.
struct Agreement {
  std::optional<JournalEntry> entry;
  bool etag_from_listing = false;
};
using Agreements = std::map<std::string, Agreement>;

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

// `journal` with each agreement put in place of its path's entry. An agreement waiting for a
// tag takes the tag of the file `server` lists at that path, or none.
Journal with_agreements(Journal journal, const Agreements& agreements, const RemoteTree& server);

// The journal to save after work on both trees: the rebuilt journal of the two fresh
// listings, trusted only where `expected` agrees on the path and type, and then holding the
// expected entry (with the listed form of an equal tag). So a change made on either side
// while the work ran is never taken for synchronised. Expected entries of paths still on
// exactly one side are kept, so that the next pass carries such a deletion over.
Journal settle_journal(const Journal& expected, const RemoteTree& server, const LocalTree& local);

// The stored journal with the agreements of a cut-off pass (the pending file) applied.
Journal load_journal_with_pending(const std::filesystem::path& local_dir);

// For tests only: the request time-out of every client the engine builds from now on (a pass,
// a resolution), so that a stalled server fails a test in seconds; nothing restores the
// product's own time-out.
void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

// One full two-way pass for a resolved configuration.
[[nodiscard]] Result<SyncSummary> sync_once(const SyncConfig& config, const Reporter& reporter);

// Every file and folder below the remote base; each folder is listed at most once.
[[nodiscard]] Result<RemoteTree> list_remote_tree(WebDavClient& client);

// Removes every entry whose path an exclude pattern matches.
void drop_excluded(LocalTree& tree, const std::vector<std::string>& patterns);
void drop_excluded(RemoteTree& tree, const std::vector<std::string>& patterns);

// The journal that the two fresh listings describe.
Journal rebuild_journal(const RemoteTree& server, const LocalTree& local);

// The local path of a relative path: each non-empty segment appended as one component.
// Fails for a segment that could leave the folder ("." or "..", NUL) and for a parent that
// is a symbolic link, so no operation ever reaches outside `local_dir`.
[[nodiscard]] Result<std::filesystem::path> local_path(const std::filesystem::path& local_dir,
                                                       std::string_view rel);

// The number of non-empty "/"-separated segments.
std::size_t depth(std::string_view rel);

// UTC milliseconds since 1970, truncated.
std::int64_t now_ms();

// The content type for the last "." of the path (ASCII case folded), else
// "application/octet-stream".
std::string_view guess_type(std::string_view rel);

// Removes a file, a link (never its target) or a folder with everything in it; a missing
// path is success.
[[nodiscard]] Result<void> remove_all(const std::filesystem::path& path);

// "<stem> (conflict <UTC stamp>)<extension>", read from the clock now.
std::string conflict_name(std::string_view rel);

// Settling one recorded conflict.
struct Resolution {
  enum Value { KeepLocal, KeepRemote, KeepBoth };
  Value value = KeepBoth;

  // The nine accepted words, trimmed and ASCII case folded; nothing otherwise.
  static std::optional<Resolution> parse(std::string_view text);
  // "resolveKeepLocal", "resolveKeepRemote" or "resolveKeepBoth".
  std::string_view activity_kind() const;
};

[[nodiscard]] Result<void> resolve_conflict(const SyncConfig& config, std::string_view path,
                                            Resolution choice);

}  // namespace velto
