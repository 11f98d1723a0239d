#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/core/error.h"
#include "sync/state/config.h"

namespace velto {

// Where a version taken out of the trash went.
struct Restored {
  std::string path;     // its relative path now: the path asked for, or a name beside it
  std::string stamp;    // the time it went to the trash, as the trash names it
  bool beside = false;  // something was at the path asked for
};

// Puts a version of `rel` (a file, or a folder with what went below it at that time) back into
// the local folder: the newest, or with `at` the newest whose time, as the trash shows it
// ("2024-05-01T09-30-00.123Z"), starts with `at`. Never over anything: when something is at
// `rel`, beside it as "<stem> (restored <time>)<extension>". One rename; the next pass carries
// it to the server as a change. Holds the local folder's lock while it works, and sends
// nothing. Fails, changing nothing, when the trash holds no such version ("no version of
// {rel} in the trash"), when `rel` leaves the local folder, or when the rename cannot be done.
[[nodiscard]] Result<Restored> restore_from_trash(const SyncConfig& config, std::string_view rel,
                                                  std::optional<std::string_view> at);

}  // namespace velto
