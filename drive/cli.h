#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The help text, without a newline after its last line.
extern const std::string_view HELP_TEXT;

// The whole program: the exit status for `args` (the process arguments after the name).
int run_cli(const std::vector<std::string>& args);

}  // namespace velto
