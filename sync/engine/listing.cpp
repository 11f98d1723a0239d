#include "sync/engine/listing.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sync/engine/plan.h"
#include "sync/engine/whole_listing.h"
#include "sync/local/filter.h"
#include "sync/local/local_files.h"
#include "sync/transport/pool.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace {

// The failure of a pass whose synced folder is not on the server at all: a server URL or a
// remote base that points elsewhere, which would otherwise read as an empty server.
Error missing_top(const WebDavClient& client) {
  const bool based = !client.base_segments().empty();
  return Error{"the server has no folder at " + client.url("") +
               " (404); it must hold the account's files at <server>/dav/files/<email>/" +
               (based ? "<remote base>/" : "") + ", so check the server URL" +
               (based ? " and the remote base" : "")};
}

// A folder's listing as the tree keeps it: paths in the shared store, entries as small
// records, so that the listings of many folders waiting to go into the tree cost little more
// than their part of it.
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
// a listing names that `wanted` accepts; each at most once. With `whole_below`, a folder a
// listing names, and the given ones to be listed so, are listed with everything below them
// in one request where the server allows it. The first failure stops it.
// With `into`, the entries go straight into that tree as the listings come; the listings
// returned then hold only whether each folder was there and what it left out. A walk over a
// large tree so never holds its listings beside the tree. An entry a listing names outside
// its own folder (a server may name ancestors, or everything below) is taken only while no
// listing of its own folder names it, and of two such, the same one whatever order they came
// in: so the tree never depends on which answer arrived first.
class Fetch {
 public:
  Fetch(std::function<bool(std::string_view)> wanted, bool whole_below, RemoteTree* into = nullptr)
      : wanted_(std::move(wanted)), whole_below_(whole_below), into_(into) {
    listed_.store = PathStore::shared();
  }

  Result<Listings> run(ClientPool& pool, const std::vector<std::string>& folders,
                       const std::vector<std::string>& whole_folders = {}) {
    TaskQueue queue;
    for (const std::string& folder : folders) add(listed_.store->intern(folder), false, queue);
    for (const std::string& folder : whole_folders) {
      add(listed_.store->intern(folder), true, queue);
    }
    pool.run(queue, Work::Listings);
    if (failure_) return std::unexpected(*failure_);
    return std::move(listed_);
  }

 private:
  // With mutex_ held, or before the run.
  void add(std::string_view folder, bool whole, TaskQueue& queue) {
    if (!queued_.insert(folder).second) return;
    queue.push([this, folder, whole](WebDavClient& client, TaskQueue& more) {
      if (whole && visit_whole(folder, client, more)) return;
      visit(folder, client, more);
    });
  }

  void failed(const Error& error, TaskQueue& queue) {
    if (!failure_) failure_ = error;
    queue.stop();
  }

  void visit(std::string_view folder, WebDavClient& client, TaskQueue& queue) {
    Result<FolderListing> got = client.list_folder(folder);
    if (!got) {
      std::lock_guard<std::mutex> lock(mutex_);
      return failed(got.error(), queue);
    }
    // Taken into the store as it comes: the parsed answer's strings go at once.
    Listed listed{{}, got->found, std::move(got->unsyncable)};
    listed.entries.reserve(got->entries.size());
    for (const ListedEntry& entry : got->entries) {
      if (!is_tree_entry(entry)) continue;
      listed.entries.emplace_back(listed_.store->keep(entry.path),
                                  RemoteEntry{entry.etag, entry.size, entry.is_dir, entry.mtime_s});
    }
    got->entries = {};
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, entry] : listed.entries) {
      if (entry.is_dir && wanted_(path)) add(path, whole_below_, queue);
    }
    if (into_ != nullptr) {
      for (auto& [path, entry] : listed.entries) take(path, std::move(entry), folder);
      listed.entries = {};
    }
    listed_.by_folder.insert_or_assign(folder, std::move(listed));
  }

  // With mutex_ held: an entry of the listing of `folder` into the tree, as the class says.
  void take(std::string_view path, RemoteEntry&& entry, std::string_view folder) {
    if (parent_of(path) == folder) {
      into_->insert_or_assign(path, std::move(entry));
      foreign_.erase(path);
      return;
    }
    const auto [at, added] = into_->try_emplace(path, entry);
    if (added) {
      foreign_.insert(at->first);
      return;
    }
    if (!foreign_.contains(path)) return;
    const auto rank = [](const RemoteEntry& e) {
      return std::tuple(e.is_dir, e.etag.view(), static_cast<std::int64_t>(e.size));
    };
    if (rank(entry) < rank(at->second)) at->second = std::move(entry);
  }

  // Lists `folder` whole and files what is below it under each folder as its own listing
  // would; false when it is to be walked instead.
  bool visit_whole(std::string_view folder, WebDavClient& client, TaskQueue& queue) {
    ClientPool one(client);
    Result<std::optional<Subtree>> got = list_whole(one, std::string(folder));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!got) {
      failed(got.error(), queue);
      return true;
    }
    if (!*got) return false;
    Subtree& below = **got;
    // Names no pass carries are kept with the top of the whole listing, as a walk would
    // keep them with their own folders: whoever asks below that top sees them either way.
    listed_.by_folder.insert_or_assign(folder,
                                       Listed{{}, below.found, std::move(below.unsyncable)});
    // The subtree's paths are in the listings' store already: both are the shared one.
    for (auto& [path, entry] : below.entries) {
      if (entry.is_dir) {
        queued_.insert(path);
        listed_.by_folder.try_emplace(path);
      }
      if (into_ != nullptr) {
        // One answer for the whole subtree: every entry in it is its own folder's.
        into_->insert_or_assign(path, std::move(entry));
        foreign_.erase(path);
      } else {
        listed_.by_folder[parent_of(path)].entries.emplace_back(path, std::move(entry));
      }
    }
    below.entries.clear();
    return true;
  }

  const std::function<bool(std::string_view)> wanted_;
  const bool whole_below_;
  RemoteTree* const into_;
  // Paths of `into_` that only listings of other folders named so far.
  std::unordered_set<std::string_view> foreign_;
  std::mutex mutex_;
  // A server that names a folder's ancestor as its child must not make the walk endless.
  std::unordered_set<std::string_view> queued_;
  Listings listed_;
  std::optional<Error> failure_;
};

// Puts fresh listings into the tree they were taken for, with the result a walk over the
// fresh listings and the tree's other folders would give: each listed folder's entries replace
// what the tree held directly below it, a folder not found goes, and then so does whatever no
// longer has its folder in the tree. As in Fetch, an entry a listing names outside its own
// folder never replaces what the tree holds. Changed in place: a tree of a million entries is not
// taken apart and built again for a few changed folders.
void relist(RemoteTree& tree, Listings& fresh) {
  std::vector<std::string_view> folders;
  folders.reserve(fresh.by_folder.size());
  for (const auto& [folder, listing] : fresh.by_folder) folders.push_back(folder);
  // In path order, so that an entry two listings name comes out the same however they arrived.
  std::sort(folders.begin(), folders.end());
  bool may_orphan = false;
  for (const std::string_view folder : folders) {
    Listed& listing = fresh.by_folder.at(folder);
    const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
    for (auto at = tree.lower_bound(prefix); at != tree.end() && at->first.starts_with(prefix);) {
      if (parent_of(at->first) != folder) {
        ++at;
        continue;
      }
      may_orphan = may_orphan || at->second.is_dir;
      at = tree.erase(at);
    }
    if (!listing.found) {
      if (!folder.empty()) tree.erase(folder);
      may_orphan = true;
      continue;
    }
    for (auto& [path, entry] : listing.entries) {
      if (parent_of(path) == folder) {
        tree.insert_or_assign(path, std::move(entry));
        continue;
      }
      // Not the folder's own: it may have no folder of its own in the tree.
      may_orphan = true;
      tree.try_emplace(path, std::move(entry));
    }
    listing.entries = {};
  }
  // A folder listed afresh that its own folder's listing no longer names as a folder.
  for (const std::string_view folder : folders) {
    if (folder.empty() || may_orphan) continue;
    const auto at = tree.find(folder);
    may_orphan = at == tree.end() || !at->second.is_dir;
  }
  if (!may_orphan) return;
  // A parent sorts before its children, so each entry's parent is decided before it is.
  std::unordered_set<std::string_view> gone;
  std::vector<bool> keep;
  keep.reserve(tree.size());
  for (const auto& [path, entry] : tree) {
    const std::string_view parent = parent_of(path);
    bool kept = parent.empty();
    if (!kept && !gone.contains(parent)) {
      const auto up = tree.find(parent);
      kept = up != tree.end() && up->second.is_dir;
    }
    if (!kept) gone.insert(path);
    keep.push_back(kept);
  }
  std::size_t at = 0;
  erase_if(tree, [&](const auto&) { return !keep[at++]; });
}

// A request costs the server and the link about as much as this many entries of a whole-tree
// answer: listing the changed folders one by one is worth it only where it leaves out more.
constexpr std::size_t ENTRIES_PER_REQUEST = 100;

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
  WebDavClient& client = pool.first();
  Result<std::optional<Subtree>> whole = list_whole(pool, "");
  if (!whole) return std::unexpected(whole.error());
  if (*whole) {
    if (!(*whole)->found) return std::unexpected(missing_top(client));
    return std::move((*whole)->entries);
  }
  RemoteTree tree;
  Result<Listings> listings =
      Fetch([](std::string_view) { return true; }, false, &tree).run(pool, {""});
  if (!listings) return std::unexpected(listings.error());
  if (const Listed* top = find_listing(*listings, ""); top != nullptr && !top->found) {
    return std::unexpected(missing_top(client));
  }
  return tree;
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
  const auto known = [&](std::string_view folder) {
    if (folder.empty()) return true;
    const auto at = before.find(folder);
    return at != before.end() && at->second.is_dir;
  };
  // A folder `before` holds was listed then; an excluded one would be dropped again.
  const auto is_new = [&](std::string_view folder) {
    return !known(folder) && !is_excluded(folder, excludes);
  };
  const bool whole = may_list_whole(pool.first());
  // Listed one level deep: the changed folders that were there, or with whole listings
  // refused, every changed folder. Listed whole: the topmost new folder above each new
  // changed one, unless the listing of its parent names it anyway.
  std::vector<std::string> one_level;
  std::set<std::string> whole_folders;
  for (const std::string& folder : changed) {
    if (!whole || known(folder)) one_level.push_back(folder);
  }
  if (whole) {
    const std::set<std::string, std::less<>> listed(one_level.begin(), one_level.end());
    std::set<std::string> tops;
    for (const std::string& folder : changed) {
      if (known(folder)) continue;
      std::string top = folder;
      while (!known(parent_of(top))) top = std::string(parent_of(top));
      if (!listed.contains(parent_of(top))) whole_folders.insert(top);
      tops.insert(std::move(top));
    }
    // What the folders listed one level deep leave as `before` has it.
    std::size_t left_out = before.size();
    for (const auto& [path, entry] : before) left_out -= listed.contains(parent_of(path));
    const std::size_t requests = one_level.size() + tops.size();
    if (requests > 1 && (requests - 1) * ENTRIES_PER_REQUEST > left_out) {
      Result<RemoteTree> server = list_remote_tree(pool);
      if (!server) return std::unexpected(server.error());
      return with_local_scan(std::move(*server), local_dir, excludes);
    }
  }
  Result<Listings> fresh =
      Fetch(is_new, whole)
          .run(pool, one_level,
               std::vector<std::string>(whole_folders.begin(), whole_folders.end()));
  if (!fresh) return std::unexpected(fresh.error());
  relist(before, *fresh);
  RemoteTree server = std::move(before);
  return with_local_scan(std::move(server), local_dir, excludes);
}

Result<std::optional<std::string>> unseen_below(WebDavClient& client, const std::string& folder,
                                                const Journal& journal,
                                                const std::vector<std::string>& excludes) {
  const std::string prefix = folder + "/";
  const auto below = [&](std::string_view path) {
    return path.starts_with(prefix) && !is_excluded(path, excludes);
  };
  std::optional<std::string> first;
  const auto look_at = [&](std::string_view path, std::string_view etag, bool is_dir) {
    if (!below(path)) return;
    const auto known = journal.find(path);
    const bool same = known != journal.end() && (is_dir ? known->second.type == NodeType::Dir
                                                        : known->second.type == NodeType::File &&
                                                              same_etag(etag, known->second.etag));
    // The smallest such path, so the message does not depend on the order of the listings.
    if (!same && (!first || path < *first)) first = std::string(path);
  };
  ClientPool pool(client);
  Result<std::optional<Subtree>> whole = list_whole(pool, folder);
  if (!whole) return std::unexpected(whole.error());
  if (*whole) {
    for (const auto& [path, entry] : (*whole)->entries) look_at(path, entry.etag, entry.is_dir);
    // A name no pass carries was never seen here: deleting the folder would take it along.
    for (const std::string& path : (*whole)->unsyncable) {
      if (below(path) && (!first || path < *first)) first = path;
    }
    return first;
  }
  Result<Listings> listed = Fetch(below, false).run(pool, {folder});
  if (!listed) return std::unexpected(listed.error());
  for (const auto& [at, listing] : listed->by_folder) {
    for (const auto& [path, entry] : listing.entries) look_at(path, entry.etag, entry.is_dir);
    // A name no pass carries was never seen here: deleting the folder would take it along.
    for (const std::string& path : listing.unsyncable) {
      if (below(path) && (!first || path < *first)) first = path;
    }
  }
  return first;
}

}  // namespace velto
