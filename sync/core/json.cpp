#include "sync/core/json.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "sync/core/files.h"
#include "sync/core/text.h"

namespace velto {

using nlohmann::ordered_json;

namespace {

// nlohmann's text without its "[json.exception.parse_error.101] " tag, which tells a reader
// nothing: "parse error at line 3, column 1: syntax error ...".
std::string untagged(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (const std::size_t end = what.find("] "); end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
  }
  return std::string(what);
}

// "parse error at line 1, column 14: syntax error while parsing object - unexpected end of
// input; expected '}'": where the parser stopped in `text`, from the byte position it gives,
// and what it expected there, without the piece of the text nlohmann quotes after "last read"
// (in a configuration that piece may be the password).
std::string parse_error_text(std::string_view text, std::size_t position,
                             const std::string& last_token, std::string_view what) {
  // The position counts the bytes read, the one the parser stopped at included (and one more at
  // the end of the input); a line break it stopped at ends its line.
  const std::size_t at = position == 0 ? 0 : position - 1;
  const std::string_view before = text.substr(0, std::min(at, text.size()));
  const auto breaks = std::count(before.begin(), before.end(), '\n');
  const std::size_t line = 1 + static_cast<std::size_t>(breaks);
  const std::size_t start = breaks == 0 ? 0 : before.rfind('\n') + 1;
  const std::size_t column = at - start + 1;

  std::string detail = untagged(what);
  constexpr std::string_view AT = "parse error at line ";
  if (detail.starts_with(AT)) {
    const std::size_t colon = detail.find(": ");
    detail.erase(0, colon == std::string::npos ? detail.size() : colon + 2);
  }
  const std::string quoted_token = "; last read: '" + last_token + "'";
  if (const std::size_t at = detail.find(quoted_token); at != std::string::npos) {
    detail.erase(at, quoted_token.size());
  } else if (const std::size_t cut = detail.find("; last read:"); cut != std::string::npos) {
    detail.erase(cut);
  }
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": " + detail;
}

// Builds nlohmann's own DOM, but keeps every member of an object, repeated keys included,
// so the record readers can refuse a repeated known key. The parser itself keeps an
// explicit stack, and so does this builder: nesting depth costs no native stack.
class StrictDomBuilder {
 public:
  explicit StrictDomBuilder(std::string_view text) : text_(text) {}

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
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    return fail_with(parse_error_text(text_, position, last_token, ex.what()));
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

  std::string_view text_;
  std::vector<ordered_json*> stack_;
  std::string key_;
};

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view NUL_REFUSED = "a NUL byte is not JSON";

Result<void> check_json_text(std::string_view text) {
  if (text.starts_with(BYTE_ORDER_MARK)) return fail("a byte-order mark is not JSON");
  // The parser takes a NUL byte for the end of the input, which would let anything after
  // it through; JSON never holds one raw, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return fail(std::string(NUL_REFUSED));
  return {};
}

// A file read through a buffer of fixed size, as the characters of one text for the parser.
// A NUL byte or a failed read ends the characters early, and is kept as the reason.
class FileWindow {
 public:
  explicit FileWindow(const std::filesystem::path& path)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), buffer_(SIZE) {
    if (!fd_) {
      error_ = io_error(path, errno);
      return;
    }
    fill();
  }
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;

  // The first bytes of the file, up to the size of the buffer.
  std::string_view start() const { return {buffer_.data(), end_}; }
  const std::optional<Error>& error() const { return error_; }

  // The characters in order, for nlohmann's iterator input; an iterator without a window is
  // the end, and so is one whose window has nothing left.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    explicit Iterator(FileWindow* window) : window_(window) {}
    const char& operator*() const { return window_->buffer_[window_->at_]; }
    Iterator& operator++() {
      if (++window_->at_ == window_->end_) window_->fill();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.done() == b.done(); }

   private:
    bool done() const { return window_ == nullptr || window_->at_ == window_->end_; }
    FileWindow* window_ = nullptr;
  };
  Iterator begin() { return Iterator(this); }
  Iterator end() { return Iterator(); }

 private:
  // Reads the next piece; nothing is left once the file ends, a read fails or a NUL byte
  // comes.
  void fill() {
    at_ = end_ = 0;
    if (!fd_ || error_) return;
    while (end_ < buffer_.size()) {
      const ssize_t n = ::read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = io_error(path_, errno);
        at_ = end_ = 0;
        return;
      }
      if (n == 0) break;
      end_ += static_cast<std::size_t>(n);
    }
    if (std::memchr(buffer_.data(), '\0', end_) != nullptr) {
      error_ = Error{std::string(NUL_REFUSED)};
      at_ = end_ = 0;
    }
  }

  std::filesystem::path path_;
  UniqueFd fd_;
  static constexpr std::size_t SIZE = std::size_t{1} << 16;
  std::vector<char> buffer_;
  std::size_t at_ = 0, end_ = 0;
  std::optional<Error> error_;
};

// nlohmann's strict SAX parser over the characters from `begin` to `end`: whether the text was
// taken whole, or what the parser threw, in its own words.
template <typename Iterator, typename Sax>
Result<bool> run_sax(Iterator begin, Iterator end, Sax& sax) {
  try {
    return ordered_json::sax_parse(begin, end, &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(untagged(ex.what()));
  }
}

}  // namespace

Result<ordered_json> parse_json_strict(std::string_view text) {
  Result<void> checked = check_json_text(text);
  if (!checked) return std::unexpected(checked.error());
  StrictDomBuilder builder(text);
  Result<bool> ok = run_sax(text.begin(), text.end(), builder);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return fail(builder.error.empty() ? "invalid JSON" : builder.error);
  return std::move(builder.root);
}

Result<void> parse_json_file_strict(const std::filesystem::path& path,
                                    nlohmann::json_sax<ordered_json>& sax) {
  FileWindow window(path);
  if (window.error()) return std::unexpected(*window.error());
  if (window.start().starts_with(BYTE_ORDER_MARK)) return fail("a byte-order mark is not JSON");
  Result<bool> ok = run_sax(window.begin(), window.end(), sax);
  if (!ok) return std::unexpected(ok.error());
  // A parse that ended early at a NUL byte or a failed read may still have looked whole.
  if (window.error()) return std::unexpected(*window.error());
  if (!*ok) return fail("invalid JSON");
  return {};
}

bool read_fields(const ordered_json& value, std::initializer_list<JsonField> fields) {
  if (!value.is_object()) return false;
  std::vector<char> seen(fields.size(), 0);
  for (const auto& [key, item] : value.items()) {
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const JsonField& f) { return f.key == key; });
    if (field == fields.end()) continue;
    char& once = seen[static_cast<std::size_t>(field - fields.begin())];
    if (once) return false;
    once = 1;
    if (field->text != nullptr) {
      if (!item.is_string()) return false;
      *field->text = item.get<std::string>();
      continue;
    }
    const std::optional<std::int64_t> number = json_int64(item);
    if (!number) return false;
    *field->number = *number;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields.begin()[i].required && !seen[i]) return false;
  }
  return true;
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
  const bool plain =
      std::none_of(
          text.begin(), text.end(),
          [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }) &&
      is_valid_utf8(text);
  if (!plain) {
    out += ordered_json(std::string(text))
               .dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

}  // namespace velto
