#include "sync/engine/connect.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sync/transport/http.h"
#include "sync/transport/multiplex.h"
#include "sync/transport/ratelimit.h"
#include "sync/transport/retry.h"

namespace velto {

namespace {

std::atomic<std::int64_t> test_timeout_ms{0};

// A client of the configured account and base, without limiters.
WebDavClient plain_client(const SyncConfig& config) {
  WebDavClient client(config.serverUrl, config.email, config.password, config.remoteBase);
  client.with_ca_file(config.caFile);
  client.with_listing(config.listing);
  const std::uint64_t stall =
      config.stallTimeoutMs != 0 ? config.stallTimeoutMs : DEFAULT_STALL_TIMEOUT_MS;
  client.with_stall_limit(std::chrono::milliseconds(std::min<std::uint64_t>(stall, 600'000)));
  client.with_http(config.http);
  if (const std::int64_t ms = test_timeout_ms.load(); ms > 0) {
    client.set_timeout_for_testing(std::chrono::milliseconds(ms));
  }
  return client;
}

}  // namespace

WebDavClient make_client(const SyncConfig& config) {
  WebDavClient client = plain_client(config);
  client.with_limits(config.uploadLimitBps, config.downloadLimitBps);
  return client;
}

WebDavClient make_working_client(const SyncConfig& config) {
  WebDavClient client = make_client(config);
  client.share_retries(std::make_shared<Retries>());
  return client;
}

bool server_answers(const SyncConfig& config) {
  WebDavClient client = make_client(config);
  const Result<void> signed_in = client.check_auth();
  return signed_in || !is_transient(signed_in.error());
}

Result<WebDavClient> connect_client(const SyncConfig& config) {
  WebDavClient client = make_client(config);
  Result<void> accepted = client.check_auth();
  if (!accepted) return std::unexpected(accepted.error());
  return client;
}

ClientPool make_pool(const SyncConfig& config) {
  const std::shared_ptr<RateLimiter> upload = RateLimiter::create(config.uploadLimitBps);
  const std::shared_ptr<RateLimiter> download = RateLimiter::create(config.downloadLimitBps);
  // Unconfigured, the pool has clients for the most connections and uses as many as the
  // server's answers call for; a client connects only once it sends.
  const bool automatic = config.connections == 0;
  const std::uint64_t count =
      automatic ? MAX_CONNECTIONS
                : std::clamp<std::uint64_t>(config.connections, 1, MAX_CONNECTIONS);
  const std::shared_ptr<RoundTrip> times = automatic ? std::make_shared<RoundTrip>() : nullptr;
  const auto retries = std::make_shared<Retries>();
  // Over https the pool's requests share one connection where the server speaks HTTP/2.
  const auto mux = std::make_shared<Multiplexer>(config.http);
  auto make = [config, upload, download, retries, times, mux] {
    WebDavClient client = plain_client(config);
    client.share_limiters(upload, download);
    client.share_retries(retries);
    if (times) client.share_round_trip(times);
    client.share_multiplexer(mux);
    return client;
  };
  std::vector<WebDavClient> clients;
  for (std::uint64_t i = 0; i < count; ++i) clients.push_back(make());
  // Unconfigured, a pool over HTTP/2 keeps more requests in flight, with clients made for them.
  if (times) return ClientPool(std::move(clients), times, mux, std::move(make));
  return ClientPool(std::move(clients), nullptr, mux, nullptr);
}

void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  test_timeout_ms.store(timeout ? std::max<std::int64_t>(1, timeout->count()) : 0);
}

}  // namespace velto
