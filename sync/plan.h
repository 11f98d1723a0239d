#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/records.h"

namespace velto {

// The seven operations, numbered as stored; their names are their labels.
enum class OpKind : std::uint8_t {
  mkdirLocal,
  mkdirRemote,
  download,
  upload,
  deleteLocal,
  deleteRemote,
  conflict,
};

std::string_view label(OpKind kind);

// One planned operation on one path.
struct Op {
  std::string path;
  OpKind kind = OpKind::upload;
  friend bool operator==(const Op&, const Op&) = default;
};

// True when two entity tags name the same content; a weak "W/" prefix does not count.
bool same_etag(std::string_view a, std::string_view b);

// Plans one operation per path that needs work, by the three-way decision table, in
// ascending byte order of the paths. Pure; never fails.
std::vector<Op> reconcile(const RemoteTree& server, const LocalTree& local, const Journal& journal);

}  // namespace velto
