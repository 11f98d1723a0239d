#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "sync/error.h"

namespace velto {

// Parses one JSON document strictly: a leading byte-order mark is refused, only white space
// may follow the value. Objects keep every member in document order, duplicates included,
// so that each reader decides what a repeated key means. Deep nesting is handled without
// recursion.
[[nodiscard]] Result<nlohmann::ordered_json> parse_json_strict(std::string_view text);

// What parse_json_strict refuses before it parses: a leading byte-order mark, a NUL byte
// anywhere. For readers that parse straight into their records, with nlohmann's strict SAX
// parser.
[[nodiscard]] Result<void> check_json_text(std::string_view text);

// Reads JSON integers for the record readers: only integer tokens (no fraction or exponent)
// within the target range are accepted.
[[nodiscard]] std::optional<std::int64_t> json_int64(const nlohmann::ordered_json& value);
[[nodiscard]] std::optional<std::uint64_t> json_uint64(const nlohmann::ordered_json& value);

// The house layout of every JSON file: two-space indentation, "{}" and "[]" when empty, keys
// in insertion order, non-ASCII as UTF-8, no newline at the end.
std::string dump_json(const nlohmann::ordered_json& value);

// Appends `text` as one JSON string, byte for byte as dump_json writes a string or a key, for
// writers that stream a file instead of building its document.
void append_json_string(std::string& out, std::string_view text);

}  // namespace velto
