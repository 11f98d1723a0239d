#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sync/core/compact.h"
#include "sync/core/error.h"

namespace velto {

enum class NodeType : std::uint8_t { File, Dir };

// How the server's tree is listed: with one request for the whole tree where the server
// allows it (falling back to folder by folder where it does not), always that way, or always
// folder by folder.
enum class TreeListing { Auto, Infinity, Folders };
// Which HTTP a pass speaks over https: HTTP/2 where the server offers it, with many requests
// as streams of one connection (falling back to HTTP/1.1 for the rest of the process where it
// fails), always HTTP/1.1, or HTTP/2 without that fallback.
enum class HttpVersion { Auto, One, Two };
// Which file or folder of the local file system an entry is: its device and inode, which a
// rename keeps. An inode of 0 stands for unknown, and is never the same as another.
struct LocalId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool known() const { return inode != 0; }
  friend bool operator==(const LocalId&, const LocalId&) = default;
};

// One path as the local scan saw it; the path is its key in the tree.
struct LocalEntry {
  std::uint64_t size = 0;
  // A bit taken from the time keeps size and time at 16 bytes; milliseconds need 63.
  std::int64_t mtime_ms : 63 = 0;
  bool is_dir : 1 = false;
  LocalId id{};
};

// A server time that a listing did not give, or gave in no form that reads as an HTTP date.
inline constexpr std::int64_t NO_MTIME = std::numeric_limits<std::int64_t>::min();

// One path as the server listed it; the path is its key in the tree.
struct RemoteEntry {
  Tag etag;
  std::int64_t size : 63 = 0;
  bool is_dir : 1 = false;
  std::int64_t mtime_s = NO_MTIME;  // getlastmodified, in whole seconds since 1970
};

// One entry of a server folder's listing, with the path it names.
struct ListedEntry {
  std::string path;
  std::string etag;
  std::int64_t size = 0;
  bool is_dir = false;
  std::int64_t mtime_s = NO_MTIME;  // getlastmodified, in whole seconds since 1970
};

// One path at the last agreement of both sides; field names are the JSON keys. `localId` is
// what the local path was at that agreement, so that the next pass can tell it moved.
struct JournalEntry {
  NodeType type = NodeType::File;
  Tag etag;
  std::int64_t size = 0;
  std::int64_t localMtime = 0;
  LocalId localId{};
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// Each ordered by the bytes of the UTF-8 paths, their keys shared (sync/core/compact.h).
using LocalTree = PathMap<LocalEntry>;
using RemoteTree = PathMap<RemoteEntry>;
using Journal = PathMap<JournalEntry>;

struct TransferMeter;

// An operation as a pass tells of it, its parts apart: its kind's label, the path it works
// on and, for a kind that also leaves a path (a move), that path; empty otherwise.
struct OpNotice {
  std::string_view kind;
  std::string_view path;
  std::string_view from;
};

// The text of a failure as a console line and the activity log show it: "{kind} {path}:
// {message}" for an operation ("{kind} {from} → {path}: ..." for one with two paths), the
// message alone for a failure of the pass's own work.
std::string failure_text(const OpNotice* op, const std::string& message);

// Progress callbacks of the engine; any may be empty, and an empty one is silent. `on_warning`
// takes what a user should hear of beside the progress (a damaged state file kept aside). A
// pass also counts its transfers into `meter`, when there is one.
struct Reporter {
  std::function<void(const std::string& message)> on_status;
  // Each operation as a line shows it: the kind, and the path ("from → path" for a kind with
  // two paths); "error" and failure_text for a failure.
  std::function<void(const std::string& kind, const std::string& path)> on_op;
  std::function<void(const std::string& line)> on_warning;
  // The same operations and failures with their parts apart, for output that programs read:
  // the failed operation comes with its failure, or nothing for a failure of the pass's own
  // work (a folder it cannot list).
  std::function<void(const OpNotice& op)> on_operation;
  std::function<void(const OpNotice* op, const std::string& message)> on_failure;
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
  // Announces an operation through on_op and on_operation.
  void operation(const OpNotice& op) const;
  // Tells a failure through on_op and on_failure.
  void failure(const OpNotice* op, const std::string& message) const;
};

// The JSON forms of NodeType and JournalEntry; a known LocalId is the key "localId" with the
// text "<device>:<inode>" in decimal, an unknown one no key. The readers reject what the
// journal file must not hold: unknown type texts, null, fractions, numbers outside int64, a
// "localId" of another form, a known key twice, a missing "type".
void to_json(nlohmann::ordered_json& out, NodeType type);
void to_json(nlohmann::ordered_json& out, const JournalEntry& entry);
[[nodiscard]] Result<NodeType> node_type_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<JournalEntry> journal_entry_from_json(const nlohmann::ordered_json& value);

// "<device>:<inode>", and back; nothing from a text of any other form or with inode 0.
std::string local_id_text(const LocalId& id);
std::optional<LocalId> local_id_from_text(std::string_view text);

// UTC milliseconds since 1970, truncated; the unit of every time stamp the program keeps.
std::int64_t now_ms();

// A time stamp as text, in UTC to the millisecond: "2024-05-01T09:30:00.250Z".
std::string utc_text(std::int64_t ms);

}  // namespace velto
