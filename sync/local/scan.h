#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/records.h"

namespace velto {

// The names the scan never reports, at any depth: the state folder and the system's own
// litter (".DS_Store", "Thumbs.db"), in their exact case.
bool is_skipped_name(std::string_view name);
// The system's litter alone: never the user's data, so removing a folder may take it along.
bool is_junk_name(std::string_view name);

// Every file and folder below `local_dir`, keyed by relative path. Symbolic links of every
// kind (to a file, to a folder, dangling) are neither followed nor reported: no pass carries
// them, and each is announced once per process (warn_symlink). `local_dir` itself is followed
// when it is a link. The state folder, ".DS_Store" and "Thumbs.db" are skipped at every depth,
// as are names that cannot be synchronised (unsyncable_name; each is announced once per
// process). Never fails: what cannot be read is left out.
LocalTree list_local_tree(const std::filesystem::path& local_dir);

// One path as the scan would see it now, a link as itself; nothing when nothing is there or
// it cannot be looked at.
std::optional<LocalEntry> look_at(const std::filesystem::path& path);

// A folder the scan could not list: its relative path ("" for the local folder itself) and
// the platform's reason.
struct UnreadableFolder {
  std::string path;
  std::string reason;
  friend bool operator==(const UnreadableFolder&, const UnreadableFolder&) = default;
};

// What list_local_tree sees, and which folders it had to leave unlisted. Whatever lies below
// such a folder is unknown, not gone: a caller must not take it for deleted. The links it
// passed over are kept out of a pass on both sides (drop_links).
struct LocalScan {
  LocalTree tree;
  std::vector<UnreadableFolder> unreadable;
  std::vector<std::string> links;  // relative paths of the symbolic links met
};
LocalScan scan_local_tree(const std::filesystem::path& local_dir);

// Adds to `into` what scan_local_tree would see below the folder `rel` of `local_dir` ("" the
// local folder itself), keyed as it keys them: the entries directly inside it (a folder among
// them with its LocalId), or with `deep` everything below it. A folder that cannot be listed
// goes to `into.unreadable`, a link to `into.links`; one that is gone, or is no folder, adds
// nothing. `rel` must be a relative path of the synced tree (below no link).
void scan_below(const std::filesystem::path& local_dir, const std::string& rel, bool deep,
                LocalScan& into);

// Removes every entry at one of the relative paths `links`, or below one: whatever stands on
// the server, or in the journal, where a local link is must stay as it is, neither fetched over
// the link nor deleted for it.
void drop_links(RemoteTree& tree, const std::vector<std::string>& links);
void drop_links(Journal& journal, const std::vector<std::string>& links);

// The recursive step of list_local_tree: adds what lies below `dir`, keyed under `prefix`.
void walk(const std::filesystem::path& dir, const std::string& prefix, LocalTree& tree);

// True when `path` lies strictly below one of `folders` ("" stands for every path): the scan
// could not see it, so it is unknown, not gone.
bool below_unreadable(std::string_view path, const std::vector<UnreadableFolder>& folders);

}  // namespace velto
