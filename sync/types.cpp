/*
 * Holds the text, JSON and file helpers that the rest builds on. The functions that read UTF-8 all
 * go through decode_one, so they agree on where an ill-formed sequence ends. JSON text passes from
 * parse_json_strict through StrictDomBuilder into a tree that keeps repeated keys, which
 * journal_entry_from_json then refuses; to_json and dump_json lead the other way. Files are read
 * whole, and written through a temporary file that is renamed into place. Failures of parsing and
 * file access come back as a Result, and no state is kept between calls.
 */
#include "sync/types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto {

using nlohmann::ordered_json;

namespace {

// Decodes one UTF-8 sequence at `i`. Returns the code point and advances `i`; for an
// ill-formed sequence returns nothing and advances past its maximal valid prefix (at least
// one byte), which is where a replacement character stands.
std::optional<char32_t> decode_one(std::string_view s, std::size_t& i) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
  // fail the range tests. `i` has to lie within `s`.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // A smaller second byte after 0xE0 would spell in three bytes what fits in two; the limit
    // after 0xF0 does the same for four bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    // Keeps the result at or below U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A continuation byte without a lead, or a byte that never occurs in UTF-8, is skipped alone.
    ++i;
    return std::nullopt;
  }
  std::size_t k = i + 1;
  for (std::size_t n = 1; n < len; ++n, ++k) {
    if (k >= s.size()) {
      i = k;
      return std::nullopt;
    }
    const unsigned char b = byte(k);
    const unsigned char min = n == 1 ? lo : 0x80;
    const unsigned char max = n == 1 ? hi : 0xBF;
    // The byte that does not fit is left unread: in E2 82 41 the first two bytes are one
    // ill-formed piece, and the 41 is then decoded as "A".
    if (b < min || b > max) {
      i = k;
      return std::nullopt;
    }
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = k;
  return cp;
}

}  // namespace

// The reverse of decode_one: 0x20AC becomes E2 82 AC. The code point is not checked, so the caller
// must not pass a surrogate or a value above 0x10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// The characters with Unicode's White_Space property. The zero-width space U+200B is not among
// them, so trim_unicode keeps it, while is_unprintable lists it on its own.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Characters a quoted path shows as \u{...}: controls, separators other than the blank,
// and the invisible format characters.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c != 0x20 && is_white_space(c)) return true;
  // Among these are the marks that change writing direction, which could make a path in a message
  // read differently from what it is.
  return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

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
  // Returning false ends the parse; the message waits in `error` for parse_json_strict.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail_with(ex.what());
  }

 private:
  bool fail_with(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  // Stores the value in the innermost open container, or as the root when none is open, and
  // returns where it now lives, so that open() can put a new container on the stack.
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
    // Uses up the key that key() stored; the parser reports a key before each member's value.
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

  // The open containers, outermost first, as pointers into `root`. Growing a container can move
  // its children, but only the innermost one grows, and its children are closed and off the stack
  // by then.
  std::vector<ordered_json*> stack_;
  std::string key_;
};

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Tests whether a code point came back, not its value, so U+0000 counts as valid.
    if (!decode_one(text, i)) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Leaves a little room to grow, as one bad byte turns into the three bytes of U+FFFD.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (decode_one(text, i)) {
      out.append(text.substr(start, i - start));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // One U+FFFD for each ill-formed piece, the same count that to_valid_utf8 puts in.
    out += decode_one(text, i).value_or(U'\uFFFD');
  }
  return out;
}

// Returns a view into `text`, valid as long as the text itself. Ill-formed bytes are not white
// space and stop the trimming at either end.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto cp = decode_one(text, next);
    if (!cp || !is_white_space(*cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    std::size_t next = start;
    const auto cp = decode_one(text, next);
    // `next != end` catches a stray continuation byte: for a blank followed by 0x80 the step back
    // lands on the blank, which decodes to one byte and stops short of `end`, so nothing is cut.
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::int64_t to_mtime_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds >= 0) return seconds * 1000 + nanoseconds / 1'000'000;
  // Before 1970: the distance back to the epoch, truncated, then negated.
  std::int64_t back_s = -seconds;
  std::int64_t back_ns = 0;
  // The nanoseconds count forward even before 1970: 1.5 s before the epoch is -2 s plus 500000000
  // ns. That gives back_s = 1 and back_ns = 500000000, hence -1500.
  if (nanoseconds > 0) {
    back_s -= 1;
    back_ns = 1'000'000'000 - nanoseconds;
  }
  return -(back_s * 1000 + back_ns / 1'000'000);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  const std::string valid = to_valid_utf8(text);
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t start = i;
    const char32_t c = decode_one(valid, i).value_or(U'\uFFFD');
    // The backslash is escaped too, so a name holding a backslash and an "n" looks different from
    // one holding a line feed.
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_unprintable(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(valid, start, i - start);
        }
    }
  }
  out += '"';
  return out;
}

Result<ordered_json> parse_json_strict(std::string_view text) {
  // Refused here because nlohmann's parser would skip the mark without a word.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("a byte-order mark is not JSON");
  }
  // The parser takes a NUL byte for the end of the input, which would let anything after
  // it through; JSON never holds one raw, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return fail("a NUL byte is not JSON");
  StrictDomBuilder builder;
  bool ok = false;
  try {
    // The last argument makes the parser refuse anything but white space after the value.
    ok = ordered_json::sax_parse(text.begin(), text.end(), &builder,
                                 nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  if (!ok) return fail(builder.error.empty() ? "invalid JSON" : builder.error);
  return std::move(builder.root);
}

// Both integer types have to be handled, as the parser stores numbers without a minus sign as
// unsigned. 9223372036854775807 still fits and one more gives nothing; so does 5.0, which is a
// float.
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
  // Indents by two blanks and leaves non-ASCII text as it is. The `replace` handler writes U+FFFD
  // for ill-formed UTF-8, where the default would throw.
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

void to_json(ordered_json& out, NodeType type) {
  out = type == NodeType::Dir ? "dir" : "file";
}

void to_json(ordered_json& out, const JournalEntry& entry) {
  out = ordered_json::object();
  to_json(out["type"], entry.type);
  // An empty tag is left out, and journal_entry_from_json accepts an entry without one.
  if (!entry.etag.empty()) out["etag"] = entry.etag;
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

// Only "type" is required; other known keys that are absent leave the field as JournalEntry sets
// it. Unknown keys are passed over, even when repeated.
Result<JournalEntry> journal_entry_from_json(const ordered_json& value) {
  if (!value.is_object()) return fail("journal entry must be an object");
  JournalEntry entry;
  bool seen_type = false, seen_etag = false, seen_size = false, seen_mtime = false;
  // A repeated key is refused, since otherwise the last one would win unnoticed.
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

std::string system_message(int errno_value) { return std::strerror(errno_value); }

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path.string() + ": " + system_message(errno));
  std::string out;
  struct stat st {};
  // A failed fstat is not fatal, as it serves only to turn folders away and to reserve room.
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return fail(path.string() + ": " + system_message(EISDIR));
    }
    // The size is just a hint: the loop reads to the end, so a file that grows or reports size 0
    // is still read whole.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(path.string() + ": " + system_message(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   std::filesystem::perms mode) {
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(folder.string() + ": " + ec.message());
  }
  // Placed next to the target because rename replaces a file in one step only within one file
  // system. mkostemp fills in the X's.
  std::string temp = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(temp + ": " + system_message(errno));
  const auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(path.string() + ": " + system_message(err));
  };
  // mkostemp creates the file for its owner alone; fchmod sets the wanted mode without the umask
  // taking bits away.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return give_up(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    // write() may take fewer bytes than offered, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // The bytes have to be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return give_up(errno);
  // give_up is not used from here on, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(path.string() + ": " + system_message(err));
  }
  // Until this succeeds the old file is untouched; a reader finds either the old content or the
  // new, never a mix.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(path.string() + ": " + system_message(err));
  }
  return {};
}

}  // namespace velto
