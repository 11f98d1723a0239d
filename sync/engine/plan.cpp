#include "sync/engine/plan.h"

#include <algorithm>
#include <optional>
#include <set>

namespace velto {

namespace {

// True when an entry strictly below `folder` is not as the journal last saw it: unknown to
// the journal, of another kind, or (a file) changed since. The tree is in byte order, so the
// entries below a folder form one run.
template <typename Tree, typename Unchanged>
bool holds_unseen(const Tree& tree, std::string_view folder, const Journal& journal,
                  Unchanged unchanged) {
  const std::string prefix = std::string(folder) + "/";
  for (auto at = tree.lower_bound(prefix); at != tree.end() && at->first.starts_with(prefix);
       ++at) {
    const auto known = journal.find(at->first);
    if (known == journal.end()) return true;
    const bool is_dir = at->second.is_dir;
    if (is_dir != (known->second.type == NodeType::Dir)) return true;
    if (!is_dir && !unchanged(at->second, known->second)) return true;
  }
  return false;
}

bool journalled_as_folder(const JournalEntry* known) {
  return known != nullptr && known->type == NodeType::Dir;
}

// The moves that something must carry, each at its new path (where the journal holds its
// entry now), merged into the plan in path order; at one path, the move comes first.
std::vector<Op> with_moves(std::vector<Op> plan, const RemoteTree& server, const LocalTree& local,
                           const Journal& journal, const std::vector<Move>& moves) {
  std::vector<Op> carried;
  for (const Move& move : moves) {
    if (!move.kind) continue;
    const auto known = journal.find(move.to);
    const auto there = server.find(move.to);
    const auto here = local.find(move.to);
    if (known == journal.end() || there == server.end() || here == local.end()) continue;
    carried.push_back(Op{known->first, *move.kind,
                         Facts{&there->second, &here->second, &known->second}, move.from});
  }
  if (carried.empty()) return plan;
  carried.insert(carried.end(), plan.begin(), plan.end());
  std::stable_sort(carried.begin(), carried.end(),
                   [](const Op& a, const Op& b) { return a.path < b.path; });
  return carried;
}

}  // namespace

// A server marks a tag weak ("W/") while a file's last change lies within the current second
// and strong later, for the same content; a listing may also have lost the closing quote of a
// weak tag. None of that is a change of content.
std::string_view etag_core(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.starts_with('"')) tag.remove_prefix(1);
  if (tag.ends_with('"')) tag.remove_suffix(1);
  return tag;
}

bool same_etag(std::string_view a, std::string_view b) { return etag_core(a) == etag_core(b); }

std::vector<Op> reconcile(const RemoteTree& server, const LocalTree& local, const Journal& journal,
                          const std::vector<Move>& moves) {
  // The three inputs in byte order, merged: every path is met once, in order, with its entry
  // on each side at hand.
  auto r_at = server.begin();
  auto l_at = local.begin();
  auto j_at = journal.begin();

  std::vector<Op> plan;
  for (;;) {
    const StoredPath* path = nullptr;
    if (r_at != server.end()) path = &r_at->first;
    if (l_at != local.end() && (!path || l_at->first < *path)) path = &l_at->first;
    if (j_at != journal.end() && (!path || j_at->first < *path)) path = &j_at->first;
    if (!path) break;

    const RemoteEntry* r = nullptr;
    const LocalEntry* l = nullptr;
    const JournalEntry* j = nullptr;
    const std::string_view at = *path;
    if (r_at != server.end() && r_at->first == at) r = &(r_at++)->second;
    if (l_at != local.end() && l_at->first == at) l = &(l_at++)->second;
    if (j_at != journal.end() && j_at->first == at) j = &(j_at++)->second;

    // The unsigned local size is compared bit for bit with the signed journal value.
    const bool local_unchanged =
        j && l && l->size == static_cast<std::uint64_t>(j->size) && l->mtime_ms == j->localMtime;
    const bool server_unchanged = j && r && same_etag(r->etag, j->etag);

    std::optional<OpKind> kind;
    if (!r && !l) {
      // Gone from both sides: nothing to carry; the rebuilt journal forgets it.
    } else if (!r) {
      if (l->is_dir) {
        kind = j ? OpKind::DeleteLocal : OpKind::MkdirRemote;
      } else {
        // A changed file wins over its deletion on the server and goes back up.
        kind = j && local_unchanged ? OpKind::DeleteLocal : OpKind::Upload;
      }
    } else if (!l) {
      if (r->is_dir) {
        kind = j ? OpKind::DeleteRemote : OpKind::MkdirLocal;
      } else {
        kind = j && server_unchanged ? OpKind::DeleteRemote : OpKind::Download;
      }
    } else if (r->is_dir && l->is_dir) {
      // Two folders agree; their contents are decided path by path.
    } else if (r->is_dir != l->is_dir) {
      kind = OpKind::Conflict;
    } else if (!j) {
      // Two files with no common history; the pass compares their contents before it
      // makes a conflict of them.
      kind = OpKind::Conflict;
    } else if (!local_unchanged && !server_unchanged) {
      kind = OpKind::Conflict;
    } else if (!server_unchanged) {
      kind = OpKind::Download;
    } else if (!local_unchanged) {
      kind = OpKind::Upload;
    }
    if (kind) plan.push_back(Op{at, *kind, Facts{r, l, j}});
  }

  // A folder deleted on one side goes on the other only when that side holds nothing below
  // it that the deleting side has not seen. Otherwise the folder stays, is made again where
  // it was deleted, and keeps what is new or changed; what was synchronised and is
  // unchanged below it is still deleted, path by path.
  for (Op& op : plan) {
    if (op.kind == OpKind::DeleteRemote) {
      if (!op.seen.server->is_dir) continue;
      const bool unseen =
          !journalled_as_folder(op.seen.journal) ||
          holds_unseen(server, op.path, journal, [](const RemoteEntry& e, const JournalEntry& j) {
            return same_etag(e.etag, j.etag);
          });
      if (unseen) op.kind = OpKind::MkdirLocal;
    } else if (op.kind == OpKind::DeleteLocal) {
      if (!op.seen.local->is_dir) continue;
      const bool unseen =
          !journalled_as_folder(op.seen.journal) ||
          holds_unseen(local, op.path, journal, [](const LocalEntry& e, const JournalEntry& j) {
            return e.size == static_cast<std::uint64_t>(j.size) && e.mtime_ms == j.localMtime;
          });
      if (unseen) op.kind = OpKind::MkdirRemote;
    }
  }
  // A local folder facing a server file moves whole to its conflict copy, which the next
  // pass carries as a folder of its own: nothing below it has anything left to do here.
  std::vector<std::string> moved_away;
  for (const Op& op : plan) {
    if (op.kind == OpKind::Conflict && op.seen.local && op.seen.local->is_dir) {
      moved_away.push_back(std::string(op.path) + "/");
    }
  }
  if (!moved_away.empty()) {
    std::erase_if(plan, [&](const Op& op) {
      return std::any_of(moved_away.begin(), moved_away.end(),
                         [&](const std::string& prefix) { return op.path.starts_with(prefix); });
    });
  }
  return with_moves(std::move(plan), server, local, journal, moves);
}

Deletions count_deletions(const std::vector<Op>& plan, const Journal& journal) {
  std::set<std::string_view> local, remote;
  for (const Op& op : plan) {
    const KindTraits& kind = traits(op.kind);
    if (!kind.deletes || op.seen.journal == nullptr) continue;
    std::set<std::string_view>& side = kind.writes == Side::Local ? local : remote;
    if (op.seen.journal->type == NodeType::File) {
      side.insert(op.path);
      continue;
    }
    const std::string prefix = std::string(op.path) + "/";
    for (auto below = journal.lower_bound(prefix);
         below != journal.end() && below->first.starts_with(prefix); ++below) {
      if (below->second.type == NodeType::File) side.insert(below->first);
    }
  }
  return Deletions{local.size(), remote.size()};
}

}  // namespace velto
