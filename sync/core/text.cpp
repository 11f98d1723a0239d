/*
 * Decodes, validates and repairs UTF-8, and builds on that the trimming, quoting and path
 * splitting used on paths and messages. The reading side goes through one strict decoder that
 * takes a position and moves it forward, so validation, repair, trimming and quoting agree on
 * where a sequence ends and what counts as ill-formed. Quoting repairs its input first, then
 * escapes it code point by code point. The word matching works on plain bytes instead, and the
 * only state kept between calls is the set of warnings already written.
 */
#include "sync/core/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace velto {

namespace {

// Decodes one UTF-8 sequence at `i`. Returns the code point and advances `i`; for an
// ill-formed sequence returns nothing and advances past its maximal valid prefix (at least
// one byte), which is where a replacement character stands.
std::optional<char32_t> decode_one(std::string_view s, std::size_t& i) {
  // The caller must pass `i` below s.size(), as nothing here checks it. The cast matters where
  // char is signed: a byte such as 0xE2 would otherwise be negative and fail every range test.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // A smaller second byte would encode a value below 0x800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // The same rule for four bytes: below 0x90 the value would fit in three. The 0x8F limit after
    // 0xF4 keeps the result at or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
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
    if (b < min || b > max) {
      // The offending byte is not consumed, since it may start a sequence of its own. For E2 82
      // 41, `i` moves by two and the next call reads 41 as "A".
      i = k;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = k;
  return cp;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For U+20AC the three shifts give 2, 2 and 0x2C, so the bytes are E2 82 AC.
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

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Characters a quoted path shows as \u{...}: controls, separators other than the blank,
// and the invisible format characters.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c != 0x20 && is_white_space(c)) return true;
  return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!decode_one(text, i)) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Only a guess at the size: a lone bad byte grows to the three bytes of U+FFFD.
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
  // An upper bound, as each decoded code point uses up at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    out += decode_one(text, i).value_or(U'\uFFFD');
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto cp = decode_one(text, next);
    // An ill-formed sequence counts as content, so trimming stops there.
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
    // The decoded sequence must end exactly at `end`. In "a" + blank + a stray 0x80, stepping back
    // lands on the blank, which decodes to one byte and leaves the stray byte over, so nothing is
    // trimmed.
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // With `start` equal to the size, the last round finds an empty piece and ends the loop. "a//b/"
  // gives "a" and "b"; the views point into `path`, which must outlive them.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  const std::string valid = to_valid_utf8(text);
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t start = i;
    const char32_t c = decode_one(valid, i).value_or(U'\uFFFD');
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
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

std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Levenshtein distance over bytes, with one row of the table kept.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Before the inner loop overwrites them, row[j] holds the previous row's value and `diagonal`
    // the previous row's value at j - 1. "cat" against "Cut" gives 1: only the middle letter costs
    // anything.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = lower_ascii(a[i - 1]) == lower_ascii(b[j - 1]);
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string_view nearest_word(std::string_view word, std::span<const std::string_view> candidates) {
  std::string_view best;
  std::size_t best_distance = SIZE_MAX;
  for (const std::string_view candidate : candidates) {
    const std::size_t distance = edit_distance(word, candidate);
    // Strictly less, so the earlier candidate keeps a tie.
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

void warn_once(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> said;
  // Held through the write as well, so lines from several threads do not mix and a repeated line
  // is caught even when two threads say it at once.
  std::lock_guard<std::mutex> lock(mutex);
  if (!said.insert(line).second) return;
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velto
