#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace velto::test {

// Whether anything is at `path`, a dangling link included.
bool present(const std::filesystem::path& path);

// The inode of what is at `path`, a link as itself; 0 when nothing is there.
std::uint64_t inode_of(const std::filesystem::path& path);

// Relative path → content.
using Files = std::map<std::string, std::string>;
// Every file below `root` with its content; the state folder is left out.
Files files_below(const std::filesystem::path& root);
// Every path below `root`, files and folders; the state folder is left out.
std::set<std::string> paths_below(const std::filesystem::path& root);

}  // namespace velto::test
