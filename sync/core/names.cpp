/*
 * Decides which names stay out of synchronisation and says so on standard error. One check judges
 * a single name and returns the reason as text, or nothing; the path check applies it to each
 * non-empty piece, and the journal is purged through that path check. The warnings only build
 * their line and hand it to warn_once.
 */
#include "sync/core/names.h"

#include <string>

#include "sync/core/text.h"

namespace velto {

namespace {

bool is_plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '/'; }

// In well-formed UTF-8: a C1 control (U+0080 to U+009F) or U+FFFD at byte `i`.
bool c1_control_at(std::string_view s, std::size_t i) {
  // Only the upper bound of the second byte is tested, since well-formed UTF-8 already puts it at
  // 0x80 or above: C2 85 (U+0085) matches, C2 A0 (U+00A0) does not.
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}
bool replacement_at(std::string_view s, std::size_t i) { return s.substr(i, 3) == "\xEF\xBF\xBD"; }

}  // namespace

std::optional<std::string_view> unsyncable_name(std::string_view name) {
  if (name == ".") return R"(is ".")";
  if (name == "..") return R"(is "..")";
  if (name.size() > NAME_MAX_BYTES) return "is longer than 255 bytes";
  bool ascii = true;
  for (char c : name) {
    if (c == '/') return R"(holds "/")";
    if (c == '\0') return "holds a NUL byte";
    ascii = ascii && is_plain_ascii(static_cast<unsigned char>(c));
  }
  // Most names: printable ASCII, nothing more to look at.
  if (ascii) return std::nullopt;
  // Must precede the loop below, whose helpers read byte patterns that mean something only in
  // well-formed text.
  if (!is_valid_utf8(name)) return "is not valid UTF-8";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c1_control_at(name, i)) return "holds a control character";
    if (replacement_at(name, i)) return "holds U+FFFD, which stands for bytes that were not UTF-8";
  }
  return std::nullopt;
}

bool through_unsyncable_name(std::string_view rel) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    // Empty pieces are skipped, so "/a//b/" is judged by "a" and "b" alone.
    if (end > start && unsyncable_name(rel.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

void drop_unsyncable(Journal& journal) {
  erase_if(journal, [](const auto& item) { return through_unsyncable_name(item.first); });
}

void warn_unsyncable(std::string_view path, std::string_view where, std::string_view why) {
  warn_once("• Not synchronised: " + quoted(path) + " " + std::string(where) + ": its name " +
            std::string(why));
}

void warn_symlink(std::string_view path) {
  warn_once("• Not synchronised: " + quoted(path) + " in the local folder: it is a symbolic link");
}

}  // namespace velto
