#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/state/config.h"
#include "tests/support/dav_server.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace velto::test {

// What a pass prints when there is nothing to do.
inline const std::string UP_TO_DATE =
    "• Scanning…\n• Up to date\n• Idle\n✓ Done — ↑0 ↓0 +dir(0/0) −local 0 −remote 0 conflicts 0\n";

// The built binary against the suite's Apache account, with a home and a configuration of
// its own, so no test sees a real account. The local folder is <home>/sync/here.
class BinarySuite : public DavSuite {
 protected:
  void SetUp() override;

  // Replaces the configuration the binary reads.
  void save(const SyncConfig& config) const;
  // The suite's configuration: the account, through the proxy once there is one.
  SyncConfig config() const;
  // Puts a fault proxy, which logs every request, between the binary and the server.
  void route_through_proxy();
  // The request target of the top of the synced tree, as requests name it.
  std::string top_target() const;
  RunOptions options() const { return isolated_options(home_.path()); }
  RunResult run(const std::vector<std::string>& args = {"run"}) const;
  // A run that must succeed and find nothing to do.
  void expect_up_to_date() const;

  std::filesystem::path local_dir() const { return home_ / "sync" / "here"; }
  std::filesystem::path local(std::string_view rel) const { return local_dir() / rel; }
  std::string on_server(std::string_view rel) const;

  TempDir home_;
  std::optional<FaultProxy> proxy_;
};

}  // namespace velto::test
