/*
 * Tests paths against exclude patterns and erases the matching entries from trees and journals. A
 * raw pattern is trimmed, decoded to code points and, if it holds a "/", cut into segments; one
 * matcher then compares pattern and path segment by segment, so a wildcard never crosses a "/". No
 * state is kept between calls.
 */
#include "sync/local/filter.h"

#include <string>
#include <string_view>
#include <vector>

#include "sync/core/text.h"

namespace velto {

namespace {

// Matching works on code points, so that "?" takes one character however many bytes it has.
bool glob_points(std::u32string_view pattern, std::u32string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::u32string_view::npos;
  std::size_t mark = 0;
  while (t < text.size()) {
    // A literal comparison comes first, so a "*" in the pattern takes a "*" in the text as
    // an ordinary character before it is ever a wildcard.
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p;
      mark = t;
      ++p;
    } else if (star != std::u32string_view::npos) {
      // Goes back to the latest "*" and lets it take one more character. With "a*bc" on "abbc" the
      // star first takes nothing, fails at the second "b", then takes one "b" and matches.
      p = star + 1;
      ++mark;
      t = mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

// The non-empty "/"-separated pieces, in order.
std::vector<std::u32string_view> pieces(std::u32string_view text) {
  std::vector<std::u32string_view> out;
  std::size_t start = 0;
  // An empty text gives no pieces, and "a//b" gives "a" and "b".
  while (start <= text.size()) {
    std::size_t end = text.find(U'/', start);
    if (end == std::u32string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool matches_points(std::u32string_view pattern, std::u32string_view path) {
  const std::vector<std::u32string_view> segments = pieces(path);
  // One matching segment is enough, so "build" also covers "src/build/x.o".
  if (pattern.find(U'/') == std::u32string_view::npos) {
    for (const std::u32string_view segment : segments) {
      if (glob_points(pattern, segment)) return true;
    }
    return false;
  }
  // Anchored at the top: the pattern names a path and everything below it.
  const std::vector<std::u32string_view> parts = pieces(pattern);
  // Path segments beyond the pattern's are not compared: "a/b" matches "a/b/c", but not "a" alone.
  if (segments.size() < parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!glob_points(parts[i], segments[i])) return false;
  }
  return true;
}

}  // namespace

bool is_excluded(std::string_view path, const std::vector<std::string>& patterns) {
  std::u32string path_points;
  bool decoded = false;
  for (const std::string& raw : patterns) {
    // Outer slashes go before the test for "/", so "/build/" becomes "build" and matches at any
    // depth instead of being anchored.
    std::string_view pattern = trim_unicode(raw);
    while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
    while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
    if (pattern.empty()) continue;
    // The path is decoded once, and only when a usable pattern turns up.
    if (!decoded) {
      path_points = to_code_points(path);
      decoded = true;
    }
    if (matches_points(to_code_points(pattern), path_points)) return true;
  }
  return false;
}

bool matches_pattern(std::string_view pattern, std::string_view path) {
  return matches_points(to_code_points(pattern), to_code_points(path));
}

bool glob_match(std::string_view pattern, std::string_view text) {
  return glob_points(to_code_points(pattern), to_code_points(text));
}

namespace {

template <typename Tree>
void drop_excluded_from(Tree& tree, const std::vector<std::string>& patterns) {
  for (auto it = tree.begin(); it != tree.end();) {
    if (is_excluded(it->first, patterns)) {
      // Erasing invalidates the iterator, so the walk continues from the one returned.
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void drop_excluded(LocalTree& tree, const std::vector<std::string>& patterns) {
  drop_excluded_from(tree, patterns);
}

void drop_excluded(RemoteTree& tree, const std::vector<std::string>& patterns) {
  drop_excluded_from(tree, patterns);
}

void drop_excluded(Journal& journal, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return;
  drop_excluded_from(journal, patterns);
}

}  // namespace velto
