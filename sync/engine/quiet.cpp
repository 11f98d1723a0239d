/*
 * Narrows reported local changes to those where the disk differs from the saved journal. Single
 * paths are checked one by one, while a tree is walked and leaves the set only as a whole; the
 * yes-or-no answer is simply that nothing remained. Doubt keeps a change in the set.
 */
#include "sync/engine/quiet.h"

#include <algorithm>
#include <optional>

#include "sync/core/names.h"
#include "sync/core/records.h"
#include "sync/local/filter.h"
#include "sync/local/local_files.h"
#include "sync/local/scan.h"
#include "sync/state/journal.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

bool as_agreed(const Journal& journal, std::string_view rel, const std::optional<LocalEntry>& now) {
  const auto known = journal.find(rel);
  // Absence agrees only with absence: a deleted file the journal still holds is a change.
  if (!now) return known == journal.end();
  if (known == journal.end()) return false;
  const JournalEntry& entry = known->second;
  if (now->is_dir) return entry.type == NodeType::Dir;
  return entry.type == NodeType::File && static_cast<std::uint64_t>(entry.size) == now->size &&
         entry.localMtime == now->mtime_ms;
}

}  // namespace

LocalChanges unagreed_changes(const fs::path& local_dir, const std::vector<std::string>& excludes,
                              LocalChanges changes) {
  if (changes.unknown || (changes.paths.empty() && changes.trees.empty())) return changes;
  const Loaded<Journal> journal = load_journal(local_dir);
  // A journal that cannot be read agrees on nothing.
  if (journal.state == Stored::Damaged) return changes;
  std::erase_if(changes.paths, [&](const std::string& rel) {
    // A path that cannot be resolved stays in the set.
    Result<fs::path> where = local_path(local_dir, rel);
    return where && as_agreed(journal.value, rel, look_at(*where));
  });
  std::erase_if(changes.trees, [&](const std::string& folder) {
    Result<fs::path> where = local_path(local_dir, folder);
    if (!where) return false;
    LocalTree below;
    walk(*where, folder, below);
    for (const auto& [rel, entry] : below) {
      // The journal has no entry to match for names a pass does not carry, so without this skip
      // they would keep their tree in the set.
      if (through_unsyncable_name(rel) || (!excludes.empty() && is_excluded(rel, excludes))) {
        continue;
      }
      if (!as_agreed(journal.value, rel, entry)) return false;
    }
    return true;
  });
  // This follows the path filter, which would drop a folder still journalled as one even when a
  // file below it changed.
  for (const std::string& folder : changes.trees) {
    if (std::find(changes.paths.begin(), changes.paths.end(), folder) == changes.paths.end()) {
      changes.paths.push_back(folder);
    }
  }
  return changes;
}

// Empty lists give true without the journal being read; with a damaged journal, one path or tree
// is enough for false.
bool reads_as_agreed(const fs::path& local_dir, const std::vector<std::string>& excludes,
                     const std::vector<std::string>& paths, const std::vector<std::string>& trees) {
  const LocalChanges left = unagreed_changes(local_dir, excludes, LocalChanges{paths, trees});
  return left.paths.empty() && left.trees.empty();
}

}  // namespace velto
