#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/options.h"

namespace velto {

// What the words after a command word ask for. Each must be a flag the program knows, the
// value of the flag before it, or a request for the command's help.
struct ArgumentCheck {
  bool help = false;  // "-h" or "--help" is among them
  // The line that stops the command, naming the first word that is none of those and the
  // nearest known one: "unknown flag: -n (did you mean --dry-run?)", "unexpected argument: foo
  // (did you mean --dir?)".
  std::optional<std::string> problem;
};

// Checks the process arguments after the program name (the first is the word of `command`)
// before anything is read or sent. A flag that takes a value takes the next word as it,
// unless that word is a flag ("--" and more), so a value may begin with one hyphen; a flag
// that takes none takes no word. A word that starts with one hyphen or with a dash that only
// looks like one ("—", "–", "−", ...) is a flag typed wrongly; any other word left over is
// stray. A flag no command knows stops it too, though one the command does not read is
// ignored. Help wins over any problem. What follows "=" in a flag, and a word that follows
// the value of --password, are never shown: they may hold a password.
ArgumentCheck check_arguments(Command command, const std::vector<std::string>& args);

// "unknown command: rn (did you mean run?)", with the nearest of the commands, "help" and
// "version"; a word that is a flag says that flags follow the command. The empty word gets no
// suggestion.
std::string unknown_command_line(std::string_view word);

}  // namespace velto
