#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/core/error.h"

namespace velto {

// Flag name (without "--") to value; a flag given without a value holds "true".
using FlagMap = std::unordered_map<std::string, std::string>;

struct Arguments {
  std::string command;  // the first argument, never read as a flag
  FlagMap flags;
};

// The command word and the flags after it; positional words are skipped. A word of two or
// more bytes starting with "--" is a flag; its value is the next word unless that is a flag
// too. A later flag of the same name replaces an earlier one. `args` excludes the program
// name and is not empty.
Arguments split_args(const std::vector<std::string>& args);

// One or more ASCII digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The comma-separated patterns, each trimmed of Unicode white space, empty ones dropped.
std::vector<std::string> split_excludes(std::string_view text);

// The commands that read flags.
enum class Command {
  Run,
  Watch,
  Login,
  Status,
  Conflicts,
  Resolve,
  History,
  Trash,
  Restore,
  Check
};

// The command a command word names, compared exactly.
std::optional<Command> command_named(std::string_view word);

// The word of every command that reads flags.
std::vector<std::string_view> command_words();

// The flags one command reads, each value parsed and checked; a flag the command does not
// read, or whose value is ignored, stays empty.
struct Options {
  std::optional<std::string> config;
  std::optional<std::string> instance;  // a name of letters, digits, ".", "_", "-"
  std::optional<std::string> server;
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> password_command;
  std::optional<std::string> dir;
  std::optional<std::string> remote_base;
  std::optional<std::string> ca_file;
  std::optional<std::vector<std::string>> excludes;
  std::optional<std::uint64_t> interval_ms;
  // Typed in KiB/s, held in bytes per second (saturating at 2^64-1).
  std::optional<std::uint64_t> upload_limit_bps;
  std::optional<std::uint64_t> download_limit_bps;
  std::optional<std::uint64_t> connections;  // within 1..MAX_CONNECTIONS
  std::optional<std::string> path;
  std::optional<std::string> keep;
  std::optional<std::string> at;
  std::optional<std::uint64_t> limit;
  bool dry_run = false;
  bool allow_mass_delete = false;
  bool json = false;
  // A cap whose value was ignored: its line, "--up-limit takes a whole number, not "-1"; the
  // flag is ignored", which the command finishes with the cap that holds once it has read the
  // configuration (ignored_cap_line).
  struct IgnoredCap {
    bool upload = false;
    std::string line;
  };
  std::vector<IgnoredCap> ignored_caps;
};

// "{line}, and the configuration's upload cap holds: 512 KiB/s" (or "download", "unlimited"),
// with the cap in bytes per second.
std::string ignored_cap_line(const Options::IgnoredCap& ignored, std::uint64_t cap_bps);

// The options, and a line for each value that was ignored because it does not parse:
// "--interval takes a whole number, not "1.5"; the flag is ignored".
struct ReadOptions {
  Options options;
  std::vector<std::string> ignored;
};

// The name of every flag the program knows, without "--".
std::vector<std::string_view> known_flags();

// One flag as the help shows it: its name without "--", the value it takes as the help names
// it ("" for a flag that takes none), and what it does.
struct FlagShape {
  std::string_view name;
  std::string_view takes;
  std::string_view about;
};

// The flag of that name (without "--"), or nothing for a name no command knows.
std::optional<FlagShape> flag_named(std::string_view name);
// Whether `command` reads the flag of that name.
bool reads_flag(Command command, std::string_view name);
// The flags `command` reads, in the order of the table of every flag.
std::vector<FlagShape> flags_read_by(Command command);

// The flags `command` reads, parsed; every other flag is ignored. Fails on a value that may
// not be ignored: --connections outside 1..16, a value after a flag that takes none, an
// --instance name that is not one (a file name ending in ".json" included), --password with
// --password-command.
[[nodiscard]] Result<ReadOptions> read_options(Command command, const FlagMap& flags);

}  // namespace velto
