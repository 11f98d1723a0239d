#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/error.h"
#include "sync/core/records.h"
#include "sync/state/pending.h"

namespace velto {

class WebDavClient;

// The files a pass or a resolution sends to the server and the deletions a plan makes there:
// the requests that replace or remove what the server holds. Local writes have their own
// module, sync/local/local_files.h.

// Sends the local file at `source` as `rel`. The agreement holds the file as it was when
// opened (a link by its own size and time, as the scan sees it), so an edit made while it
// was sent still counts as a change.
[[nodiscard]] Result<Agreement> send_file(WebDavClient& client, std::string_view rel,
                                          const std::filesystem::path& source);

// Deletes the server's `rel`, a folder when `folder`. A folder is listed afresh first and
// stays, with an error that names what it holds, when anything below it is new or changed
// since `journal` (excluded paths do not count): the plan was made from an earlier listing,
// and what was added since must survive.
[[nodiscard]] Result<void> delete_on_server(WebDavClient& client, std::string_view rel, bool folder,
                                            const Journal& journal,
                                            const std::vector<std::string>& excludes);

// Moves the server's `from` to `to` (a folder, with all it holds, when `folder`) in one
// request that never replaces anything: a path taken at `to` (412), or a folder missing above
// it (409), fails it with the server's answer.
[[nodiscard]] Result<void> move_on_server(WebDavClient& client, std::string_view from,
                                          std::string_view to, bool folder);

// The content type for the last "." of the path (ASCII case folded), else
// "application/octet-stream".
std::string_view guess_type(std::string_view rel);

}  // namespace velto
