#pragma once

#include <cstdint>
#include <optional>

#include "sync/core/error.h"
#include "sync/state/config.h"

namespace velto {

// What a watch learns of its server between passes, each with a request that no pass sends.

// What a watch has learnt of its server, kept from one pass to the next.
struct ServerTraits {
  // Whether the server refuses a write whose condition does not hold (412), as a probe showed;
  // nothing until one has.
  std::optional<bool> keeps_conditions;
  // Whether the server answers a request for its whole tree; false once it has refused one.
  bool lists_whole_trees = true;
};

// Asks the server whether it keeps to conditions: one PUT of an empty body to the name the
// state folder has, ".velto-sync" at the top of the remote base (a name no pass carries), with
// an If-Match that no file can meet. A server that keeps to conditions refuses it (412) and
// writes nothing; one that writes the file does not keep to them, and the file is deleted
// again at once. Any other answer counts as not keeping to them; a request that gets no answer
// leaves `traits` as it was.
void learn_server_traits(const SyncConfig& config, ServerTraits& traits);

// A fingerprint of the whole server tree below the remote base: one PROPFIND of depth
// infinity for what a listing reads (type, tag, length, time), its answer hashed as it
// streams in and never parsed, so that two answers alike in every byte give the same
// fingerprint and any change to a path, a tag, a length or a time gives another (but for a
// chance of one in 2^64). Nothing when the configuration lists folder by folder, or the server
// refuses (which `traits` then keeps, so that it is not asked again), or no answer came.
std::optional<std::uint64_t> tree_fingerprint(const SyncConfig& config, ServerTraits& traits);

}  // namespace velto
