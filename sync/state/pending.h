#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/files.h"
#include "sync/core/records.h"
#include "sync/state/conflicts.h"

namespace velto {

// What the journal should hold for a path once an operation on it has succeeded: an entry,
// or nothing when the path is gone.
struct Agreement {
  std::optional<JournalEntry> entry;
  // An upload answered without a tag: the bytes it sent. The entry takes the tag of the file
  // a later listing shows at its path, only when that file has this size; a file of another
  // size is someone else's write since, and then nothing is agreed on.
  std::optional<std::int64_t> sent_size{};
};
// Keyed by path in byte order; the paths are the trees' own (sync/core/compact.h).
using Agreements = PathMap<Agreement>;

// A local file as an upload about to start sends it, by its size and time as the scan sees
// them.
struct UploadIntent {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  friend bool operator==(const UploadIntent&, const UploadIntent&) = default;
};

// The uploads a cut-off pass started and never saw agreed, by path.
using StartedUploads = std::map<std::string, UploadIntent, std::less<>>;

// The write-ahead file of a running pass or resolution, .velto-sync/journal.pending: one JSON
// line per agreement, per upload started and per conflict copy about to be made, appended as
// the work goes, so that a pass cut off at any point loses none of it. The file is opened at
// its first line and kept open; each line is still written as it comes, so a killed process
// loses none. Appending never fails the work: a failure only weakens that promise. Safe to
// append to from several threads.
class PendingLog {
 public:
  explicit PendingLog(const std::filesystem::path& local_dir);
  PendingLog(const PendingLog&) = delete;
  PendingLog& operator=(const PendingLog&) = delete;

  // One agreement; an erasure of the path when `entry` is empty.
  void agree(std::string_view path, const std::optional<JournalEntry>& entry);
  // The same, with what an agreement still waiting for its tag needs to find it.
  void agree(std::string_view path, const Agreement& agreement);
  // The upload of `path` starts now.
  void upload_starts(std::string_view path, const UploadIntent& intent);
  // A conflict whose copy is about to be made: written ahead of the rename, so that a pass
  // killed in between cannot leave a copy that is not registered.
  void conflict_ahead(const Conflict& conflict);

  // Cuts the file back to its first `size` bytes, dropping a line a killed process left
  // unfinished, so that the next line starts on a line of its own.
  void cut_to(std::size_t size);
  // Removes the file, once the journal holding its agreements is saved, or when its
  // agreements say nothing about the pairing at hand. A later line starts a new file.
  void drop();

 private:
  void append(const std::string& line);

  std::filesystem::path file_;
  std::mutex mutex_;
  UniqueFd fd_;  // invalid until the first line, and again once dropped
};

// What a pending file holds besides the agreements it replays.
struct PendingRead {
  // The agreements still waiting for a tag from a listing (Agreement::sent_size), as the
  // file has them last, by path: taken into the journal once the server is listed
  // (with_agreements).
  Agreements awaiting;
  // The uploads a cut-off pass started and never saw through: those with no later agreement
  // on their path (or erasure of it or of a folder above it).
  StartedUploads uploads;
  // The conflicts it wrote ahead, in order; their copies may or may not have been made.
  std::vector<Conflict> conflicts;
  std::size_t complete = 0;  // the bytes of its complete lines
  std::size_t size = 0;      // all its bytes; more than `complete` after a killed append
};

// Reads the pending file of `local_dir` once, and replays its agreements onto `journal`, when
// given, in the order they were written (an erasure takes the entries below its path along),
// but for those still waiting for a tag, which it leaves in `awaiting`.
// A line cut short by a killed process is passed over. Reads only; a missing file holds
// nothing.
PendingRead read_pending(const std::filesystem::path& local_dir, Journal* journal);

// `journal` with each agreement put in place of its path's entry (an erasure takes the
// entries below its path along). An agreement waiting for a tag takes the tag of the file
// `server` lists at that path with the size sent, or none when nothing is listed there; a
// listed file of another size, or a folder, leaves the path with no entry, so that the next
// look compares the two sides.
Journal with_agreements(Journal journal, Agreements agreements, const RemoteTree& server);

}  // namespace velto
