#include "sync/listing.h"

#include <unordered_set>
#include <utility>

#include "sync/filter.h"
#include "sync/local_files.h"
#include "sync/plan.h"
#include "sync/webdav.h"

namespace velto {

namespace {

// Paths through a name the local scan never reports. Left out of the server tree too: they
// could never be journalled, so they would be fetched again by every pass, and a server
// folder named like the state folder would be fetched into it.
bool through_skipped_name(std::string_view rel) {
  for (const std::string_view segment : segments_of(rel)) {
    if (is_skipped_name(segment)) return true;
  }
  return false;
}

}  // namespace

Result<RemoteTree> list_remote_tree(WebDavClient& client) { return list_subtree(client, ""); }

Result<RemoteTree> list_subtree(WebDavClient& client, const std::string& top) {
  const std::string prefix = top.empty() ? std::string() : top + "/";
  RemoteTree tree;
  std::vector<std::string> stack{top};
  // A server that names a folder's ancestor as its child must not make the walk endless.
  std::unordered_set<std::string> listed;
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    if (!listed.insert(folder).second) continue;
    Result<std::vector<RemoteEntry>> entries = client.list_dir(folder);
    if (!entries) return std::unexpected(entries.error());
    for (RemoteEntry& entry : *entries) {
      // The top is the base folder itself, never an entry of the tree.
      if (entry.path.empty() || !entry.path.starts_with(prefix) ||
          through_skipped_name(entry.path)) {
        continue;
      }
      if (entry.is_dir && !listed.contains(entry.path)) stack.push_back(entry.path);
      std::string key = entry.path;
      tree.insert_or_assign(std::move(key), std::move(entry));
    }
  }
  return tree;
}

Result<Trees> list_both(WebDavClient& client, const std::filesystem::path& local_dir,
                        const std::vector<std::string>& excludes) {
  Result<RemoteTree> server = list_remote_tree(client);
  if (!server) return std::unexpected(server.error());
  return with_local_tree(std::move(*server), local_dir, excludes);
}

Trees with_local_tree(RemoteTree server, const std::filesystem::path& local_dir,
                      const std::vector<std::string>& excludes) {
  LocalScan scan = scan_local_tree(local_dir);
  Trees trees{std::move(server), std::move(scan.tree), std::move(scan.unreadable)};
  if (!excludes.empty()) {
    drop_excluded(trees.server, excludes);
    drop_excluded(trees.local, excludes);
  }
  return trees;
}

Result<std::optional<std::string>> unseen_below(WebDavClient& client, const std::string& folder,
                                                const Journal& journal,
                                                const std::vector<std::string>& excludes) {
  Result<RemoteTree> below = list_subtree(client, folder);
  if (!below) return std::unexpected(below.error());
  drop_excluded(*below, excludes);
  std::optional<std::string> first;
  for (const auto& [path, entry] : *below) {
    const auto known = journal.find(path);
    const bool same =
        known != journal.end() && (entry.is_dir ? known->second.type == NodeType::Dir
                                                : known->second.type == NodeType::File &&
                                                      same_etag(entry.etag, known->second.etag));
    // The smallest such path, so the message does not depend on the order of a hash map.
    if (!same && (!first || path < *first)) first = path;
  }
  return first;
}

}  // namespace velto
