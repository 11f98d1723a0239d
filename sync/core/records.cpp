#include "sync/core/records.h"

#include <chrono>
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
  bool seen_type = false, seen_etag = false, seen_size = false, seen_mtime = false;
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
      const auto number = json_int64(item);
      if (!number) return fail(key + " must be a 64-bit integer");
      (key == "size" ? entry.size : entry.localMtime) = *number;
    }
  }
  if (!seen_type) return fail("journal entry has no type");
  return entry;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velto
