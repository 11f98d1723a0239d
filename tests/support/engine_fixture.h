#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/records.h"
#include "sync/engine/apply.h"
#include "sync/engine/operation.h"
#include "sync/state/activity.h"
#include "sync/state/config.h"
#include "tests/support/dav_server.h"
#include "tests/support/temp_dir.h"

namespace velto::test {

// Records what a pass reports; `on_op` runs inside the operation callback, so a test can
// change either side while the pass is under way.
struct Recorder {
  std::vector<std::string> statuses;
  std::vector<std::string> ops;
  std::function<void(const std::string& kind, const std::string& path)> on_op;

  Reporter reporter() {
    Reporter r;
    r.on_status = [this](const std::string& message) { statuses.push_back(message); };
    r.on_op = [this](const std::string& kind, const std::string& path) {
      ops.push_back(kind + " " + path);
      if (on_op) on_op(kind, path);
    };
    return r;
  }
};

inline std::vector<std::string> activity_texts(const std::vector<ActivityEntry>& entries) {
  std::vector<std::string> out;
  for (const ActivityEntry& e : entries) out.push_back(e.kind + " " + e.path + e.detail);
  return out;
}

inline bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

inline std::uint32_t operations(const SyncSummary& s) {
  return s.uploads + s.downloads + s.local_deletes + s.remote_deletes + s.local_dirs +
         s.remote_dirs + s.conflicts + s.errors + s.local_moves + s.remote_moves;
}

// `plan` as reconcile would have made it from the trees: each operation with the entries of its
// path, and pointing at the key of a tree that holds the path, if any (a path no tree holds
// must outlive the plan).
std::vector<Op> with_facts(std::vector<Op> plan, const RemoteTree& server, const LocalTree& local,
                           const Journal& journal);

// A local folder below a temp folder, synchronised with the suite's Apache account: whole
// passes, and plans run through apply_ops without the rest of the pass.
class EngineSuite : public DavSuite {
 protected:
  SyncConfig config() const;
  std::filesystem::path local_dir() const { return root_ / "local"; }
  std::filesystem::path local(std::string_view rel) const { return local_dir() / rel; }
  std::string on_server(std::string_view rel) const;
  bool server_has(std::string_view rel) const;

  SyncSummary pass(Recorder& recorder);
  SyncSummary pass();
  // A pass that must find nothing to do.
  void expect_up_to_date();

  // Runs the plan of the current trees (or `plan` with its facts, when `use_plan`) through
  // apply_ops without finishing the pass.
  SyncSummary apply_plan(Recorder& recorder, const Journal& journal, std::vector<Op> plan = {},
                         bool use_plan = false);

  TempDir root_;
};

}  // namespace velto::test
