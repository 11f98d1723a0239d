#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sync/core/records.h"
#include "sync/engine/operation.h"
#include "sync/local/scan.h"

namespace velto {

// A file or folder that moved since the last agreement, with everything below it.
struct Move {
  std::string from;
  std::string to;
  // What carries it to the other side: MoveRemote for a move made in the local folder,
  // MoveLocal for one made on the server; nothing when both sides made the same move.
  std::optional<OpKind> kind;
  friend bool operator==(const Move&, const Move&) = default;
};

// Finds what moved since `journal` was agreed, and rewrites the three views as if each move
// had been made before that agreement: the journal's entries of the old path, with all below
// it, go to the new path, and so do the entries of the side that has not made the move. So
// reconcile plans nothing at the old path, and below a moved folder the differences as usual
// (an edit made on the other side, a file added or deleted there).
//
// Moved locally: a journalled path missing from `local`, whose LocalId is now at exactly one
// local path the journal does not hold, of the same kind: a file with the journal's size and
// time, a folder holding at least one journalled file at the same place below it that kept
// its LocalId, size and time (a folder's own inode, or a folder's below it, may be a deleted
// one's, reused). The server still holds the old path, as that kind, nothing at the new one, and
// above it no file and no journalled folder it deleted.
//
// Moved on the server: a journalled file missing from `server`, when exactly one server file
// the journal does not hold has its size and tag (strong on the server; compared without the
// quotes and a weak mark on the journal's), and no other missing file has them; a journalled
// folder missing from `server`, when the missing files below it that are found so all lie at
// the same place below one server folder the journal does not hold, and no other missing
// folder's files name that folder. The local folder still holds the old path, as that kind,
// nothing at the new one, and above it no file and no journalled folder it deleted.
//
// Moved on both sides to the same place: the evidence of both, each side holding the new
// path; only the journal moves.
//
// What the side that did not move a folder deleted inside it was moved all the same by the
// other side: the journal forgets it at the new path, so that it is sent back, not deleted.
// (For a move both sides made, what either side deleted inside.) A move of it that side made
// is found first: a move inside a folder the other side moved lands once, at the path both
// moves together give it.
//
// A file moved and changed on the same side is no move, nor is one whose side put a file
// where a folder above the old path was, nor one out of where an earlier move went that would
// be carried out before it (to a shallower path, or as deep and sorting first). Nothing below
// `unreadable` counts as missing or free. Moves come in the order found: a folder before a move
// found below where it went.
std::vector<Move> find_moves(RemoteTree& server, LocalTree& local, Journal& journal,
                             const std::vector<UnreadableFolder>& unreadable);

}  // namespace velto
