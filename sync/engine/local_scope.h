#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/records.h"
#include "sync/local/scan.h"

namespace velto {

// The part of the synced tree that a local pass works on, and what the local folder and the
// journal hold there. The watch names the paths that changed; the scope is the folder of each,
// looked at one level deep, and, with everything below them, the entries in those folders that
// are a folder on one side only (made, removed, or put in place of a file) or that appeared as
// a folder. On every path in the scope the local view and the journal hold what a whole pass
// would find, so that planning on them plans for those paths what a whole pass would.
struct LocalScope {
  std::set<std::string, std::less<>> folders;   // each looked at one level deep ("" the top)
  std::set<std::string, std::less<>> subtrees;  // each with everything below it
  LocalScan local;  // the local folder in the scope, without excluded paths
  Journal journal;  // the journal's entries in the scope, without excluded or unsyncable paths

  // Whether `path` is in the scope: directly inside one of `folders`, or one of `subtrees` or
  // below one.
  bool covers(std::string_view path) const;
};

// The scope of the changed `paths`, of which `appeared` are folders that came with whatever
// they held, against `journal` (the whole journal of the last agreement). Reads the local
// folder; changes nothing.
LocalScope local_scope(const std::filesystem::path& local_dir,
                       const std::vector<std::string>& excludes,
                       const std::vector<std::string>& paths,
                       const std::vector<std::string>& appeared, const Journal& journal);

// The local folder in the folders and subtrees of `scope` as it is now, read as local_scope
// read it.
LocalScan rescan(const std::filesystem::path& local_dir, const std::vector<std::string>& excludes,
                 const LocalScope& scope);

// `whole`, the journal of the whole tree, with every entry that `scope` covers replaced by the
// entries of `settled` that it covers: a local pass changes the journal at its paths only.
Journal with_scope(Journal whole, const LocalScope& scope, const Journal& settled);

// The server as `journal` last agreed on it: what a local pass takes the server to hold where
// it has not looked, each of its writes conditioned on just that.
RemoteTree agreed_server(const Journal& journal);

}  // namespace velto
