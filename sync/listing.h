#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sync/error.h"
#include "sync/records.h"
#include "sync/scan.h"

namespace velto {

class WebDavClient;

// Every file and folder below the remote base; each folder is listed at most once, however
// the server names folders in its answers. Paths through a name the local scan never
// reports are left out: they could never be journalled.
[[nodiscard]] Result<RemoteTree> list_remote_tree(WebDavClient& client);

// The same walk from the server folder `top` down: every file and folder strictly below it.
[[nodiscard]] Result<RemoteTree> list_subtree(WebDavClient& client, const std::string& top);

// Both trees as a pass sees them, without the excluded paths.
struct Trees {
  RemoteTree server;
  LocalTree local;
  std::vector<UnreadableFolder> unreadable;  // local folders the scan could not list
};
// Lists the server first, then scans the local folder; fails only when the server listing
// fails.
[[nodiscard]] Result<Trees> list_both(WebDavClient& client, const std::filesystem::path& local_dir,
                                      const std::vector<std::string>& excludes);
// The same from a server tree already listed: scans the local folder and drops the excluded
// paths of both.
Trees with_local_tree(RemoteTree server, const std::filesystem::path& local_dir,
                      const std::vector<std::string>& excludes);

// Lists the server folder `folder` afresh, with everything below it, and returns the first
// path there (in byte order) that `journal` does not hold as it is listed now: new, of
// another kind, or a file with another tag. Excluded paths do not count. Nothing when the
// journal knows all of it, so deleting the folder takes nothing unseen.
[[nodiscard]] Result<std::optional<std::string>> unseen_below(
    WebDavClient& client, const std::string& folder, const Journal& journal,
    const std::vector<std::string>& excludes);

}  // namespace velto
