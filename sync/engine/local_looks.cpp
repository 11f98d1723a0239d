#include "sync/engine/local_looks.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "sync/engine/whole_listing.h"
#include "sync/local/filter.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace {

RemoteEntry remote_of(const ListedEntry& listed) {
  RemoteEntry entry;
  entry.etag = listed.etag;
  entry.size = listed.size;
  entry.is_dir = listed.is_dir;
  return entry;
}

bool at_or_below(std::string_view path, std::string_view folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// What a local pass has learnt of the server's folders while it looks.
class Looker {
 public:
  Looker(WebDavClient& client, RemoteTree& server, const std::vector<std::string>& excludes)
      : client_(client), server_(server), excludes_(excludes) {}

  bool looked() const { return looked_; }

  // Whether the server's answer for `path` is in already: its folder was listed, or a folder
  // above it found missing, in this pass.
  bool answered(std::string_view path) const {
    std::string_view at = path;
    do {
      at = parent_of(at);
      if (missing_.contains(at)) return true;
    } while (!at.empty());
    return listed_.contains(parent_of(path));
  }

  // One PROPFIND of depth 0: what the server holds at `path` replaces what `server` held.
  Result<void> file(std::string_view path) {
    Result<std::optional<ListedEntry>> now = client_.look(path);
    if (!now) return std::unexpected(now.error());
    looked_ = true;
    put(path, *now ? std::optional(remote_of(**now)) : std::nullopt);
    return {};
  }

  // One PROPFIND of depth 1 for a folder about to be made: whether it is there, and what it
  // holds directly.
  Result<void> folder(std::string_view path) {
    Result<FolderListing> listing = client_.list_folder(path);
    if (!listing) return std::unexpected(listing.error());
    looked_ = true;
    if (!listing->found) {
      missing_.emplace(path);
      put(path, std::nullopt);
      return {};
    }
    // A file answers a listing with itself alone, which reads as an empty folder.
    if (listing->entries.empty()) return file(path);
    listed_.emplace(path);
    put(path, RemoteEntry{Tag(), 0, true});
    const std::string prefix = std::string(path) + "/";
    for (auto at = server_.lower_bound(prefix);
         at != server_.end() && at->first.starts_with(prefix);) {
      const bool inside = at->first.find('/', prefix.size()) == std::string_view::npos;
      at = inside ? server_.erase(at) : std::next(at);
    }
    for (const ListedEntry& entry : listing->entries) {
      if (!is_tree_entry(entry) || parent_of(entry.path) != path) continue;
      if (!excludes_.empty() && is_excluded(entry.path, excludes_)) continue;
      server_.insert_or_assign(entry.path, remote_of(entry));
    }
    return {};
  }

 private:
  void put(std::string_view path, std::optional<RemoteEntry> entry) {
    if (entry) {
      server_.insert_or_assign(path, std::move(*entry));
    } else {
      server_.erase(path);
    }
  }

  WebDavClient& client_;
  RemoteTree& server_;
  const std::vector<std::string>& excludes_;
  std::set<std::string, std::less<>> listed_;   // folders listed, depth 1
  std::set<std::string, std::less<>> missing_;  // folders the server does not hold
  bool looked_ = false;
};

}  // namespace

Result<bool> look_before_writing(WebDavClient& client, const std::vector<Op>& plan,
                                 bool conditions_kept, RemoteTree& server,
                                 const std::vector<std::string>& excludes) {
  std::vector<std::string_view> arrivals;
  for (const Op& op : plan) {
    if (!op.from.empty()) arrivals.push_back(op.path);
  }
  const auto after_a_move = [&](std::string_view path) {
    for (std::string_view to : arrivals) {
      if (at_or_below(path, to)) return true;
    }
    return false;
  };
  // What the plan was made from is copied first: a look changes `server`, which the plan's
  // facts point into.
  std::vector<std::pair<std::string, bool>> wanted;  // path, and whether a folder is to be made
  for (const Op& op : plan) {
    if (traits(op.kind).writes == Side::Local) continue;
    const std::string_view path = op.from.empty() ? op.path : op.from;
    if (after_a_move(path)) continue;
    if (op.kind == OpKind::MkdirRemote) {
      if (!conditions_kept) wanted.emplace_back(path, true);
      continue;
    }
    const auto agreed = server.find(path);
    if (agreed == server.end()) {
      // A new file is written on there being none, which a server keeping to conditions holds.
      if (!conditions_kept) wanted.emplace_back(path, false);
    } else if (!agreed->second.is_dir) {
      if (!conditions_kept || !is_strong_tag(agreed->second.etag)) wanted.emplace_back(path, false);
    }
    // A folder to be deleted is listed afresh by the deletion itself.
  }
  Looker looker(client, server, excludes);
  for (const auto& [path, make_folder] : wanted) {
    if (looker.answered(path)) continue;
    Result<void> looked = make_folder ? looker.folder(path) : looker.file(path);
    if (!looked) return std::unexpected(looked.error());
  }
  return looker.looked();
}

Result<void> look_after_writing(WebDavClient& client, const Agreements& agreements,
                                const LocalTree& local, RemoteTree& server) {
  std::map<std::string, std::vector<std::string>, std::less<>> by_folder;
  for (const auto& [path, agreement] : agreements) {
    if (agreement.sent_size && agreement.entry) {
      by_folder[std::string(parent_of(path))].emplace_back(path);
    }
  }
  for (const auto& [folder, files] : by_folder) {
    std::size_t held = 0;
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    for (auto at = local.lower_bound(prefix); at != local.end() && at->first.starts_with(prefix);
         ++at) {
      held += at->first.find('/', prefix.size()) == std::string_view::npos;
    }
    if (files.size() > 1 && files.size() * 4 >= held) {
      Result<FolderListing> listing = client.list_folder(folder);
      if (!listing) return std::unexpected(listing.error());
      for (const ListedEntry& entry : listing->entries) {
        if (is_tree_entry(entry)) server.insert_or_assign(entry.path, remote_of(entry));
      }
      continue;
    }
    for (const std::string& file : files) {
      Result<std::optional<ListedEntry>> now = client.look(file);
      if (!now) return std::unexpected(now.error());
      if (*now) server.insert_or_assign(file, remote_of(**now));
    }
  }
  return {};
}

}  // namespace velto
