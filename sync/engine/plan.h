#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/records.h"
#include "sync/engine/moves.h"
#include "sync/engine/operation.h"

namespace velto {

// The opaque part of an entity tag: without a weak "W/" prefix and the quotes.
std::string_view etag_core(std::string_view tag);
// True when two entity tags name the same content; a weak "W/" prefix does not count.
bool same_etag(std::string_view a, std::string_view b);

// Plans one operation per path that needs work, by the three-way decision table, in
// ascending byte order of the paths; each holds the entries it was planned from, and its path
// is a key of one of the three inputs, which must outlive the plan. A folder deleted on one
// side is deleted on the other only when everything the other side holds below it is
// journalled and unchanged; otherwise it is made again where it was deleted (mkdirLocal or
// mkdirRemote), so that what is new or changed below it is carried over instead of lost. A
// local folder that conflicts with a server file goes whole to its conflict copy, so nothing
// is planned below it. The views are those find_moves left, and `moves` what it found
// (outliving the plan too): a move one side must still make is planned at its new path, ahead
// of anything else planned there. Pure; never fails.
std::vector<Op> reconcile(const RemoteTree& server, const LocalTree& local, const Journal& journal,
                          const std::vector<Move>& moves = {});

// How many files a plan deletes on each side: the files it deletes themselves, and the files
// `journal` (the one the plan was made against) holds below a folder it deletes, each counted
// once.
struct Deletions {
  std::size_t local = 0;
  std::size_t remote = 0;
};
Deletions count_deletions(const std::vector<Op>& plan, const Journal& journal);

// Deleting fewer files than this never counts as a mass deletion, whatever the share.
inline constexpr std::size_t MASS_DELETE_FLOOR = 10;

}  // namespace velto
