#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/core/error.h"
#include "sync/core/files.h"
#include "sync/core/records.h"

namespace velto {

// Which server, account and remote base a journal belongs to; texts as configured.
struct Pairing {
  std::string serverUrl;
  std::string email;
  std::string remoteBase;
  friend bool operator==(const Pairing&, const Pairing&) = default;
};

// The journal of the last agreement; empty when missing or damaged in any way.
Journal load_journal(const std::filesystem::path& local_dir);
// Replaces the whole file atomically, so a cut-off write never leaves half a journal.
[[nodiscard]] Result<void> save_journal(const std::filesystem::path& local_dir,
                                        const Journal& journal);

// The stored pairing; nothing when missing or damaged.
std::optional<Pairing> load_pairing(const std::filesystem::path& local_dir);
[[nodiscard]] Result<void> save_pairing(const std::filesystem::path& local_dir,
                                        const Pairing& pairing);

}  // namespace velto
