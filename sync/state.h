#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/types.h"

namespace velto {

inline constexpr std::string_view STATE_DIR = ".velto-sync";

// <local folder>/.velto-sync
std::filesystem::path state_dir(const std::filesystem::path& local_dir);

// Which server, account and remote base a journal belongs to; texts as configured.
struct Pairing {
  std::string serverUrl;
  std::string email;
  std::string remoteBase;
  friend bool operator==(const Pairing&, const Pairing&) = default;
};

// The journal of the last agreement; empty when missing or damaged in any way.
Journal load_journal(const std::filesystem::path& local_dir);
[[nodiscard]] Result<void> save_journal(const std::filesystem::path& local_dir,
                                        const Journal& journal);

// The stored pairing; nothing when missing or damaged.
std::optional<Pairing> load_pairing(const std::filesystem::path& local_dir);
[[nodiscard]] Result<void> save_pairing(const std::filesystem::path& local_dir,
                                        const Pairing& pairing);

// Every file and folder below `local_dir`, keyed by relative path. Links are never followed
// (a link is a file entry); the state folder, ".DS_Store" and "Thumbs.db" are skipped at
// every depth, as are names that are not UTF-8. Never fails: what cannot be read is left out.
LocalTree list_local_tree(const std::filesystem::path& local_dir);

// A folder the scan could not list: its relative path ("" for the local folder itself) and
// the platform's reason.
struct UnreadableFolder {
  std::string path;
  std::string reason;
  friend bool operator==(const UnreadableFolder&, const UnreadableFolder&) = default;
};

// What list_local_tree sees, and which folders it had to leave unlisted. Whatever lies below
// such a folder is unknown, not gone: a caller must not take it for deleted.
struct LocalScan {
  LocalTree tree;
  std::vector<UnreadableFolder> unreadable;
};
LocalScan scan_local_tree(const std::filesystem::path& local_dir);

// True for the names the scan never reports, at any depth: the state folder, ".DS_Store" and
// "Thumbs.db" (compared exactly).
bool is_skipped_name(std::string_view name);

// The recursive step of list_local_tree: adds what lies below `dir`, keyed under `prefix`.
void walk(const std::filesystem::path& dir, const std::string& prefix, LocalTree& tree);

}  // namespace velto
