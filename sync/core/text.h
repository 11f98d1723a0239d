#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// A path written for a message: in double quotes, with \" \\ \t \r \n \0 escaped and other
// non-printable characters as \u{hex}; a single quote stays as it is.
std::string quoted(std::string_view text);
// Exact overloads, so that argument-dependent lookup never picks std::quoted instead.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// The non-empty "/"-separated pieces of a path, as they are (nothing trimmed).
std::vector<std::string_view> segments_of(std::string_view path);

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

// `text` without the double quotes at either end (any number of them), as servers wrap
// entity tags.
std::string strip_quotes(std::string_view text);

// Of `candidates` (not empty), the one nearest to `word`: the fewest single-byte insertions,
// deletions and substitutions, ASCII letter case not counted; the earliest on a tie.
std::string_view nearest_word(std::string_view word, std::span<const std::string_view> candidates);

// Writes `line` and a newline to standard error, once per process however often it is said:
// for what a user should hear of once, not once per path or pass.
void warn_once(const std::string& line);

}  // namespace velto
