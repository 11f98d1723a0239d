#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/error.h"

namespace velto {

// How long a password command may take before it is stopped.
inline constexpr std::chrono::milliseconds PASSWORD_COMMAND_TIMEOUT{30'000};

// The words of a command line as a POSIX shell splits them, without any expansion: blanks,
// tabs and newlines separate words; '...' keeps everything inside as it is; "..." keeps
// everything but a backslash before \ " $ ` or a newline; a backslash outside quotes keeps
// the next character as it is (before a newline, both go); quoted and unquoted parts next to
// each other make one word. "$HOME", "~", "*" and "|" are ordinary characters. Fails on an
// unclosed quote and on a backslash at the very end.
[[nodiscard]] Result<std::vector<std::string>> split_command_line(std::string_view line);

// Runs `line` (split_command_line; the program is looked for in PATH) without a shell, with
// this process's standard input and standard error, and returns the first line of what it
// writes to standard output, without its line end. Fails, naming the configuration key and the
// program but never anything it printed, when the line cannot be split or run, when the
// program ends with a status other than 0 or by a signal, when its first line is empty, and
// when it has not finished within `timeout` (it is then killed).
[[nodiscard]] Result<std::string> run_password_command(
    std::string_view line, std::chrono::milliseconds timeout = PASSWORD_COMMAND_TIMEOUT);

// PASSWORD_COMMAND_TIMEOUT, or for tests the milliseconds in
// VELTO_TEST_PASSWORD_COMMAND_TIMEOUT_MS.
std::chrono::milliseconds password_command_timeout();

}  // namespace velto
