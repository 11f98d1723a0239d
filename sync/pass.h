#pragma once

#include "sync/apply.h"
#include "sync/config.h"
#include "sync/records.h"

namespace velto {

// One full two-way pass for a resolved configuration: lists both trees, plans against the
// journal, applies the plan, and saves the journal, the pairing, the new conflicts and the
// activity. Fails as a whole only when the pass cannot start or finish (the server, the
// credentials, the local folder or the state folder); a failed operation is counted in the
// summary and the pass goes on. Nothing is written locally before the server has answered,
// so a server that cannot be reached or trusted leaves the local folder as it was.
[[nodiscard]] Result<SyncSummary> sync_once(const SyncConfig& config, const Reporter& reporter);

}  // namespace velto
