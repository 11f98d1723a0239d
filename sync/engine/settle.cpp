#include "sync/engine/settle.h"

#include <utility>

#include "sync/engine/plan.h"

namespace velto {

Journal rebuild_journal(const RemoteTree& server, const LocalTree& local) {
  Journal journal;
  for (const auto& [path, remote] : server) {
    const auto here = local.find(path);
    if (here == local.end()) continue;
    const LocalId id = here->second.id;
    if (remote.is_dir) {
      journal.insert_or_assign(
          path, JournalEntry{NodeType::Dir, "", 0, 0, here->second.is_dir ? id : LocalId{}});
    } else if (!here->second.is_dir) {
      journal.insert_or_assign(path, JournalEntry{NodeType::File, remote.etag,
                                                  static_cast<std::int64_t>(here->second.size),
                                                  here->second.mtime_ms, id});
    }
  }
  return journal;
}

Journal settle_journal(Journal expected, const RemoteTree& server, const LocalTree& local) {
  // Every path the result holds is one of `expected`, so it is filtered where it stands:
  // the rebuilt journal is never built whole next to it. Each entry is checked against the
  // rebuilt entry of its path, as rebuild_journal would make it.
  const auto stale = [&](std::string_view path, JournalEntry& entry) {
    const auto there = server.find(path);
    const auto here = local.find(path);
    const bool on_server = there != server.end();
    const bool here_too = here != local.end();
    const bool rebuilt = on_server && here_too && (there->second.is_dir || !here->second.is_dir);
    // Whatever the local path is now is what a later pass looks for when the path has gone.
    if (here_too && here->second.is_dir == (entry.type == NodeType::Dir)) {
      entry.localId = here->second.id;
    }
    // Still on exactly one side: kept, so that the next pass carries the deletion over.
    if (!rebuilt) return on_server == here_too;
    // Of another kind now: the next pass decides about it.
    const NodeType fresh = there->second.is_dir ? NodeType::Dir : NodeType::File;
    if (entry.type != fresh) return true;
    static const Tag no_tag;
    const Tag& listed = there->second.is_dir ? no_tag : there->second.etag;
    if (same_etag(entry.etag, listed)) entry.etag = listed;
    return false;
  };
  for (auto at = expected.begin(); at != expected.end();) {
    at = stale(at->first, at->second) ? expected.erase(at) : std::next(at);
  }
  return expected;
}

Journal keep_unseen(Journal settled, const Journal& before,
                    const std::vector<UnreadableFolder>& folders) {
  if (folders.empty()) return settled;
  erase_if(settled, [&](const auto& item) { return below_unreadable(item.first, folders); });
  for (const auto& [path, entry] : before) {
    if (below_unreadable(path, folders)) settled.insert_or_assign(path, entry);
  }
  return settled;
}

}  // namespace velto
