#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace velto {

// A failure as a person reads it: what failed, on what, and why. Built once where the
// failure is understood and passed up unchanged.
struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

enum class NodeType { File, Dir };

// One path as the local scan saw it.
struct LocalEntry {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  bool is_dir = false;
};

// One path as the server listed it.
struct RemoteEntry {
  std::string path;
  std::string etag;
  std::int64_t size = 0;
  bool is_dir = false;
};

// One path at the last agreement of both sides; field names are the JSON keys.
struct JournalEntry {
  NodeType type = NodeType::File;
  std::string etag;
  std::int64_t size = 0;
  std::int64_t localMtime = 0;
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

using LocalTree = std::unordered_map<std::string, LocalEntry>;
using RemoteTree = std::unordered_map<std::string, RemoteEntry>;
// Ordered by the bytes of the UTF-8 paths (std::string compares as unsigned bytes).
using Journal = std::map<std::string, JournalEntry>;

// Progress callbacks of the engine; either may be empty, and an empty one is silent.
struct Reporter {
  std::function<void(const std::string& message)> on_status;
  std::function<void(const std::string& kind, const std::string& path)> on_op;

  void status(const std::string& message) const {
    if (on_status) on_status(message);
  }
  void op(const std::string& kind, const std::string& path) const {
    if (on_op) on_op(kind, path);
  }
};

// The JSON forms of NodeType and JournalEntry. The readers reject what the journal file
// must not hold: unknown type texts, null, fractions, numbers outside int64, a known key
// twice, a missing "type".
void to_json(nlohmann::ordered_json& out, NodeType type);
void to_json(nlohmann::ordered_json& out, const JournalEntry& entry);
[[nodiscard]] Result<NodeType> node_type_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] Result<JournalEntry> journal_entry_from_json(const nlohmann::ordered_json& value);

// --- Helpers shared by every module --------------------------------------------------

// A path written for a message: in double quotes, with \" \\ \t \r \n \0 escaped and other
// non-printable characters as \u{hex}; a single quote stays as it is.
std::string quoted(std::string_view text);
// Exact overloads, so that argument-dependent lookup never picks std::quoted instead.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// `text` without Unicode white space at either end (the White_Space property).
std::string_view trim_unicode(std::string_view text);

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t code_point);

// The code points of `text`, ill-formed sequences read as U+FFFD.
std::u32string to_code_points(std::string_view text);

// A file time in milliseconds since 1970 from its seconds and nanoseconds (nanoseconds in
// 0..999999999), truncated toward zero, so times before 1970 are negative.
std::int64_t to_mtime_ms(std::int64_t seconds, std::int64_t nanoseconds);

// Parses one JSON document strictly: a leading byte-order mark is refused, only white space
// may follow the value. Objects keep every member in document order, duplicates included,
// so that each reader decides what a repeated key means. Deep nesting is handled without
// recursion.
[[nodiscard]] Result<nlohmann::ordered_json> parse_json_strict(std::string_view text);

// Reads JSON integers for the record readers: only integer tokens (no fraction or exponent)
// within the target range are accepted.
[[nodiscard]] std::optional<std::int64_t> json_int64(const nlohmann::ordered_json& value);
[[nodiscard]] std::optional<std::uint64_t> json_uint64(const nlohmann::ordered_json& value);

// The house layout of every JSON file: two-space indentation, "{}" and "[]" when empty, keys
// in insertion order, non-ASCII as UTF-8, no newline at the end.
std::string dump_json(const nlohmann::ordered_json& value);

// The whole file, or the platform's error text.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a reader sees either the old file or the new one,
// never a part: a temporary file in the same folder (created with `mode`), flushed to
// disk, then renamed over the old one. Missing parent folders are created.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 std::filesystem::perms mode);

// The platform's text for an errno value or an error code.
std::string system_message(int errno_value);

}  // namespace velto
