#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/core/error.h"
#include "sync/state/config.h"

namespace velto {

// Flag name (without "--") to value; a flag given without a value holds "true".
using FlagMap = std::unordered_map<std::string, std::string>;

struct Arguments {
  std::string command;  // the first argument, never read as a flag
  FlagMap flags;
};

// The command word and the flags after it; positional words are skipped. `args` excludes
// the program name and is not empty.
Arguments split_args(const std::vector<std::string>& args);

// The help text, without a newline after its last line.
extern const std::string_view HELP_TEXT;

// One or more ASCII digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The comma-separated patterns, each trimmed of Unicode white space, empty ones dropped.
std::vector<std::string> split_excludes(std::string_view text);

// The configuration a command works with: the file (or an empty record when it cannot be
// loaded) under the flags, with the defaults filled in and checked. Writes nothing.
[[nodiscard]] Result<std::pair<SyncConfig, std::filesystem::path>> resolve_config(
    const FlagMap& flags, bool password_required);

// The absolute form of a folder or file typed by the user, against the working directory,
// without following links; unchanged when the working directory cannot be read.
std::string absolute_folder(const std::string& folder);

// Why the CA file at `path` cannot be used (it cannot be read), or nothing when it can.
std::optional<std::string> unreadable_ca_file(const std::string& path);

// Why a remote base cannot be used (a "..", or dots-only, segment would climb out of the
// account folder), or nothing when it is fine.
std::optional<std::string> unsafe_remote_base(const std::string& base);

// Every fatal error leaves through here, so they all look alike.
template <typename T>
T fatal(Result<T> result) {
  if (!result) {
    std::cout.flush();
    std::cerr << "✗ " << result.error().message << '\n';
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The whole program: the exit status for `args` (the process arguments after the name).
int run_cli(const std::vector<std::string>& args);

}  // namespace velto
