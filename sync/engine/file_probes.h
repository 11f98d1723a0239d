#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine/server_check.h"

// Internal to `check` (server_check.cpp): the probes that need a file on the server, and what
// the two files word alike.

namespace velto {

class WebDavClient;
struct MultistatusResponse;

inline constexpr std::string_view YES = "yes";
inline constexpr std::string_view NO = "no";
inline constexpr std::string_view NOT_TESTED = "not tested";

// "no (404)": an answer with the status that gave it.
std::string answer_with(std::string_view answer, long status);

// How a server marks its entity tags, from the tags of files it listed; nothing without any.
std::optional<bool> strong_tags(const std::vector<MultistatusResponse>& items);

// The findings of the probes that need a file, and the warnings they leave.
struct FileFindings {
  std::vector<Finding> findings;
  std::vector<std::string> warnings;
};

// Entity tags (`listed_strong` when the base folder's listing told them, else the test file's),
// upload times, conditional requests, Range and MOVE, probed on one small test file in
// CHECK_FOLDER below the base folder, made and deleted again (with the folder, when the probes
// made it); every one "not tested" when the file cannot be made. A file or folder that could not
// be deleted is named in a warning.
FileFindings probe_with_test_file(WebDavClient& client, std::optional<bool> listed_strong);

}  // namespace velto
