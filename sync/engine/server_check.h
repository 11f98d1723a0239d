#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sync/state/config.h"

namespace velto {

// One thing a setup needs or a server offers, as `check` reports it.
struct Finding {
  std::string name;     // "sign-in", "entity tags", ...
  std::string answer;   // "yes", "yes, strong", "no", "not yet", "not tested"
  std::string meaning;  // what it means for the user, in one line
};

struct ServerReport {
  std::vector<Finding> findings;
  // Why a pass cannot run with this setup; nothing when it can.
  std::optional<std::string> blocker;
  // What the check itself left behind (a test file it could not delete).
  std::vector<std::string> warnings;
};

// The folder, below the base folder, that the check's test file goes in. The name the state
// folder has locally: passes leave anything below it out on the server too.
inline constexpr std::string_view CHECK_FOLDER = ".velto-sync";

// Checks a configuration against its server without changing anything that a pass sees:
// the server and its TLS certificate (verified, and when it expires), the sign-in, the base
// folder (one PROPFIND) and the local folder, then what the server offers: strong or weak
// entity tags (from the base folder's listing, else from the test file's), MOVE, conditional
// requests (If-None-Match: * and If-Match), a Depth: infinity listing (one PROPFIND, its body
// left unread), Range on a GET, whether the time an upload names is kept (X-OC-Mtime), and the
// HTTP version of the connection. The probes that need
// a file use one small test file in CHECK_FOLDER below the base folder, made and deleted
// again (with the folder, when the check made it). Sends nothing when the base folder is
// missing beyond seeing that it is; never makes it.
ServerReport check_server(const SyncConfig& config);

}  // namespace velto
