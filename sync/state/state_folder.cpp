#include "sync/state/state_folder.h"

#include <algorithm>
#include <utility>

#include "sync/local/local_files.h"
#include "sync/local/scan.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// The value of a load, the file noted when it was damaged. What a damaged file means is decided
// here: it reads as empty.
template <typename T>
T value_of(Loaded<T> loaded, const fs::path& file, std::vector<fs::path>& damaged) {
  if (loaded.state == Stored::Damaged) damaged.push_back(file);
  return std::move(loaded.value);
}

}  // namespace

StoredState read_stored_state(const fs::path& local_dir, const std::optional<Pairing>& pairing) {
  StoredState stored;
  Loaded<Pairing> known = load_pairing(local_dir);
  if (known.state == Stored::Damaged) stored.damaged.push_back(pairing_path(local_dir));
  // Agreements with another server or folder say nothing about this one; their file is not
  // read.
  stored.paired = !pairing || known.state != Stored::Held || known.value == *pairing;
  if (stored.paired) {
    stored.journal = value_of(load_journal(local_dir), journal_path(local_dir), stored.damaged);
  }
  PendingRead pending = read_pending(local_dir, stored.paired ? &stored.journal : nullptr);
  if (stored.paired) stored.started_uploads = std::move(pending.uploads);
  stored.conflicts_ahead = std::move(pending.conflicts);
  stored.pending_complete = pending.complete;
  stored.pending_size = pending.size;
  stored.conflicts = value_of(load_conflicts(local_dir), conflicts_path(local_dir), stored.damaged);
  stored.activity = value_of(load_activity(local_dir), activity_path(local_dir), stored.damaged);
  return stored;
}

StateFolder::StateFolder(fs::path local_dir, FolderLock lock, StoredState stored)
    : local_dir_(std::move(local_dir)),
      lock_(std::move(lock)),
      stored_(std::move(stored)),
      pending_(std::make_unique<PendingLog>(local_dir_)) {}

Result<StateFolder> StateFolder::open(const fs::path& local_dir,
                                      const std::optional<Pairing>& pairing) {
  Result<FolderLock> lock = lock_folder(local_dir);
  if (!lock) return std::unexpected(lock.error());
  return StateFolder(local_dir, std::move(*lock), read_stored_state(local_dir, pairing));
}

void StateFolder::recover() {
  // The line goes ahead of the rename, so a pass killed in between left no copy.
  std::vector<Conflict> made;
  for (Conflict& conflict : stored_.conflicts_ahead) {
    Result<fs::path> copy = local_path(local_dir_, conflict.conflictCopy);
    if (copy && look_at(*copy)) made.push_back(std::move(conflict));
  }
  stored_.conflicts_ahead.clear();
  if (!made.empty()) {
    velto::add_conflicts(stored_.conflicts, made);
    static_cast<void>(save_conflicts(local_dir_, stored_.conflicts));
  }
  if (!stored_.paired) {
    pending_->drop();
  } else if (stored_.pending_complete != stored_.pending_size) {
    pending_->cut_to(stored_.pending_complete);
  }
  drop_leftover_temp_files(local_dir_);
}

void StateFolder::add_conflicts(const std::vector<Conflict>& records) {
  if (records.empty()) return;
  velto::add_conflicts(stored_.conflicts, records);
  register_changed_ = true;
}

void StateFolder::remove_conflict(std::string_view path) {
  std::erase_if(stored_.conflicts, [&](const Conflict& c) { return c.path == path; });
  register_changed_ = true;
  register_lost_records_ = true;
}

Result<void> StateFolder::close(const Journal& journal, const std::vector<ActivityEntry>& activity,
                                const std::optional<Pairing>& pairing) {
  Result<void> saved = save_journal(local_dir_, journal);
  if (!saved) return saved;
  // Registered before the write-ahead file that also holds the new records goes.
  Result<void> registered =
      register_changed_ ? save_conflicts(local_dir_, stored_.conflicts) : Result<void>();
  pending_->drop();
  if (!registered && register_lost_records_) return registered;
  if (pairing) {
    Result<void> paired = save_pairing(local_dir_, *pairing);
    if (!paired) return paired;
  }
  if (!activity.empty()) {
    add_activity(stored_.activity, activity);
    static_cast<void>(save_activity(local_dir_, stored_.activity));
  }
  if (last_pass_) static_cast<void>(save_last_pass(local_dir_, *last_pass_));
  return {};
}

}  // namespace velto
