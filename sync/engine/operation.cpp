#include "sync/engine/operation.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "sync/local/local_files.h"

namespace velto {

namespace {

// In the order of OpKind. A folder made on the server, and the server's side of a conflict,
// may stand at the operation's own path afterwards: that path is listed again with what lies
// below it. What a move put on the server is what the first listing showed, moved with it:
// only the folders that held the two paths are listed again. A move goes where a folder would
// be made, ahead of what is carried into it after.
constexpr KindTraits TABLE[] = {
    {"mkdirLocal", &SyncSummary::local_dirs, 0, Side::Local, false, Flow::None, false},
    {"mkdirRemote", &SyncSummary::remote_dirs, 0, Side::Server, false, Flow::None, true},
    {"download", &SyncSummary::downloads, 1, Side::Local, false, Flow::Down, false},
    {"upload", &SyncSummary::uploads, 1, Side::Server, false, Flow::Up, false},
    {"deleteLocal", &SyncSummary::local_deletes, 2, Side::Local, true, Flow::None, false},
    {"deleteRemote", &SyncSummary::remote_deletes, 2, Side::Server, true, Flow::None, false},
    {"conflict", &SyncSummary::conflicts, 2, Side::Both, false, Flow::Both, true},
    {"moveLocal", &SyncSummary::local_moves, 0, Side::Local, false, Flow::None, false},
    {"moveRemote", &SyncSummary::remote_moves, 0, Side::Server, false, Flow::None, false},
};
static_assert(std::size(TABLE) == static_cast<std::size_t>(OpKind::MoveRemote) + 1,
              "one row for every kind");

}  // namespace

const KindTraits& traits(OpKind kind) { return TABLE[static_cast<std::size_t>(kind)]; }

std::string_view label(OpKind kind) { return traits(kind).label; }

std::uint32_t& counter_for(SyncSummary& summary, OpKind kind) {
  return summary.*traits(kind).count;
}

std::uint32_t operations_done(const SyncSummary& summary) {
  std::uint32_t done = 0;
  for (const KindTraits& kind : TABLE) done += summary.*kind.count;
  return done;
}

std::string shown_path(const Op& op) {
  if (op.from.empty()) return std::string(op.path);
  return std::string(op.from) + " → " + std::string(op.path);
}

std::vector<Op> in_apply_order(std::vector<Op> plan) {
  const auto deletes = [](const Op& op) { return traits(op.kind).deletes; };
  std::vector<Op>::iterator first_deletion =
      std::stable_partition(plan.begin(), plan.end(), [&](const Op& op) { return !deletes(op); });
  // Folders before what goes into them, and at each depth folders, then transfers, then
  // conflicts.
  std::stable_sort(plan.begin(), first_deletion, [](const Op& a, const Op& b) {
    const std::size_t da = depth(a.path), db = depth(b.path);
    if (da != db) return da < db;
    return traits(a.kind).rank < traits(b.kind).rank;
  });
  // Deepest first: a folder can only go once what is inside it has gone.
  std::stable_sort(first_deletion, plan.end(),
                   [](const Op& a, const Op& b) { return depth(a.path) > depth(b.path); });
  return plan;
}

}  // namespace velto
