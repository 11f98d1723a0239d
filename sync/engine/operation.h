#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/records.h"
#include "sync/state/activity.h"
#include "sync/state/conflicts.h"

namespace velto {

// The operations a plan is made of, and the one table that says what each kind is.
//
// A new kind of operation is a constant here, its row in the table (operation.cpp), the rule
// that plans it (reconcile, plan.cpp) and its handler (Handlers::carry_out, handlers.cpp); what
// prints, counts, orders, guards and lists it again reads the row.

// The operations, numbered as stored: the seven of every plan, then the moves, which have
// two paths (`Op::from`, `Op::path`): MoveLocal renames in the local folder what was moved on
// the server, MoveRemote moves on the server what was moved here.
enum class OpKind : std::uint8_t {
  MkdirLocal,
  MkdirRemote,
  Download,
  Upload,
  DeleteLocal,
  DeleteRemote,
  Conflict,
  MoveLocal,
  MoveRemote,
};

// What one pass did.
struct SyncSummary {
  std::vector<std::string> conflict_copies;
  // The events, oldest first; of a pass with more than ACTIVITY_CAP of them, only the newest
  // ACTIVITY_CAP, as the log keeps no more.
  std::vector<ActivityEntry> activity;
  std::vector<Conflict> conflict_records;
  std::uint32_t uploads = 0;
  std::uint32_t downloads = 0;
  std::uint32_t local_deletes = 0;
  std::uint32_t remote_deletes = 0;
  std::uint32_t local_dirs = 0;
  std::uint32_t remote_dirs = 0;
  std::uint32_t conflicts = 0;
  std::uint32_t errors = 0;
  // Why the pass stopped before its plan was through, the operations not yet begun left for
  // the next pass; nothing when it carried out its whole plan.
  std::optional<std::string> stopped;
  std::uint32_t local_moves = 0;
  std::uint32_t remote_moves = 0;
  // Requests sent again after transient faults (retry.h).
  std::uint32_t retries = 0;
  // The pass stopped because the server stopped answering (`stopped` says so): nothing was
  // listed again, and what the work agreed on was saved as it stood.
  bool unreachable = false;
};

// Which side of the pair an operation writes to.
enum class Side : std::uint8_t { Local, Server, Both };

// Which way an operation moves a file's bytes: none, up (the local file), down (the server's),
// or both.
enum class Flow : std::uint8_t { None, Up, Down, Both };

// One row of the table: everything about a kind that is not how it is carried out.
struct KindTraits {
  std::string_view label;             // the name it is shown and logged under
  std::uint32_t SyncSummary::*count;  // the counter of the summary it adds to
  std::uint8_t rank;                  // at one depth: folders (0), transfers (1), conflicts (2)
  Side writes;                        // the side it changes
  bool deletes;                       // runs after all else, deepest first; guarded
  Flow bytes;                         // what the progress meter counts for it
  bool relists_path;                  // its own path is listed again after the work
};

const KindTraits& traits(OpKind kind);
std::string_view label(OpKind kind);

// The counter of `summary` that an operation of `kind` adds to.
std::uint32_t& counter_for(SyncSummary& summary, OpKind kind);

// The operations of every kind that `summary` counts as carried out.
std::uint32_t operations_done(const SyncSummary& summary);

// What an operation was planned from: the entries of its path in the server listing, the local
// scan and the journal, each null where the path was absent. They point into the trees and the
// journal of the pass, which outlive its plan.
struct Facts {
  const RemoteEntry* server = nullptr;
  const LocalEntry* local = nullptr;
  const JournalEntry* journal = nullptr;
  friend bool operator==(const Facts&, const Facts&) = default;
};

// One planned operation. `path` is where it works; a kind that also leaves a path (a move)
// names that one in `from`, and its facts may then come from either path. `path` points at a
// key of the trees or the journal the plan was made from, `from` at the moves found with
// them (find_moves), so an operation costs no copy of its path.
struct Op {
  std::string_view path;
  OpKind kind = OpKind::Upload;
  Facts seen{};
  std::string_view from{};
  friend bool operator==(const Op&, const Op&) = default;
};

// How an operation is shown and logged: its path, or for a move "old → new".
std::string shown_path(const Op& op);

// The order a plan is carried out in: by depth, parents first, and at one depth by rank; then
// the deletions, deepest first.
std::vector<Op> in_apply_order(std::vector<Op> plan);

}  // namespace velto
