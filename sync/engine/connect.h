#pragma once

#include <chrono>
#include <optional>

#include "sync/state/config.h"
#include "sync/transport/pool.h"
#include "sync/transport/webdav.h"

namespace velto {

// The client a look at the server works with: the configured server, account, remote base,
// bandwidth caps, trusted authorities and stall limit; every request is sent once. Sends
// nothing.
WebDavClient make_client(const SyncConfig& config);

// The client of a resolution: make_client's, sending requests again after transient faults
// (retry.h) with retries of its own. Sends nothing.
WebDavClient make_working_client(const SyncConfig& config);

// Whether the server answers now: one request for the account folder that gets any answer
// but a transient fault (is_transient), whatever it says of the credentials.
bool server_answers(const SyncConfig& config);

// A client as make_client builds it, once the server has accepted its credentials (one
// request); fails with check_auth's message.
[[nodiscard]] Result<WebDavClient> connect_client(const SyncConfig& config);

// The connections of a pass: `connections` clients (brought into 1..16) like make_client's,
// all paying into one upload and one download limiter, so the caps hold as totals, and
// sharing the retries of the pass (retry.h); with `connections` 0, as many as the quickest
// answers of the server call for (transfers_for), more for listings. Sends nothing.
ClientPool make_pool(const SyncConfig& config);

// For tests only: the request time-out of every client built from now on (a pass, a
// resolution), so that a stalled server fails a test in seconds; nothing restores the
// product's own time-out.
void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

}  // namespace velto
