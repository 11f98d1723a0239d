#include "sync/engine/moves.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sync/engine/plan.h"

namespace velto {

namespace {

// Moves nested in moves of one pass, each level a sweep: far beyond what anyone does at once,
// and a bound on the work should a tree be built to defeat it.
constexpr int MAX_SWEEPS = 32;

bool inside(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder);
}

// Whether either path is the other or lies below it.
bool related(std::string_view a, std::string_view b) {
  return a == b || inside(a, b) || inside(b, a);
}

bool is_folder(const RemoteEntry& entry) { return entry.is_dir; }
bool is_folder(const LocalEntry& entry) { return entry.is_dir; }
bool is_folder(const JournalEntry& entry) { return entry.type == NodeType::Dir; }

// Whether the local file `now` is the journalled file `was`: the same inode, untouched since.
bool same_file(const LocalEntry& now, const JournalEntry& was) {
  return !now.is_dir && !is_folder(was) && was.localId.known() && now.id == was.localId &&
         now.size == static_cast<std::uint64_t>(was.size) && now.mtime_ms == was.localMtime;
}
struct IdHash {
  std::size_t operator()(const LocalId& id) const noexcept {
    return std::hash<std::uint64_t>()(id.inode ^ (id.device * 0x9E3779B97F4A7C15ULL));
  }
};

// A file's content as a listing tells it: the core of its tag, and its size.
struct Content {
  std::string_view tag;
  std::int64_t size = 0;
  friend bool operator==(const Content&, const Content&) = default;
};
struct ContentHash {
  std::size_t operator()(const Content& c) const noexcept {
    return std::hash<std::string_view>()(c.tag) ^ (std::hash<std::int64_t>()(c.size) * 31);
  }
};

// What the journal knew of a file's content; nothing without a tag.
std::optional<Content> known_content(const JournalEntry& entry) {
  const std::string_view tag = etag_core(entry.etag);
  if (entry.type != NodeType::File || tag.empty()) return std::nullopt;
  return Content{tag, entry.size};
}

// What the server lists of a file's content, when its tag vouches for the bytes: a weak tag
// promises only equivalence, no tag nothing.
std::optional<Content> listed_content(const RemoteEntry& entry) {
  if (entry.is_dir || entry.etag.empty() || entry.etag.view().starts_with("W/"))
    return std::nullopt;
  const std::string_view tag = etag_core(entry.etag);
  if (tag.empty()) return std::nullopt;
  return Content{tag, entry.size};
}

// For each key, the one path that holds it; null when several do.
template <typename Key, typename Hash>
class UniqueIndex {
 public:
  void add(const Key& key, std::string_view path) {
    const auto [at, fresh] = paths_.try_emplace(key, path);
    if (!fresh) at->second = std::string_view();
  }
  // The one path with `key`; empty when none or several.
  std::string_view find(const Key& key) const {
    const auto at = paths_.find(key);
    return at == paths_.end() ? std::string_view() : at->second;
  }

 private:
  std::unordered_map<Key, std::string_view, Hash> paths_;
};

// One look at the three views for moves whose old paths lie below no other move's. Indexes
// point into the views, which it does not change.
class Sweep {
 public:
  Sweep(const RemoteTree& server, const LocalTree& local, const Journal& journal,
        const std::vector<UnreadableFolder>& unreadable)
      : server_(server), local_(local), journal_(journal), unreadable_(unreadable) {
    for (const auto& [path, entry] : journal_) {
      if (!local_.contains(path) && !below_unreadable(path, unreadable_)) {
        gone_here_.push_back(path);
      }
      if (!server_.contains(path)) {
        gone_there_.push_back(path);
        if (const std::optional<Content> content = known_content(entry)) {
          gone_content_.add(*content, path);
        }
      }
    }
    if (!gone_here_.empty()) {
      for (const auto& [path, entry] : local_) {
        if (entry.id.known() && !journal_.contains(path)) new_here_.add(entry.id, path);
      }
    }
    if (!gone_there_.empty()) {
      for (const auto& [path, entry] : server_) {
        const std::optional<Content> content = listed_content(entry);
        if (content && !journal_.contains(path)) new_there_.add(*content, path);
      }
      count_votes();
    }
  }

  // The folder moves of this sweep, or when there are none, the file moves.
  std::vector<Move> moves() {
    for (const bool folders : {true, false}) {
      for (const std::string_view path : gone_here_) {
        const JournalEntry& was = journal_.at(path);
        if (is_folder(was) == folders) take(moved_here(path, was));
      }
      for (const std::string_view path : gone_there_) {
        const JournalEntry& was = journal_.at(path);
        if (is_folder(was) == folders) take(moved_there(path, was));
      }
      if (!found_.empty()) break;
    }
    return std::move(found_);
  }

 private:
  // Keeps a move unless it touches the paths of one kept already: it waits for the next sweep,
  // which sees the views with the earlier one made.
  void take(std::optional<Move> move) {
    if (!move) return;
    for (const Move& kept : found_) {
      if (related(move->from, kept.from) || related(move->from, kept.to) ||
          related(move->to, kept.from) || related(move->to, kept.to)) {
        return;
      }
    }
    found_.push_back(std::move(*move));
  }

  // Whether a move to `to` would put entries where the views leave no room for them.
  bool room_at(std::string_view to) const {
    if (below_unreadable(to, unreadable_)) return false;
    const std::string prefix = std::string(to) + "/";
    const auto below = journal_.lower_bound(prefix);
    return !journal_.contains(std::string(to)) &&
           (below == journal_.end() || !below->first.starts_with(prefix));
  }

  // Whether the side `tree` shows cannot take `to` as it stands: a file where a folder above
  // it must be (the conflict of that file with the other side's folder comes first), or a
  // folder above it that the journal knows and this side deleted (what moved into it is news
  // to this side, which the deletion must not take).
  template <typename Tree>
  bool blocked_above(std::string_view to, const Tree& tree) const {
    for (std::size_t slash = to.find('/'); slash != std::string_view::npos;
         slash = to.find('/', slash + 1)) {
      const std::string folder(to.substr(0, slash));
      const auto above = tree.find(folder);
      if (above != tree.end() ? !is_folder(above->second) : journal_.contains(folder)) {
        return true;
      }
    }
    return false;
  }

  // Whether the side that made a move from `from` now holds a file where a folder above it
  // was: that folder meets the other side's as a conflict, which renames it away, with the
  // old path below it, ahead of the move.
  template <typename Tree>
  static bool file_above(std::string_view from, const Tree& tree) {
    for (std::size_t slash = from.find('/'); slash != std::string_view::npos;
         slash = from.find('/', slash + 1)) {
      const auto above = tree.find(std::string(from.substr(0, slash)));
      if (above != tree.end() && !is_folder(above->second)) return true;
    }
    return false;
  }

  // A journalled file below `from` found at the same place below `to` as the file it was:
  // its LocalId, size and time. Folders made at once take the inodes of folders deleted
  // just before, and prove nothing.
  bool kept_below_here(std::string_view from, std::string_view to) const {
    const std::string prefix = std::string(from) + "/";
    for (auto at = journal_.lower_bound(prefix);
         at != journal_.end() && at->first.starts_with(prefix); ++at) {
      if (is_folder(at->second) || !at->second.localId.known()) continue;
      const auto now = local_.find(std::string(to) + std::string(at->first.substr(from.size())));
      if (now != local_.end() && same_file(now->second, at->second)) return true;
    }
    return false;
  }

  // A journalled file below `from` listed at the same place below `to` with its content.
  bool kept_below_there(std::string_view from, std::string_view to) const {
    const std::string prefix = std::string(from) + "/";
    for (auto at = journal_.lower_bound(prefix);
         at != journal_.end() && at->first.starts_with(prefix); ++at) {
      const std::optional<Content> was = known_content(at->second);
      if (!was) continue;
      const auto now = server_.find(std::string(to) + std::string(at->first.substr(from.size())));
      if (now != server_.end() && listed_content(now->second) == was) return true;
    }
    return false;
  }

  // Whether the scan could not see into a folder at or below `from`: what lies there would
  // move unseen.
  bool hides_unreadable(std::string_view from) const {
    return std::any_of(unreadable_.begin(), unreadable_.end(), [&](const UnreadableFolder& f) {
      return f.path == from || inside(f.path, from);
    });
  }

  // A path gone from the local folder, found again by its LocalId.
  std::optional<Move> moved_here(std::string_view from, const JournalEntry& was) const {
    if (!was.localId.known()) return std::nullopt;
    const std::string_view to = new_here_.find(was.localId);
    if (to.empty() || related(from, to) || !room_at(to) || file_above(from, local_)) {
      return std::nullopt;
    }
    const bool folder = is_folder(was);
    const LocalEntry& now = local_.at(std::string(to));
    if (now.is_dir != folder) return std::nullopt;
    // An inode is reused by the next file made: a file changed since is a new file, as far
    // as anyone can tell, and a folder must have brought a file it held along.
    if (!folder && !same_file(now, was)) return std::nullopt;
    if (folder && !kept_below_here(from, to)) return std::nullopt;
    const auto old_there = server_.find(from);
    const auto new_there = server_.find(std::string(to));
    if (old_there != server_.end()) {
      if (old_there->second.is_dir != folder || new_there != server_.end() ||
          blocked_above(to, server_)) {
        return std::nullopt;
      }
      return Move{std::string(from), std::string(to), OpKind::MoveRemote};
    }
    // Gone from the server too: agreed only when the server shows the same move.
    if (new_there == server_.end() || new_there->second.is_dir != folder) return std::nullopt;
    const bool same = folder ? kept_below_there(from, to)
                             : listed_content(new_there->second) == known_content(was);
    if (!same) return std::nullopt;
    return Move{std::string(from), std::string(to), std::nullopt};
  }

  // A path gone from the server, found again by its content (a file) or by the contents of
  // what it held (a folder). One gone from the local folder too was looked at by moved_here.
  std::optional<Move> moved_there(std::string_view from, const JournalEntry& was) const {
    const auto old_here = local_.find(from);
    if (old_here == local_.end() || hides_unreadable(from)) return std::nullopt;
    const bool folder = is_folder(was);
    std::string_view to;
    if (folder) {
      const auto vote = votes_.find(from);
      if (vote == votes_.end() || vote->second.empty()) return std::nullopt;
      const auto back = voters_.find(vote->second);
      if (back == voters_.end() || back->second != from) return std::nullopt;
      to = vote->second;
    } else {
      const std::optional<Content> content = known_content(was);
      if (!content || gone_content_.find(*content) != from) return std::nullopt;
      to = new_there_.find(*content);
    }
    if (to.empty() || related(from, to) || !room_at(to) || file_above(from, server_)) {
      return std::nullopt;
    }
    if (old_here->second.is_dir != folder || local_.contains(std::string(to)) ||
        blocked_above(to, local_)) {
      return std::nullopt;
    }
    return Move{std::string(from), std::string(to), OpKind::MoveLocal};
  }

  // Each file gone from the server and found again elsewhere votes for the outermost pair of
  // folders that its two paths end the same way below: a folder gone from the server, and one
  // new there. A folder that gets votes for two places, or a new folder voted for by two, is
  // no move.
  void count_votes() {
    for (const std::string_view path : gone_there_) {
      const std::optional<Content> content = known_content(journal_.at(path));
      if (!content || gone_content_.find(*content) != path) continue;
      std::string_view a = path;
      std::string_view b = new_there_.find(*content);
      if (b.empty()) continue;
      std::optional<std::pair<std::string_view, std::string_view>> outermost;
      for (;;) {
        const std::size_t cut_a = a.rfind('/');
        const std::size_t cut_b = b.rfind('/');
        if (cut_a == std::string_view::npos || cut_b == std::string_view::npos) break;
        if (a.substr(cut_a) != b.substr(cut_b)) break;
        a = a.substr(0, cut_a);
        b = b.substr(0, cut_b);
        if (folder_went(a, b)) outermost.emplace(a, b);
      }
      if (!outermost) continue;
      vote(votes_, outermost->first, outermost->second);
      vote(voters_, outermost->second, outermost->first);
    }
  }

  // A folder journalled and gone from the server, and one the server lists anew.
  bool folder_went(std::string_view from, std::string_view to) const {
    const auto was = journal_.find(std::string(from));
    const auto now = server_.find(std::string(to));
    return was != journal_.end() && is_folder(was->second) &&
           !server_.contains(std::string(from)) && now != server_.end() && now->second.is_dir &&
           !journal_.contains(std::string(to));
  }

  // One vote of `key` for `value`; an empty value once it has voted for two.
  static void vote(std::unordered_map<std::string_view, std::string_view>& tally,
                   std::string_view key, std::string_view value) {
    const auto [at, fresh] = tally.try_emplace(key, value);
    if (!fresh && at->second != value) at->second = std::string_view();
  }

  const RemoteTree& server_;
  const LocalTree& local_;
  const Journal& journal_;
  const std::vector<UnreadableFolder>& unreadable_;
  std::vector<std::string_view> gone_here_;         // journalled, missing locally; in path order
  std::vector<std::string_view> gone_there_;        // journalled, missing on the server
  UniqueIndex<LocalId, IdHash> new_here_;           // unjournalled local paths by LocalId
  UniqueIndex<Content, ContentHash> new_there_;     // unjournalled server files by content
  UniqueIndex<Content, ContentHash> gone_content_;  // gone server files by content
  std::unordered_map<std::string_view, std::string_view> votes_;   // gone folder → new one
  std::unordered_map<std::string_view, std::string_view> voters_;  // new folder → gone one
  std::vector<Move> found_;
};

// Puts the entries of each move's old path, with all below it, at its new path.
template <typename Map>
void relocate(Map& map, const std::vector<const Move*>& moves) {
  std::vector<std::pair<std::string, std::string>> renames;  // old key, new key
  std::unordered_map<std::string_view, const Move*> folders;
  for (const Move* move : moves) {
    const auto at = map.find(move->from);
    if (at == map.end()) continue;
    renames.emplace_back(move->from, move->to);
    if (is_folder(at->second)) folders.emplace(move->from, move);
  }
  if (!folders.empty()) {
    for (const auto& item : map) {
      const std::string_view key = item.first;
      for (std::size_t slash = key.find('/'); slash != std::string_view::npos;
           slash = key.find('/', slash + 1)) {
        const auto above = folders.find(key.substr(0, slash));
        if (above == folders.end()) continue;
        renames.emplace_back(item.first, above->second->to + std::string(item.first.substr(slash)));
        break;
      }
    }
  }
  for (auto& [old_key, new_key] : renames) {
    const auto at = map.find(old_key);
    auto value = std::move(at->second);
    map.erase(at);
    map.insert_or_assign(std::move(new_key), std::move(value));
  }
}

// What the side that did not make `move` deleted below the old path was still moved by the
// other side, and so survives: the journal forgets it at the new path, where the next plan
// sends it back instead of deleting it. (Both sides made a move the two agree on.)
void forget_deleted_inside(const Move& move, const RemoteTree& server, const LocalTree& local,
                           Journal& journal) {
  const std::string prefix = move.to + "/";
  for (auto at = journal.lower_bound(prefix);
       at != journal.end() && at->first.starts_with(prefix);) {
    const bool gone_there = move.kind != OpKind::MoveLocal && !server.contains(at->first);
    const bool gone_here = move.kind != OpKind::MoveRemote && !local.contains(at->first);
    at = gone_there || gone_here ? journal.erase(at) : std::next(at);
  }
}

std::size_t depth_of(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Whether `move` starts at or below where an earlier move that something carries went, and
// yet would be carried out first: the plan takes moves in path order, shallower first.
bool ahead_of_its_source(const Move& move, const std::vector<Move>& earlier) {
  return std::any_of(earlier.begin(), earlier.end(), [&](const Move& before) {
    if (!before.kind || !(move.from == before.to || inside(move.from, before.to))) return false;
    const std::size_t mine = depth_of(move.to), theirs = depth_of(before.to);
    return mine < theirs || (mine == theirs && move.to < before.to);
  });
}

}  // namespace

std::vector<Move> find_moves(RemoteTree& server, LocalTree& local, Journal& journal,
                             const std::vector<UnreadableFolder>& unreadable) {
  std::vector<Move> moves;
  for (int sweep = 0; sweep < MAX_SWEEPS; ++sweep) {
    std::vector<Move> found = Sweep(server, local, journal, unreadable).moves();
    // Such a move is left to the usual way: a transfer and a deletion after the earlier one.
    std::erase_if(found, [&](const Move& move) { return ahead_of_its_source(move, moves); });
    if (found.empty()) break;
    std::vector<const Move*> everywhere, on_server, here;
    bool folders = false;
    for (const Move& move : found) {
      everywhere.push_back(&move);
      if (move.kind == OpKind::MoveRemote) on_server.push_back(&move);
      if (move.kind == OpKind::MoveLocal) here.push_back(&move);
      folders = folders || is_folder(journal.at(move.from));
    }
    relocate(server, on_server);
    relocate(local, here);
    relocate(journal, everywhere);
    moves.insert(moves.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
    // Files hold nothing in which another move could hide.
    if (!folders) break;
  }
  // Only once every sweep is done: what one side seems to have deleted inside a folder the
  // other side moved may have been moved on by it, which a later sweep finds, so that the
  // move lands once, where both moves together put it.
  for (const Move& move : moves) forget_deleted_inside(move, server, local, journal);
  return moves;
}

}  // namespace velto
