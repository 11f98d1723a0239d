#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/error.h"
#include "sync/core/records.h"

namespace velto {

class ClientPool;
class WebDavClient;

// Whether a listed entry belongs in the server tree: not the top (the base folder itself),
// and not a path through a name the local scan never reports.
bool is_tree_entry(const ListedEntry& entry);

// The folder `rel` is directly in; "" for an entry at the top.
std::string_view parent_of(std::string_view rel);

// Whether a tree is to be listed with one request for the whole of it: never with
// TreeListing::Folders, always with TreeListing::Infinity, and with TreeListing::Auto until
// the server has refused one in this process.
bool may_list_whole(WebDavClient& client);

// The entries below a folder, at every depth, and whether the folder is there.
struct Subtree {
  RemoteTree entries;
  bool found = true;
  // Paths left out because no pass may carry their names.
  std::vector<std::string> unsyncable;
};

// The tree below `folder` from one whole-tree listing, where the client's setting and what
// this process has learnt allow one. The answer must be whole: no path named twice in two
// forms, every entry's folder named as a folder, nothing left out by a server that lists only
// so deep (cut_short in whole_listing.cpp). Nothing when the folder is to be walked instead: whole
// listings are not allowed, or the server refused this one, which then holds for the rest of the
// process (with TreeListing::Infinity the refusal is the failure instead).
[[nodiscard]] Result<std::optional<Subtree>> list_whole(ClientPool& pool,
                                                        const std::string& folder);

}  // namespace velto
