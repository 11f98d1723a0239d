/*
 * Builds a WebDavClient from a SyncConfig, reading a process-wide atomic timeout override once per
 * client, so a later change leaves existing clients alone.
 */
#include "sync/connect.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace velto {

namespace {

std::atomic<std::int64_t> test_timeout_ms{0};

}  // namespace

WebDavClient make_client(const SyncConfig& config) {
  WebDavClient client(config.serverUrl, config.email, config.password, config.remoteBase);
  client.with_limits(config.uploadLimitBps, config.downloadLimitBps);
  client.with_ca_file(config.caFile);
  if (const std::int64_t ms = test_timeout_ms.load(); ms > 0) {
    client.set_timeout_for_testing(std::chrono::milliseconds(ms));
  }
  return client;
}

void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  // Zero means no override, so a given 0 ms is raised to 1.
  test_timeout_ms.store(timeout ? std::max<std::int64_t>(1, timeout->count()) : 0);
}

}  // namespace velto
