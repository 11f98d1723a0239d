#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "sync/core/records.h"
#include "sync/state/conflicts.h"

namespace velto {

// What the journal should hold for a path once an operation on it has succeeded: an entry,
// or nothing when the path is gone. An upload that was answered without a tag takes the tag
// of the listing that follows it.
struct Agreement {
  std::optional<JournalEntry> entry;
  bool etag_from_listing = false;
};
using Agreements = std::map<std::string, Agreement>;

// The write-ahead file of a running pass or resolution, .velto-sync/journal.pending: one JSON
// line per agreement and per conflict copy made, appended as the work goes, so that a pass
// cut off at any point loses none of it. Appending never fails the work: a failure only
// weakens that promise.

// While one lives, the lines for `local_dir` go to a descriptor opened at the first of them
// and kept, instead of the file being opened for each line (a pass appends one per
// operation). Each line is still written as it comes, so a killed process loses none.
class KeepPendingOpen {
 public:
  explicit KeepPendingOpen(const std::filesystem::path& local_dir);
  ~KeepPendingOpen();
  KeepPendingOpen(const KeepPendingOpen&) = delete;
  KeepPendingOpen& operator=(const KeepPendingOpen&) = delete;

 private:
  std::filesystem::path file_;
};

// Appends one agreement; an erasure of the path when `entry` is empty.
void append_pending(const std::filesystem::path& local_dir, const std::string& path,
                    const std::optional<JournalEntry>& entry);

// A local file as an upload about to start sends it, by its size and time as the scan sees
// them.
struct UploadIntent {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  friend bool operator==(const UploadIntent&, const UploadIntent&) = default;
};

// Appends that the upload of `path` starts now.
void append_pending_upload(const std::filesystem::path& local_dir, const std::string& path,
                           const UploadIntent& intent);

// The uploads a cut-off pass started and never saw through: those with no later agreement
// on their path (or erasure of it or of a folder above it). Reads only.
std::map<std::string, UploadIntent> load_pending_uploads(const std::filesystem::path& local_dir);

// Appends a conflict whose copy is about to be made: written ahead of the rename, so that a
// pass killed in between cannot leave a copy that is not registered.
void append_pending_conflict(const std::filesystem::path& local_dir, const Conflict& conflict);

// Registers the conflicts that a cut-off pass wrote ahead and whose copies exist, so no copy
// stays unlisted and no record points at a copy that was never made.
void recover_pending_conflicts(const std::filesystem::path& local_dir);

// The stored journal with the agreements of a cut-off pass applied, in the order they were
// written; an erasure takes the entries below its path along. A line cut short by a killed
// process is ignored. Reads only.
Journal load_journal_with_pending(const std::filesystem::path& local_dir);

// Cuts off a line that a killed process left unfinished, so that the next append starts on a
// line of its own instead of being lost in the broken one. Call before appending.
void seal_pending(const std::filesystem::path& local_dir);

// Removes the file, once the journal holding its agreements is saved, or when the pairing
// changed and its agreements say nothing about the new one.
void drop_pending(const std::filesystem::path& local_dir);

// `journal` with each agreement put in place of its path's entry (an erasure takes the
// entries below its path along). An agreement waiting for a tag takes the tag of the file
// `server` lists at that path, or none.
Journal with_agreements(Journal journal, Agreements agreements, const RemoteTree& server);

}  // namespace velto
