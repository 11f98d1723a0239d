#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sync/core/records.h"

namespace velto {

// True when one of the patterns matches `path`. Each pattern is trimmed of Unicode white
// space and then of "/" at both ends; patterns left empty are ignored.
bool is_excluded(std::string_view path, const std::vector<std::string>& patterns);

// One prepared (trimmed, non-empty) pattern against a relative path: without "/" it matches
// any one segment; with "/" it is anchored at the top and matches that path and all below.
bool matches_pattern(std::string_view pattern, std::string_view path);

// One wildcard segment ("?" one character, "*" any run) against one segment, on Unicode
// characters; a "*" in the pattern first matches a literal "*" in the text.
bool glob_match(std::string_view pattern, std::string_view text);

// Removes every entry whose path an exclude pattern matches.
void drop_excluded(LocalTree& tree, const std::vector<std::string>& patterns);
void drop_excluded(RemoteTree& tree, const std::vector<std::string>& patterns);
void drop_excluded(Journal& journal, const std::vector<std::string>& patterns);

}  // namespace velto
