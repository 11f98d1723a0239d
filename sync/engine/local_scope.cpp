#include "sync/engine/local_scope.h"

#include <optional>
#include <utility>

#include "sync/core/names.h"
#include "sync/engine/whole_listing.h"
#include "sync/local/filter.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

std::string child_prefix(std::string_view folder) {
  return folder.empty() ? std::string() : std::string(folder) + "/";
}

// Visits the entries of `map` directly inside `folder`, jumping over what lies deeper: the
// top of a large tree costs its own entries, not the whole map.
template <typename Map, typename Visit>
void for_each_child(const Map& map, std::string_view folder, Visit visit) {
  const std::string prefix = child_prefix(folder);
  for (auto at = map.lower_bound(prefix); at != map.end();) {
    const std::string_view path = at->first;
    if (!path.starts_with(prefix)) break;
    if (path.size() == prefix.size()) {  // the folder itself, at the top
      ++at;
      continue;
    }
    const std::size_t slash = path.find('/', prefix.size());
    if (slash == std::string_view::npos) {
      visit(at->first, at->second);
      ++at;
      continue;
    }
    // Everything below "<folder>/<name>/" sorts before "<folder>/<name>0", '0' following '/'.
    at = map.lower_bound(std::string(path.substr(0, slash)) + "0");
  }
}

// Copies the entry of `path` and every entry below it.
void copy_subtree(const Journal& from, std::string_view path, Journal& into) {
  if (const auto own = from.find(path); own != from.end()) {
    into.insert_or_assign(own->first, own->second);
  }
  const std::string prefix = std::string(path) + "/";
  for (auto at = from.lower_bound(prefix); at != from.end() && at->first.starts_with(prefix);
       ++at) {
    into.insert_or_assign(at->first, at->second);
  }
}

// Adds the local folder below each of `scope.subtrees`, with the subtree's own entry.
void scan_subtrees(const fs::path& local_dir, const LocalScope& scope, LocalScan& into) {
  for (const std::string& subtree : scope.subtrees) {
    const std::optional<LocalEntry> own = look_at(local_dir / subtree);
    if (!own) continue;
    into.tree.insert_or_assign(subtree, *own);
    if (own->is_dir) scan_below(local_dir, subtree, true, into);
  }
}

// What a local pass may take from a scan: the synced names, nothing excluded.
void keep_synced(LocalScan& scan, const std::vector<std::string>& excludes) {
  erase_if(scan.tree, [](const auto& item) { return through_unsyncable_name(item.first); });
  drop_excluded(scan.tree, excludes);
}

}  // namespace

bool LocalScope::covers(std::string_view path) const {
  if (folders.contains(parent_of(path))) return true;
  for (std::string_view at = path; !at.empty(); at = parent_of(at)) {
    if (subtrees.contains(at)) return true;
  }
  return false;
}

LocalScope local_scope(const fs::path& local_dir, const std::vector<std::string>& excludes,
                       const std::vector<std::string>& paths,
                       const std::vector<std::string>& appeared, const Journal& journal) {
  LocalScope scope;
  for (const std::string& path : paths) {
    if (!path.empty()) scope.folders.emplace(parent_of(path));
  }
  for (const std::string& folder : scope.folders) {
    scan_below(local_dir, folder, false, scope.local);
    for_each_child(journal, folder, [&](std::string_view path, const JournalEntry& entry) {
      scope.journal.insert_or_assign(path, entry);
    });
  }
  keep_synced(scope.local, excludes);
  drop_excluded(scope.journal, excludes);
  // An entry that is a folder on one side only, or came as a folder with what it held, is
  // taken with everything below it: what it holds was made, or went, with it.
  const std::set<std::string, std::less<>> came(appeared.begin(), appeared.end());
  const auto whole_below = [&](std::string_view path, bool here_dir) {
    const auto known = scope.journal.find(path);
    const bool agreed_dir = known != scope.journal.end() && known->second.type == NodeType::Dir;
    if (here_dir != agreed_dir || (here_dir && came.contains(path))) {
      scope.subtrees.emplace(path);
    }
  };
  for (const auto& [path, entry] : scope.local.tree) whole_below(path, entry.is_dir);
  for (const auto& [path, entry] : scope.journal) {
    if (!scope.local.tree.contains(path)) whole_below(path, false);
  }
  for (const std::string& subtree : scope.subtrees) copy_subtree(journal, subtree, scope.journal);
  scan_subtrees(local_dir, scope, scope.local);
  keep_synced(scope.local, excludes);
  drop_excluded(scope.journal, excludes);
  drop_unsyncable(scope.journal);
  // What the journal holds where a link now stands is neither deleted for it nor fetched over
  // it, as in a whole pass.
  drop_links(scope.journal, scope.local.links);
  return scope;
}

LocalScan rescan(const fs::path& local_dir, const std::vector<std::string>& excludes,
                 const LocalScope& scope) {
  LocalScan scan;
  for (const std::string& folder : scope.folders) scan_below(local_dir, folder, false, scan);
  scan_subtrees(local_dir, scope, scan);
  keep_synced(scan, excludes);
  return scan;
}

Journal with_scope(Journal whole, const LocalScope& scope, const Journal& settled) {
  std::vector<std::string> covered;
  for (const std::string& folder : scope.folders) {
    for_each_child(whole, folder,
                   [&](std::string_view path, const JournalEntry&) { covered.emplace_back(path); });
  }
  for (const std::string& subtree : scope.subtrees) {
    if (whole.contains(subtree)) covered.push_back(subtree);
    const std::string prefix = subtree + "/";
    for (auto at = whole.lower_bound(prefix); at != whole.end() && at->first.starts_with(prefix);
         ++at) {
      covered.emplace_back(at->first);
    }
  }
  for (const std::string& path : covered) whole.erase(path);
  for (const auto& [path, entry] : settled) {
    if (scope.covers(path)) whole.insert_or_assign(path, entry);
  }
  return whole;
}

RemoteTree agreed_server(const Journal& journal) {
  RemoteTree server;
  for (const auto& [path, entry] : journal) {
    RemoteEntry remote;
    remote.etag = entry.etag;
    remote.size = entry.size;
    remote.is_dir = entry.type == NodeType::Dir;
    server.emplace_hint(server.end(), path, std::move(remote));
  }
  return server;
}

}  // namespace velto
