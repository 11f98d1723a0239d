#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/core/error.h"
#include "sync/core/files.h"
#include "sync/core/records.h"
#include "sync/state/stored.h"

namespace velto {

// Which server, account and remote base a journal belongs to; texts as configured.
struct Pairing {
  std::string serverUrl;
  std::string email;
  std::string remoteBase;
  friend bool operator==(const Pairing&, const Pairing&) = default;
};

// <local folder>/.velto-sync/journal.json and pairing.json
std::filesystem::path journal_path(const std::filesystem::path& local_dir);
std::filesystem::path pairing_path(const std::filesystem::path& local_dir);

// The journal of the last agreement. A file damaged in any way is used not at all: Damaged,
// with an empty journal.
Loaded<Journal> load_journal(const std::filesystem::path& local_dir);
// Replaces the whole file atomically, so a cut-off write never leaves half a journal.
[[nodiscard]] Result<void> save_journal(const std::filesystem::path& local_dir,
                                        const Journal& journal);

// The stored pairing: Held, or Missing or Damaged with an empty pairing.
Loaded<Pairing> load_pairing(const std::filesystem::path& local_dir);
[[nodiscard]] Result<void> save_pairing(const std::filesystem::path& local_dir,
                                        const Pairing& pairing);

}  // namespace velto
