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

// Renames a damaged state file to "<name>.damaged-<UTC time>" beside it (a counter after
// the time when that is taken), never over anything; returns the new path.
Result<fs::path> keep_aside(const fs::path& file) {
  const std::string stamp = utc_stamp();
  for (unsigned counter = 1; counter < 1000; ++counter) {
    fs::path aside = file;
    aside += ".damaged-" + stamp + (counter > 1 ? "-" + std::to_string(counter) : "");
    if (!is_free(aside)) continue;
    Result<void> moved = rename_no_replace(file, aside);
    if (moved) return aside;
    if (!is_free(aside)) continue;
    return fail("cannot keep the damaged " + file.string() + " aside: " + moved.error().message +
                "; nothing was changed");
  }
  return fail("cannot keep the damaged " + file.string() + " aside: no free name beside it");
}

}  // namespace

std::string damaged_line(const fs::path& file) {
  return file.string() + " cannot be read; the next pass keeps it aside and reads it as empty";
}

std::string kept_aside_line(const fs::path& file, const fs::path& aside) {
  return file.string() + " cannot be read; kept aside as " + aside.filename().string() +
         ", and read as empty";
}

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
  if (stored.paired) {
    stored.started_uploads = std::move(pending.uploads);
    stored.awaiting = std::move(pending.awaiting);
  }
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
  StoredState stored = read_stored_state(local_dir, pairing);
  // Whatever is written later must not replace what may still be saved by hand.
  for (const fs::path& file : stored.damaged) {
    Result<fs::path> aside = keep_aside(file);
    if (!aside) return std::unexpected(aside.error());
    stored.kept_aside.push_back(std::move(*aside));
  }
  return StateFolder(local_dir, std::move(*lock), std::move(stored));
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
    add_conflicts(made);
    // At once, so that the conflicts command lists them even if this work fails; should the
    // write fail, close tries again.
    if (save_conflicts(local_dir_, stored_.conflicts)) {
      register_changed_ = false;
      unregistered_.clear();
    }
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
  unregistered_.insert(unregistered_.end(), records.begin(), records.end());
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
  if (!registered) {
    // Their copies exist: the next work registers them from these lines.
    for (const Conflict& record : unregistered_) pending_->conflict_ahead(record);
    if (register_lost_records_) return registered;
  }
  if (pairing) {
    Result<void> paired = save_pairing(local_dir_, *pairing);
    if (!paired) return paired;
  }
  if (!activity.empty()) {
    add_activity(stored_.activity, activity);
    static_cast<void>(save_activity(local_dir_, stored_.activity));
  }
  if (last_pass_) static_cast<void>(save_last_pass(local_dir_, *last_pass_));
  if (!registered) {
    return fail("cannot write the conflict register: " + registered.error().message + "; " +
                std::to_string(unregistered_.size()) +
                " new conflict record(s) are kept for the next pass");
  }
  return {};
}

Result<void> StateFolder::close_cut_off(const std::vector<ActivityEntry>& activity,
                                        const std::optional<Pairing>& pairing) {
  Result<void> registered =
      register_changed_ ? save_conflicts(local_dir_, stored_.conflicts) : Result<void>();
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
