/*
 * Turns journal entries into JSON and back, passes operations and failures to a pass's callbacks,
 * and formats time stamps. Writing leaves out an empty etag and an unknown local id; reading
 * starts from a default entry, so a key left out keeps its default, and stops at the first value
 * it refuses. Operations and failures go out twice, as joined text for lines and with their parts
 * apart for programs.
 */
#include "sync/core/records.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "sync/core/json.h"
#include "sync/core/text.h"

namespace velto {

using nlohmann::ordered_json;

void to_json(ordered_json& out, NodeType type) { out = type == NodeType::Dir ? "dir" : "file"; }

void to_json(ordered_json& out, const JournalEntry& entry) {
  out = ordered_json::object();
  to_json(out["type"], entry.type);
  if (!entry.etag.empty()) out["etag"] = entry.etag.str();
  out["size"] = entry.size;
  out["localMtime"] = entry.localMtime;
  if (entry.localId.known()) out["localId"] = local_id_text(entry.localId);
}

std::string local_id_text(const LocalId& id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode);
}

std::optional<LocalId> local_id_from_text(std::string_view text) {
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [at, error] = std::from_chars(digits.data(), end, value);
    // The whole piece must be digits. Empty text, a sign or a value past 64 bits sets the error,
    // while trailing characters leave `at` short of `end`: in "5:6:7" the inode piece is "6:7",
    // which stops at its colon and is refused.
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
  };
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> device = number(text.substr(0, colon));
  const std::optional<std::uint64_t> inode = number(text.substr(colon + 1));
  // Inode 0 means unknown, which the writer expresses by leaving the key out, so a text holding it
  // is refused.
  if (!device || !inode || *inode == 0) return std::nullopt;
  return LocalId{*device, *inode};
}

Result<NodeType> node_type_from_json(const ordered_json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "file") return NodeType::File;
    if (text == "dir") return NodeType::Dir;
    return fail("unknown node type " + quoted(text));
  }
  return fail("node type must be a string");
}

Result<JournalEntry> journal_entry_from_json(const ordered_json& value) {
  if (!value.is_object()) return fail("journal entry must be an object");
  JournalEntry entry;
  bool seen_type = false, seen_etag = false, seen_size = false, seen_mtime = false, seen_id = false;
  // The strict parser keeps repeated members, so a second "size" would silently overwrite the
  // first without these flags. Unknown keys match no branch below and may repeat.
  const auto once = [](bool& seen, const std::string& key) -> Result<void> {
    if (seen) return fail("duplicate key " + quoted(key));
    seen = true;
    return {};
  };
  for (const auto& [key, item] : value.items()) {
    Result<void> fresh;
    if (key == "type") {
      if (!(fresh = once(seen_type, key))) return std::unexpected(fresh.error());
      auto type = node_type_from_json(item);
      if (!type) return std::unexpected(type.error());
      entry.type = *type;
    } else if (key == "etag") {
      if (!(fresh = once(seen_etag, key))) return std::unexpected(fresh.error());
      if (!item.is_string()) return fail("etag must be a string");
      entry.etag = item.get<std::string>();
    } else if (key == "size" || key == "localMtime") {
      if (!(fresh = once(key == "size" ? seen_size : seen_mtime, key))) {
        return std::unexpected(fresh.error());
      }
      // Accepts integer tokens up to 9223372036854775807; one more, or 1.0, gives nothing and
      // fails the entry.
      const auto number = json_int64(item);
      if (!number) return fail(key + " must be a 64-bit integer");
      (key == "size" ? entry.size : entry.localMtime) = *number;
    } else if (key == "localId") {
      if (!(fresh = once(seen_id, key))) return std::unexpected(fresh.error());
      const std::optional<LocalId> id =
          item.is_string() ? local_id_from_text(item.get_ref<const std::string&>()) : std::nullopt;
      if (!id) return fail("localId must be a text \"<device>:<inode>\"");
      entry.localId = *id;
    }
  }
  if (!seen_type) return fail("journal entry has no type");
  return entry;
}

namespace {

// "{from} → {path}" for an operation with two paths, else the path.
std::string paths_of(const OpNotice& op) {
  if (op.from.empty()) return std::string(op.path);
  return std::string(op.from) + " → " + std::string(op.path);
}

}  // namespace

std::string failure_text(const OpNotice* op, const std::string& message) {
  if (op == nullptr) return message;
  return std::string(op->kind) + " " + paths_of(*op) + ": " + message;
}

void Reporter::operation(const OpNotice& op) const {
  if (on_op) on_op(std::string(op.kind), paths_of(op));
  if (on_operation) on_operation(op);
}

void Reporter::failure(const OpNotice* op, const std::string& message) const {
  // The two callbacks are independent: the first gets finished text, the second the bare message
  // and `op` as passed, null included, so a receiver must test it.
  if (on_op) on_op("error", failure_text(op, message));
  if (on_failure) on_failure(op, message);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utc_text(std::int64_t ms) {
  // Floor division, so that a time before 1970 still reads forwards within its second.
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  // C++ division truncates towards zero, so -1 ms gives 0 seconds and -1 millis; the borrow makes
  // that -1 and 999, printed as 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // gmtime_r fails when the year does not fit its int field; the raw millisecond count is returned
  // then, so callers still get a text.
  if (::gmtime_r(&t, &parts) == nullptr) return std::to_string(ms);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace velto
