#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/error.h"
#include "sync/core/records.h"
#include "sync/engine/operation.h"

namespace velto {

class ClientPool;
class WebDavClient;

// Whether the server's file `rel` holds exactly the bytes of the local file `local`, which the
// scan saw as `seen`. Both are read as streams, never whole, and nothing is written; the
// transfer stops at the first difference. Fails when either side cannot be read or the local
// file is not, or no longer, what the scan saw (a link, another size or time): a comparison
// that cannot be trusted is never taken for equality.
[[nodiscard]] Result<bool> same_content(WebDavClient& client, const std::string& rel,
                                        const std::filesystem::path& local, const LocalEntry& seen);

// Takes out of `plan` every conflict between two files of the same length (as its facts give
// them) that turn out to hold the same bytes, and returns what the journal should say of them:
// agreed, with the listing's tag and the scanned size and time. A comparison that fails keeps
// the conflict. The comparisons run on the pool's connections, several at once; the result is
// the same for any number of them.
Journal drop_identical(std::vector<Op>& plan, ClientPool& pool,
                       const std::filesystem::path& local_dir);

}  // namespace velto
