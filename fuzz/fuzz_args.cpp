// Command lines: the arguments split at NUL bytes, as the process receives them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drive/arguments.h"
#include "drive/configuration.h"
#include "drive/options.h"

// Builds an argument list from the input, traps unless split_args gives back the first argument as
// the command, then passes the list and the split-off flags through ten commands' checks and each
// argument through the value parsers. Those later results are dropped, so these calls are only
// exercised, not checked for what they answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // `<=` rather than `<` lets an empty input still give one empty argument, which args.front()
  // needs; "a\0" gives "a" and "".
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  const velto::Arguments split = velto::split_args(args);
  if (split.command != args.front()) __builtin_trap();
  static_cast<void>(velto::unknown_command_line(args.front()));
  for (const velto::Command command :
       {velto::Command::Run, velto::Command::Watch, velto::Command::Login, velto::Command::Status,
        velto::Command::Conflicts, velto::Command::Resolve, velto::Command::History,
        velto::Command::Trash, velto::Command::Restore, velto::Command::Check}) {
    static_cast<void>(velto::check_arguments(command, args));
    static_cast<void>(velto::read_options(command, split.flags));
  }
  for (const std::string& arg : args) {
    static_cast<void>(velto::parse_unsigned(arg));
    static_cast<void>(velto::split_excludes(arg));
    static_cast<void>(velto::unsafe_remote_base(arg));
  }
  return 0;
}
