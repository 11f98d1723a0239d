#pragma once

#include <vector>

#include "sync/core/records.h"
#include "sync/local/scan.h"

namespace velto {

// The journal that the two fresh listings describe: every path both sides hold as the same
// kind, a file with the server's tag and the local size and time.
Journal rebuild_journal(const RemoteTree& server, const LocalTree& local);

// The journal to save after work on both trees: the rebuilt journal of the two fresh
// listings, trusted only where `expected` agrees on the path and type, and then holding the
// expected entry (with the listed form of an equal tag). So a change made on either side
// while the work ran is never taken for synchronised. Expected entries of paths still on
// exactly one side are kept, so that the next pass carries such a deletion over. Each entry
// whose path the local tree holds as the same kind takes that path's LocalId.
Journal settle_journal(Journal expected, const RemoteTree& server, const LocalTree& local);

// `settled` with every path below a folder the scan could not list put back as `before`
// had it: what could not be seen is neither agreed on anew nor forgotten.
Journal keep_unseen(Journal settled, const Journal& before,
                    const std::vector<UnreadableFolder>& folders);

}  // namespace velto
