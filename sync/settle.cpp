/*
 * Decides what the journal may record once a pass has run. settle_journal keeps expected
 * agreements that both fresh trees bear out, and keep_unseen then puts back the earlier entries
 * below folders that could not be listed, which settling would have judged by an incomplete tree.
 */
#include "sync/settle.h"

#include <utility>

#include "sync/plan.h"

namespace velto {

Journal rebuild_journal(const RemoteTree& server, const LocalTree& local) {
  Journal journal;
  for (const auto& [path, remote] : server) {
    const auto here = local.find(path);
    if (here == local.end()) continue;
    if (remote.is_dir) {
      journal.insert_or_assign(path, JournalEntry{NodeType::Dir, "", 0, 0});
    } else if (!here->second.is_dir) {
      journal.insert_or_assign(
          path, JournalEntry{NodeType::File, remote.etag,
                             static_cast<std::int64_t>(here->second.size), here->second.mtime_ms});
    }
  }
  return journal;
}

Journal settle_journal(const Journal& expected, const RemoteTree& server, const LocalTree& local) {
  const Journal rebuilt = rebuild_journal(server, local);
  Journal out;
  for (const auto& [path, fresh] : rebuilt) {
    const auto want = expected.find(path);
    // Unknown to the expected journal: it appeared on both sides while the work ran, and
    // the next pass decides about it.
    if (want == expected.end() || want->second.type != fresh.type) continue;
    // Size and time stay as agreed, not as just listed, so an edit made meanwhile still differs
    // from the journal.
    JournalEntry entry = want->second;
    // Takes the server's present spelling: an agreed W/"a" becomes "a", while a tag for other
    // content leaves the agreed one.
    if (same_etag(entry.etag, fresh.etag)) entry.etag = fresh.etag;
    out.emplace_hint(out.end(), path, std::move(entry));
  }
  for (const auto& [path, entry] : expected) {
    if (rebuilt.contains(path)) continue;
    // On one side only, the entry stays as proof that both once had the path; gone from both, it
    // is dropped.
    if (server.contains(path) != local.contains(path)) out.emplace(path, entry);
  }
  return out;
}

Journal keep_unseen(Journal settled, const Journal& before,
                    const std::vector<UnreadableFolder>& folders) {
  if (folders.empty()) return settled;
  // Erased before restoring, so a path the earlier journal lacked gains no entry here.
  std::erase_if(settled, [&](const auto& item) { return below_unreadable(item.first, folders); });
  for (const auto& [path, entry] : before) {
    if (below_unreadable(path, folders)) settled.insert_or_assign(path, entry);
  }
  return settled;
}

}  // namespace velto
