#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "sync/core/compact.h"
#include "sync/core/error.h"

namespace velto {

enum class NodeType : std::uint8_t { File, Dir };

// One path as the local scan saw it; the path is its key in the tree.
struct LocalEntry {
  std::uint64_t size = 0;
  // A bit taken from the time keeps the record at 16 bytes; milliseconds need 63.
  std::int64_t mtime_ms : 63 = 0;
  bool is_dir : 1 = false;
};

// One path as the server listed it; the path is its key in the tree.
struct RemoteEntry {
  Tag etag;
  std::int64_t size : 63 = 0;
  bool is_dir : 1 = false;
};

// One entry of a server folder's listing, with the path it names.
struct ListedEntry {
  std::string path;
  std::string etag;
  std::int64_t size = 0;
  bool is_dir = false;
};

// One path at the last agreement of both sides; field names are the JSON keys.
struct JournalEntry {
  NodeType type = NodeType::File;
  Tag etag;
  std::int64_t size = 0;
  std::int64_t localMtime = 0;
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// Each ordered by the bytes of the UTF-8 paths, their keys shared (sync/core/compact.h).
using LocalTree = PathMap<LocalEntry>;
using RemoteTree = PathMap<RemoteEntry>;
using Journal = PathMap<JournalEntry>;

struct TransferMeter;

// Progress callbacks of the engine; any may be empty, and an empty one is silent. `on_warning`
// takes what a user should hear of beside the progress (a damaged state file kept aside). A
// pass also counts its transfers into `meter`, when there is one.
struct Reporter {
  std::function<void(const std::string& message)> on_status;
  std::function<void(const std::string& kind, const std::string& path)> on_op;
  std::function<void(const std::string& line)> on_warning;
  std::shared_ptr<TransferMeter> meter;

  void status(const std::string& message) const {
    if (on_status) on_status(message);
  }
  void op(const std::string& kind, const std::string& path) const {
    if (on_op) on_op(kind, path);
  }
  void warning(const std::string& line) const {
    if (on_warning) on_warning(line);
  }
};

// The JSON forms of NodeType and JournalEntry. The readers reject what the journal file
// must not hold: unknown type texts, null, fractions, numbers outside int64, a known key
// twice, a missing "type".
void to_json(nlohmann::ordered_json& out, NodeType type);
void to_json(nlohmann::ordered_json& out, const JournalEntry& entry);
[[nodiscard]] Result<NodeType> node_type_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<JournalEntry> journal_entry_from_json(const nlohmann::ordered_json& value);

// UTC milliseconds since 1970, truncated; the unit of every time stamp the program keeps.
std::int64_t now_ms();

}  // namespace velto
