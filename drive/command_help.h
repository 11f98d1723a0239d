#pragma once

#include <string>

#include "drive/options.h"

namespace velto {

// The help of one command, as `velto-drive COMMAND --help` prints it: what the command does,
// how it is called, each flag it reads with what it does, and one example; ends in a newline.
std::string command_help(Command command);

}  // namespace velto
