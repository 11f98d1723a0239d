#pragma once

#include <filesystem>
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

}  // namespace velto
