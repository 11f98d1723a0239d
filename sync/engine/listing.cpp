#include "sync/engine/listing.h"

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sync/core/text.h"
#include "sync/engine/plan.h"
#include "sync/local/filter.h"
#include "sync/local/local_files.h"
#include "sync/transport/pool.h"
#include "sync/transport/webdav.h"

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

// The top is the base folder itself, never an entry of the tree.
bool is_tree_entry(const ListedEntry& entry) {
  return !entry.path.empty() && !through_skipped_name(entry.path);
}

std::string_view parent_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// A folder's listing as the tree keeps it: paths in the shared store, entries as small
// records, so that a whole tree of listings waiting to be assembled costs little more than the
// tree.
struct Listed {
  std::vector<RemoteTree::value_type> entries;
  bool found = true;
  std::vector<std::string> unsyncable;
};

// The listings by folder, and the store their paths are in.
struct Listings {
  std::shared_ptr<PathStore> store;
  std::unordered_map<std::string_view, Listed> by_folder;
};

Listed* find_listing(Listings& listings, std::string_view folder) {
  const auto at = listings.by_folder.find(folder);
  return at == listings.by_folder.end() ? nullptr : &at->second;
}

// Lists folders on the pool's connections: the given ones, then, breadth first, every folder
// a listing names that `wanted` accepts; each at most once. The first failure stops it.
class Fetch {
 public:
  explicit Fetch(std::function<bool(std::string_view)> wanted) : wanted_(std::move(wanted)) {
    listed_.store = PathStore::shared();
  }

  Result<Listings> run(ClientPool& pool, const std::vector<std::string>& folders) {
    TaskQueue queue;
    for (const std::string& folder : folders) add(listed_.store->intern(folder), queue);
    pool.run(queue);
    if (failure_) return std::unexpected(*failure_);
    return std::move(listed_);
  }

 private:
  // With mutex_ held, or before the run.
  void add(std::string_view folder, TaskQueue& queue) {
    if (!queued_.insert(folder).second) return;
    queue.push(
        [this, folder](WebDavClient& client, TaskQueue& more) { visit(folder, client, more); });
  }

  void visit(std::string_view folder, WebDavClient& client, TaskQueue& queue) {
    Result<FolderListing> got = client.list_folder(folder);
    if (!got) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = got.error();
      queue.stop();
      return;
    }
    // Taken into the store as it comes: the parsed answer's strings go at once.
    Listed listed{{}, got->found, std::move(got->unsyncable)};
    listed.entries.reserve(got->entries.size());
    for (ListedEntry& entry : got->entries) {
      if (!is_tree_entry(entry)) continue;
      listed.entries.emplace_back(listed_.store->intern(entry.path),
                                  RemoteEntry{entry.etag, entry.size, entry.is_dir});
    }
    got->entries = {};
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, entry] : listed.entries) {
      if (entry.is_dir && wanted_(path)) add(path, queue);
    }
    listed_.by_folder.insert_or_assign(folder, std::move(listed));
  }

  const std::function<bool(std::string_view)> wanted_;
  std::mutex mutex_;
  // A server that names a folder's ancestor as its child must not make the walk endless.
  std::unordered_set<std::string_view> queued_;
  Listings listed_;
  std::optional<Error> failure_;
};

// The tree that listings describe, merged as a walk over one connection meets them: depth
// first, the folder named last first, so that an entry named by two listings keeps the same
// form whatever order the listings arrived in. `listing_of` gives a folder's listing, or
// null when it holds nothing; each folder's entries are taken out once.
RemoteTree assemble(const std::function<Listed*(std::string_view)>& listing_of) {
  RemoteTree tree;
  std::vector<std::string_view> stack{std::string_view()};
  std::unordered_set<std::string_view> visited;
  while (!stack.empty()) {
    const std::string_view folder = stack.back();
    stack.pop_back();
    if (!visited.insert(folder).second) continue;
    Listed* listing = listing_of(folder);
    if (listing == nullptr) continue;
    for (auto& [path, entry] : listing->entries) {
      if (entry.is_dir && !visited.contains(path)) stack.push_back(path);
      tree.insert_or_assign(path, std::move(entry));
    }
    // Taken out whole: the listing's own memory goes as the tree grows.
    listing->entries = {};
  }
  return tree;
}

}  // namespace

Trees with_local_scan(RemoteTree server, const std::filesystem::path& local_dir,
                      const std::vector<std::string>& excludes) {
  LocalScan scan = scan_local_tree(local_dir);
  Trees trees{std::move(server), std::move(scan.tree), std::move(scan.unreadable)};
  if (!excludes.empty()) {
    drop_excluded(trees.server, excludes);
    drop_excluded(trees.local, excludes);
  }
  return trees;
}

Result<RemoteTree> list_remote_tree(ClientPool& pool) {
  Result<Listings> listings = Fetch([](std::string_view) { return true; }).run(pool, {""});
  if (!listings) return std::unexpected(listings.error());
  return assemble([&](std::string_view folder) { return find_listing(*listings, folder); });
}

Result<RemoteTree> list_remote_tree(WebDavClient& client) {
  ClientPool pool(client);
  return list_remote_tree(pool);
}

Result<Trees> list_both(ClientPool& pool, const std::filesystem::path& local_dir,
                        const std::vector<std::string>& excludes) {
  Result<RemoteTree> server = list_remote_tree(pool);
  if (!server) return std::unexpected(server.error());
  return with_local_scan(std::move(*server), local_dir, excludes);
}

Result<Trees> list_both(WebDavClient& client, const std::filesystem::path& local_dir,
                        const std::vector<std::string>& excludes) {
  ClientPool pool(client);
  return list_both(pool, local_dir, excludes);
}

Result<Trees> list_both_again(ClientPool& pool, RemoteTree before,
                              const std::set<std::string>& changed,
                              const std::filesystem::path& local_dir,
                              const std::vector<std::string>& excludes) {
  // A folder `before` holds was listed then; an excluded one would be dropped again.
  const auto is_new = [&](std::string_view folder) {
    const auto at = before.find(folder);
    return (at == before.end() || !at->second.is_dir) && !is_excluded(folder, excludes);
  };
  Result<Listings> fresh =
      Fetch(is_new).run(pool, std::vector<std::string>(changed.begin(), changed.end()));
  if (!fresh) return std::unexpected(fresh.error());
  Listings kept{PathStore::shared(), {}};
  for (auto& [path, entry] : before) {
    kept.by_folder[parent_of(path)].entries.emplace_back(path, std::move(entry));
  }
  before.clear();
  RemoteTree server = assemble([&](std::string_view folder) {
    Listed* listing = find_listing(*fresh, folder);
    return listing != nullptr ? listing : find_listing(kept, folder);
  });
  for (const auto& [folder, listing] : fresh->by_folder) {
    if (!listing.found) server.erase(folder);
  }
  return with_local_scan(std::move(server), local_dir, excludes);
}

Result<std::optional<std::string>> unseen_below(WebDavClient& client, const std::string& folder,
                                                const Journal& journal,
                                                const std::vector<std::string>& excludes) {
  const std::string prefix = folder + "/";
  const auto below = [&](std::string_view path) {
    return path.starts_with(prefix) && !is_excluded(path, excludes);
  };
  ClientPool pool(client);
  Result<Listings> listed = Fetch(below).run(pool, {folder});
  if (!listed) return std::unexpected(listed.error());
  std::optional<std::string> first;
  for (const auto& [at, listing] : listed->by_folder) {
    for (const auto& [path, entry] : listing.entries) {
      if (!below(path)) continue;
      const auto known = journal.find(path);
      const bool same =
          known != journal.end() && (entry.is_dir ? known->second.type == NodeType::Dir
                                                  : known->second.type == NodeType::File &&
                                                        same_etag(entry.etag, known->second.etag));
      // The smallest such path, so the message does not depend on the order of the listings.
      if (!same && (!first || path < *first)) first = std::string(path);
    }
    // A name no pass carries was never seen here: deleting the folder would take it along.
    for (const std::string& path : listing.unsyncable) {
      if (below(path) && (!first || path < *first)) first = path;
    }
  }
  return first;
}

}  // namespace velto
