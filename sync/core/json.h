#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "sync/core/error.h"

NLOHMANN_JSON_NAMESPACE_BEGIN
template <typename BasicJsonType>
struct json_sax;
NLOHMANN_JSON_NAMESPACE_END

namespace velto {

// Parses one JSON document strictly: a leading byte-order mark is refused, only white space
// may follow the value. Objects keep every member in document order, duplicates included,
// so that each reader decides what a repeated key means. Deep nesting is handled without
// recursion.
[[nodiscard]] Result<nlohmann::ordered_json> parse_json_strict(std::string_view text);

// Runs nlohmann's strict SAX parser over the file at `path`, as parse_json_strict parses a
// text, with the same refusals, for readers that parse straight into their records. The file
// is read through a window of fixed size, never held whole. Fails when the file cannot be
// read, is refused, or `sax` stops the parse.
[[nodiscard]] Result<void> parse_json_file_strict(const std::filesystem::path& path,
                                                  nlohmann::json_sax<nlohmann::ordered_json>& sax);

// Reads JSON integers for the record readers: only integer tokens (no fraction or exponent)
// within the target range are accepted.
[[nodiscard]] std::optional<std::int64_t> json_int64(const nlohmann::ordered_json& value);
[[nodiscard]] std::optional<std::uint64_t> json_uint64(const nlohmann::ordered_json& value);

// One member a record reads from a JSON object: its key, where its value goes (`text` for a
// string, else `number` for an integer within int64), and whether the record needs it.
struct JsonField {
  std::string_view key;
  std::string* text = nullptr;
  std::int64_t* number = nullptr;
  bool required = true;
};

// Reads an object's members into `fields`, the record readers' rules: each known key at most
// once, with a value of its kind, every required one present; unknown keys are skipped. False,
// with the fields partly written, for anything else.
[[nodiscard]] bool read_fields(const nlohmann::ordered_json& value,
                               std::initializer_list<JsonField> fields);

// The house layout of every JSON file: two-space indentation, "{}" and "[]" when empty, keys
// in insertion order, non-ASCII as UTF-8, no newline at the end.
std::string dump_json(const nlohmann::ordered_json& value);

// Appends `text` as one JSON string, byte for byte as dump_json writes a string or a key, for
// writers that stream a file instead of building its document.
void append_json_string(std::string& out, std::string_view text);

}  // namespace velto
