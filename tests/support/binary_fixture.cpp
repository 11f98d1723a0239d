/*
 * Runs the built binary against the suite's server, reading a configuration that config() builds
 * and save() writes below the test's own home.
 */
#include "tests/support/binary_fixture.h"

#include <gtest/gtest.h>

#include "tests/support/check.h"
#include "tests/support/trees.h"

namespace velto::test {

void BinarySuite::SetUp() {
  DavSuite::SetUp();
  // A failed ASSERT in the base only returns from that function, so without this check the setup
  // would go on with no running server.
  if (HasFatalFailure()) return;
  save(config());
}

SyncConfig BinarySuite::config() const {
  SyncConfig config = server_->config_for(local_dir());
  config.intervalMs = 200;
  if (proxy_) config.serverUrl = proxy_->url();
  return config;
}

void BinarySuite::route_through_proxy() {
  proxy_.emplace(server_->port());
  // SetUp saved the direct URL; config() now yields the proxy's.
  save(config());
}

std::string BinarySuite::top_target() const {
  return server_->client().url("").substr(server_->server_url().size());
}

void BinarySuite::save(const SyncConfig& config) const {
  ASSERT_OK(save_config(default_config(home_.path()), config));
}

RunResult BinarySuite::run(const std::vector<std::string>& args) const {
  return run_binary(args, options());
}

void BinarySuite::expect_up_to_date() const {
  const RunResult r = run();
  EXPECT_EQ(r.out, UP_TO_DATE);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

std::string BinarySuite::on_server(std::string_view rel) const {
  return read_text(server_->data_path(rel));
}

}  // namespace velto::test
