#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync/core/error.h"
#include "sync/core/records.h"
#include "sync/local/scan.h"

namespace velto {

class ClientPool;
class WebDavClient;

// Every file and folder below the remote base. Paths through a name the local scan never
// reports are left out: they could never be journalled.
//
// Unless the client's setting says folders, the tree comes from one request for the whole
// of it, read as it arrives, and is kept only when the answer is whole (list_whole in
// whole_listing.h says what that takes). A server that refuses, or gives an answer that is not
// whole, is then listed folder by folder, for the rest of the process; with
// TreeListing::Infinity the refusal fails the listing instead.
//
// Folder by folder, each folder is listed at most once, however the server names folders in
// its answers; breadth first, as many at once as the pool uses for listings; the tree is the
// same for any number of connections (an entry named twice keeps the form a one-connection
// walk would have met last).
//
// Fails with the first failed listing, and with a message that names the URL and the
// expected layout when the top of the synced tree is not there (404).
[[nodiscard]] Result<RemoteTree> list_remote_tree(ClientPool& pool);
[[nodiscard]] Result<RemoteTree> list_remote_tree(WebDavClient& client);

// Both trees as a pass sees them, without the excluded paths, and without what stands where
// a local symbolic link is (drop_links).
struct Trees {
  RemoteTree server;
  LocalTree local;
  std::vector<UnreadableFolder> unreadable;  // local folders the scan could not list
  std::vector<std::string> links;            // local symbolic links, kept out on both sides
};
// Lists the server first, then scans the local folder; fails only when the server listing
// fails.
[[nodiscard]] Result<Trees> list_both(ClientPool& pool, const std::filesystem::path& local_dir,
                                      const std::vector<std::string>& excludes);
[[nodiscard]] Result<Trees> list_both(WebDavClient& client, const std::filesystem::path& local_dir,
                                      const std::vector<std::string>& excludes);

// The trees of a pass from a server tree listed already: scans the local folder and drops
// the excluded paths of both, and the server's entries at or below a local link.
Trees with_local_scan(RemoteTree server, const std::filesystem::path& local_dir,
                      const std::vector<std::string>& excludes);

// Both trees again after work that touched the server only in `changed` folders: `before`
// (the earlier server tree, without the excluded paths) with those folders listed anew. A
// folder found gone takes its whole subtree out; a folder new in a fresh listing is listed
// too, with all below it (in one request where whole listings are allowed); every other
// folder keeps what `before` holds. Where whole listings are allowed and listing the changed
// folders would take many requests for little of the tree, the whole tree is listed anew
// instead. The local folder is scanned whole. Fails with the first failed listing.
[[nodiscard]] Result<Trees> list_both_again(ClientPool& pool, RemoteTree before,
                                            const std::set<std::string>& changed,
                                            const std::filesystem::path& local_dir,
                                            const std::vector<std::string>& excludes);

// Lists the server folder `folder` afresh, with everything below it (in one request where
// whole listings are allowed), and returns the first path there (in byte order) that
// `journal` does not hold as it is listed now: new, of another kind, or a file with another
// tag, or an entry whose name no pass may carry. Excluded paths do not count. Nothing when
// the journal knows all of it, so deleting the
// folder takes nothing unseen.
[[nodiscard]] Result<std::optional<std::string>> unseen_below(
    WebDavClient& client, const std::string& folder, const Journal& journal,
    const std::vector<std::string>& excludes);

}  // namespace velto
