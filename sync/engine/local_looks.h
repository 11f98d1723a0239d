#pragma once

#include <string>
#include <vector>

#include "sync/core/error.h"
#include "sync/core/records.h"
#include "sync/engine/operation.h"
#include "sync/state/pending.h"

namespace velto {

class WebDavClient;

// What a local pass asks the server about the paths it works on, and nothing more: it never
// lists a folder it does not write into, nor the tree.

// Looks at the server paths that `plan`'s writes cannot be conditioned on as `server` (the
// server as the journal agreed on it) has them: with `conditions_kept`, the files whose agreed
// tag is weak or missing; without, every path written to, a new one too. A file is looked at
// with one PROPFIND of depth 0; a folder to be made with one of depth 1, which also answers
// for the paths inside it. What the server holds there now replaces what `server` held
// (nothing where the server holds nothing; excluded paths are left out). Paths at or below
// where a move of the plan goes are not looked at: they are not there before the move. True
// when anything was looked at, so the plan is to be made again. Fails with the first look that
// gets no answer.
[[nodiscard]] Result<bool> look_before_writing(WebDavClient& client, const std::vector<Op>& plan,
                                               bool conditions_kept, RemoteTree& server,
                                               const std::vector<std::string>& excludes);

// The tags of the files that `agreements` took without one (the server answered the upload
// with none): a folder that got at least a quarter of the entries `local` holds in it, and
// more than one, is listed (depth 1); every other file is looked at (depth 0). Each entry
// found goes into `server`. Fails with the first request that gets no answer.
[[nodiscard]] Result<void> look_after_writing(WebDavClient& client, const Agreements& agreements,
                                              const LocalTree& local, RemoteTree& server);

}  // namespace velto
