#pragma once

#include <filesystem>
#include <string>
#include <string_view>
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

// A path whose two files could not be compared, and why.
struct FailedComparison {
  std::string path;
  Error error;
};

// What the comparisons of a plan came to.
struct Compared {
  // The files found equal: agreed, with the listing's tag and the scanned size and time.
  Journal identical;
  // The comparisons that failed, in path order.
  std::vector<FailedComparison> failed;
};

// Takes out of `plan` every conflict between two files of the same length (as its facts give
// them) that turn out to hold the same bytes, and every such conflict whose comparison fails:
// a comparison that cannot tell is no conflict, and nothing is done on that path until one
// can. The operations at the indexes `cut_off` names (a local file whose upload a cut-off pass
// started, still as it was sent, against a shorter server file) become uploads when the
// server's file is the first part of the local one, what a server that keeps part of a body
// holds; they stay as planned when it is not, and are taken out when that cannot be read.
// The comparisons run on the pool's connections, several at once; the result is the same for
// any number of them.
Compared drop_identical(std::vector<Op>& plan, ClientPool& pool,
                        const std::filesystem::path& local_dir,
                        const std::vector<std::size_t>& cut_off = {});

// The kind a failed comparison is reported under, as an operation's label would be.
inline constexpr std::string_view COMPARE_LABEL = "compare";

// The text of a failed comparison, after the message of what failed.
std::string comparison_failure_text(const Error& error);

}  // namespace velto
