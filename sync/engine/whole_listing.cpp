#include "sync/engine/whole_listing.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "sync/core/text.h"
#include "sync/local/scan.h"
#include "sync/transport/pool.h"
#include "sync/transport/retry.h"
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

bool is_below(std::string_view path, std::string_view folder) {
  if (folder.empty()) return !path.empty();
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

// How many levels `path` lies below `folder`, which it is below.
std::size_t depth_below(std::string_view path, std::string_view folder) {
  const auto slashes = [](std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
  };
  return folder.empty() ? slashes(path) + 1 : slashes(path) - slashes(folder);
}

// What this process has learnt of each server's whole-tree listings, by the URL of the top of
// the synced tree: whether it refused one (it is then asked folder by folder until the
// process ends), and the most levels one of its answers held (an answer that deep needs no
// proof that the server lists everything, see cut_short).
class WholeListings {
 public:
  bool refused(const WebDavClient& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    return servers_[client.url("")].refused;
  }
  void refuse(const WebDavClient& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    servers_[client.url("")].refused = true;
  }
  std::size_t levels(const WebDavClient& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    return servers_[client.url("")].levels;
  }
  void saw_levels(const WebDavClient& client, std::size_t levels) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t& most = servers_[client.url("")].levels;
    most = std::max(most, levels);
  }

 private:
  struct Server {
    bool refused = false;
    std::size_t levels = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Server> servers_;
};

WholeListings& whole_listings() {
  static WholeListings known;
  return known;
}

// A server that lists only so many levels, whatever it is asked, answers for a tree that is
// deeper as if the folders at its last level were empty. So when the deepest entries of an
// answer that `tree` (the entries below `folder`, `levels` deep) holds include folders, and no
// answer of that server was deeper, those folders are listed one by one until one holds
// something, which is returned. Nothing when the answer is whole.
Result<std::optional<std::string>> cut_short(ClientPool& pool, const std::string& folder,
                                             const RemoteTree& tree, std::size_t levels) {
  WebDavClient& client = pool.first();
  std::vector<std::string> last;
  if (levels >= whole_listings().levels(client)) {
    if (tree.empty()) last.push_back(folder);
    for (const auto& [path, entry] : tree) {
      if (entry.is_dir && depth_below(path, folder) == levels) last.emplace_back(path);
    }
  }
  std::mutex mutex;
  std::optional<Error> failure;
  std::optional<std::string> fuller;
  TaskQueue queue;
  for (std::string& at : last) {
    queue.push([&, at = std::move(at)](WebDavClient& connection, TaskQueue& tasks) {
      Result<FolderListing> got = connection.list_folder(at);
      std::lock_guard<std::mutex> lock(mutex);
      if (!got) {
        if (!failure) failure = got.error();
        tasks.stop();
        return;
      }
      for (const ListedEntry& entry : got->entries) {
        if (!is_tree_entry(entry) || !is_below(entry.path, at)) continue;
        // One is enough; of those that answered, the smallest is named.
        if (!fuller || at < *fuller) fuller = at;
        tasks.stop();
        return;
      }
    });
  }
  if (!last.empty()) pool.run(queue, Work::Listings);
  if (failure) return std::unexpected(*failure);
  if (!fuller) whole_listings().saw_levels(client, levels);
  return fuller;
}

}  // namespace

// The top is the base folder itself, never an entry of the tree.
bool is_tree_entry(const ListedEntry& entry) {
  return !entry.path.empty() && !through_skipped_name(entry.path);
}

std::string_view parent_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

bool may_list_whole(WebDavClient& client) {
  switch (client.listing()) {
    case TreeListing::Folders:
      return false;
    case TreeListing::Infinity:
      return true;
    case TreeListing::Auto:
      return !whole_listings().refused(client);
  }
  return false;
}

Result<std::optional<Subtree>> list_whole(ClientPool& pool, const std::string& folder) {
  WebDavClient& client = pool.first();
  if (!may_list_whole(client)) return std::nullopt;
  Subtree below;
  std::optional<std::string> twice;
  std::size_t levels = 0;
  const auto take = [&](ListedEntry&& entry) {
    if (!is_tree_entry(entry) || !is_below(entry.path, folder)) return;
    levels = std::max(levels, depth_below(entry.path, folder));
    const RemoteEntry listed{entry.etag, entry.size, entry.is_dir, entry.mtime_s};
    const auto [at, added] = below.entries.try_emplace(entry.path, listed);
    if (added) return;
    const RemoteEntry& first = at->second;
    const bool same =
        first.is_dir == listed.is_dir && first.size == listed.size && first.etag == listed.etag;
    if (!same && (!twice || at->first < *twice)) twice = std::string(at->first);
  };
  // A transient fault is asked again, and is never a refusal; an answer cut short is asked
  // again as such a fault, and is taken for a refusal only when every try was cut short (a
  // proxy that cuts every long answer).
  std::optional<TreeAnswer> cut;
  Result<TreeAnswer> answer =
      with_retries(client.retries(), "PROPFIND", [&](int) -> Result<TreeAnswer> {
        below = Subtree{};
        twice.reset();
        levels = 0;
        cut.reset();
        Result<TreeAnswer> got = client.list_tree(folder, take);
        if (!got || got->kind != TreeAnswer::Refused || !got->cut) return got;
        cut = std::move(*got);
        return fail_with_fault(cut->why, NetFault::Broken);
      });
  if (!answer && cut) answer = std::move(*cut);
  if (!answer) return std::unexpected(answer.error());
  if (answer->kind == TreeAnswer::Missing) return Subtree{{}, false, {}};
  below.unsyncable = std::move(answer->unsyncable);

  const std::string shown = "PROPFIND " + quoted(folder) + " (Depth: infinity): ";
  std::optional<std::string> why;
  if (answer->kind == TreeAnswer::Refused) why = answer->why;
  if (!why && twice) why = shown + "the answer names " + quoted(*twice) + " twice, differently";
  if (!why) {
    std::optional<std::string> orphan;
    for (const auto& [path, entry] : below.entries) {
      const std::string_view parent = parent_of(path);
      if (parent == folder) continue;
      const auto up = below.entries.find(parent);
      if ((up == below.entries.end() || !up->second.is_dir) && (!orphan || path < *orphan)) {
        orphan = std::string(path);
      }
    }
    if (orphan) why = shown + "the answer names " + quoted(*orphan) + " without its folder";
  }
  if (!why) {
    Result<std::optional<std::string>> fuller = cut_short(pool, folder, below.entries, levels);
    if (!fuller) return std::unexpected(fuller.error());
    if (*fuller) why = shown + "the answer leaves out what " + quoted(**fuller) + " holds";
  }
  if (!why) return below;
  if (client.listing() == TreeListing::Infinity) return fail(*why);
  whole_listings().refuse(client);
  return std::nullopt;
}

}  // namespace velto
