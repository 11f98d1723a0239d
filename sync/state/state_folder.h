#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/error.h"
#include "sync/core/records.h"
#include "sync/state/activity.h"
#include "sync/state/conflicts.h"
#include "sync/state/folder_lock.h"
#include "sync/state/journal.h"
#include "sync/state/last_pass.h"
#include "sync/state/pending.h"

namespace velto {

// What the state folder holds as work on the local folder begins, each file read once.
struct StoredState {
  // Whether the stored agreements belong to the pairing asked for: no pairing stored (or none
  // readable), or the same one. Without them the journal and the uploads are empty.
  bool paired = true;
  // The journal of the last agreement with the agreements of a cut-off pass put in; a damaged
  // journal reads as empty.
  Journal journal;
  // The uploads a cut-off pass started and never saw agreed.
  StartedUploads started_uploads;
  // The agreements of uploads a cut-off pass saw through that still wait for their tags: the
  // journal takes them once the server is listed (with_agreements).
  Agreements awaiting;
  // The conflict register; a damaged one reads as empty.
  std::vector<Conflict> conflicts;
  // The conflicts a cut-off pass wrote ahead of making their copies.
  std::vector<Conflict> conflicts_ahead;
  // The activity log; a damaged one reads as empty.
  std::vector<ActivityEntry> activity;
  // The state files found damaged, each read as empty.
  std::vector<std::filesystem::path> damaged;
  // Where StateFolder::open has put each of them, under a new name beside it.
  std::vector<std::filesystem::path> kept_aside;
  // The pending file's complete lines, and all its bytes.
  std::size_t pending_complete = 0;
  std::size_t pending_size = 0;
};

// Reads the state folder of `local_dir` as a pass that is to work for `pairing` (or, without
// one, for whatever pairing is stored) needs it: the pairing, then the journal and the
// pending file's agreements and uploads when they belong to it, the pending file's
// conflicts, the register and the activity log. Reads only, takes no lock; a missing state
// folder holds nothing.
StoredState read_stored_state(const std::filesystem::path& local_dir,
                              const std::optional<Pairing>& pairing);

// What a user is told of a damaged state file: that a pass will keep it aside, or, once it
// has (`aside` its new path), where it is now. Each reads as empty meanwhile.
std::string damaged_line(const std::filesystem::path& file);
std::string kept_aside_line(const std::filesystem::path& file, const std::filesystem::path& aside);

// The one owner of the state folder while a pass or a resolution works on the local folder:
// it holds the folder's lock and the pending file's descriptor, reads what the folder holds
// once, tidies what a cut-off pass left, and writes back in one place and one order.
class StateFolder {
 public:
  // Takes the lock (making the state folder when missing; failing at once when another
  // process holds it), then reads as read_stored_state does, and keeps each damaged file
  // aside, renamed to "<name>.damaged-<UTC time>" (stored().kept_aside), so that nothing
  // written later replaces it. Fails, having renamed nothing more, when a damaged file cannot
  // be renamed. Changes nothing else.
  [[nodiscard]] static Result<StateFolder> open(const std::filesystem::path& local_dir,
                                                const std::optional<Pairing>& pairing);

  // True when taking the lock made the state folder: no process held the folder before.
  bool made() const { return lock_.made_state_folder(); }
  StoredState& stored() { return stored_; }
  const std::vector<Conflict>& conflicts() const { return stored_.conflicts; }
  PendingLog& pending() { return *pending_; }

  // Tidies what a cut-off pass left, before this work changes anything: registers the
  // conflicts it wrote ahead whose copies exist; cuts a line a killed append left unfinished
  // off the pending file, or drops the file when its agreements belong to another pairing;
  // removes the temporary files of its transfers.
  void recover();

  // Adds records to the register (a pass's new conflicts). Written by close.
  void add_conflicts(const std::vector<Conflict>& records);
  // Takes the record of `path` out of the register (a conflict resolved). Written by close,
  // and a write that fails fails the close.
  void remove_conflict(std::string_view path);

  // The record of this pass (what status shows of it), written by close.
  void note_pass(LastPass last) { last_pass_ = std::move(last); }

  // Writes back what the work leaves, in this order: the journal; the register, when changed;
  // the pending file, dropped; the pairing, when given; the activity, when there is any
  // (appended, the newest ACTIVITY_CAP kept); the pass's record, when noted. Stops at the
  // first write that fails among the journal, a register that lost records, and the pairing.
  // A register write that only added records does not stop it, but keeps those records in the
  // pending file for the next work to register, and fails the close once the rest is written:
  // "cannot write the conflict register: {why}; {n} new conflict record(s) are kept for the
  // next pass". Failed activity and record writes are passed over.
  [[nodiscard]] Result<void> close(const Journal& journal,
                                   const std::vector<ActivityEntry>& activity,
                                   const std::optional<Pairing>& pairing);

  // Writes back what work cut off by its server leaves, as close does, but for the journal and
  // the pending file, which stay as they are: the next work replays the agreements this work
  // wrote ahead, as after work cut off, and settles them against its own listing. A register
  // that cannot be written loses nothing: its new records are in the pending file too.
  [[nodiscard]] Result<void> close_cut_off(const std::vector<ActivityEntry>& activity,
                                           const std::optional<Pairing>& pairing);

 private:
  StateFolder(std::filesystem::path local_dir, FolderLock lock, StoredState stored);

  std::filesystem::path local_dir_;
  FolderLock lock_;
  StoredState stored_;
  std::unique_ptr<PendingLog> pending_;  // a mutex inside: kept in place when this moves
  std::optional<LastPass> last_pass_;
  bool register_changed_ = false;
  bool register_lost_records_ = false;
  std::vector<Conflict> unregistered_;  // records added and not yet in the register file
};

}  // namespace velto
