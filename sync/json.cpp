#include "sync/json.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "sync/text.h"

namespace velto {

using nlohmann::ordered_json;

namespace {

// Builds nlohmann's own DOM, but keeps every member of an object, repeated keys included,
// so the record readers can refuse a repeated known key. The parser itself keeps an
// explicit stack, and so does this builder: nesting depth costs no native stack.
class StrictDomBuilder {
 public:
  ordered_json root;
  std::string error;

  bool null() { return add(ordered_json(nullptr)); }
  bool boolean(bool v) { return add(ordered_json(v)); }
  bool number_integer(std::int64_t v) { return add(ordered_json(v)); }
  bool number_unsigned(std::uint64_t v) { return add(ordered_json(v)); }
  bool number_float(double v, const std::string&) { return add(ordered_json(v)); }
  bool string(std::string& v) { return add(ordered_json(std::move(v))); }
  bool binary(ordered_json::binary_t&) { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(ordered_json::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(ordered_json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail_with(ex.what());
  }

 private:
  bool fail_with(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  ordered_json* add(ordered_json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    ordered_json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<ordered_json::array_t&>().push_back(std::move(value));
      return &parent.get_ref<ordered_json::array_t&>().back();
    }
    // The ordered map is a vector of pairs; appending to it directly keeps duplicates.
    auto& members = static_cast<std::vector<std::pair<const std::string, ordered_json>>&>(
        parent.get_ref<ordered_json::object_t&>());
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }
  bool open(ordered_json container) {
    stack_.push_back(add(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<ordered_json*> stack_;
  std::string key_;
};

}  // namespace

Result<void> check_json_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("a byte-order mark is not JSON");
  }
  // The parser takes a NUL byte for the end of the input, which would let anything after
  // it through; JSON never holds one raw, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return fail("a NUL byte is not JSON");
  return {};
}

Result<ordered_json> parse_json_strict(std::string_view text) {
  Result<void> checked = check_json_text(text);
  if (!checked) return std::unexpected(checked.error());
  StrictDomBuilder builder;
  bool ok = false;
  try {
    ok = ordered_json::sax_parse(text.begin(), text.end(), &builder,
                                 nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  if (!ok) return fail(builder.error.empty() ? "invalid JSON" : builder.error);
  return std::move(builder.root);
}

std::optional<std::int64_t> json_int64(const ordered_json& value) {
  if (value.type() == ordered_json::value_t::number_integer) {
    return value.get<std::int64_t>();
  }
  if (value.type() == ordered_json::value_t::number_unsigned) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> json_uint64(const ordered_json& value) {
  if (value.type() == ordered_json::value_t::number_unsigned) {
    return value.get<std::uint64_t>();
  }
  if (value.type() == ordered_json::value_t::number_integer) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::string dump_json(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
  // Well-formed UTF-8 without quotes, backslashes or control characters is written as it
  // is; everything else takes nlohmann's own escaping and replacement.
  const bool plain = std::none_of(text.begin(), text.end(),
                                  [](char c) {
                                    return static_cast<unsigned char>(c) < 0x20 || c == '"' ||
                                           c == '\\';
                                  }) &&
                     is_valid_utf8(text);
  if (!plain) {
    out += ordered_json(std::string(text)).dump(-1, ' ', false,
                                                ordered_json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace velto
