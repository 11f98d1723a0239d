// Exclusion patterns against paths: wildcards on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sync/local/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Pattern and path are split at the first newline; further newlines start more patterns.
  const std::size_t cut = text.find('\n');
  const std::string_view pattern = text.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? "" : text.substr(cut + 1);
  static_cast<void>(velto::glob_match(pattern, path));
  static_cast<void>(velto::matches_pattern(pattern, path));
  std::vector<std::string> patterns;
  for (std::size_t at = 0; at <= pattern.size();) {
    std::size_t end = pattern.find(',', at);
    if (end == std::string_view::npos) end = pattern.size();
    patterns.emplace_back(pattern.substr(at, end - at));
    at = end + 1;
  }
  static_cast<void>(velto::is_excluded(path, patterns));
  return 0;
}
