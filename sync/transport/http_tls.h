#pragma once

// What a request learns of its connection's TLS, and what to say when the handshake fails:
// apart from http.cpp's transfers, as it changes with certificates and servers' setups.

#include <curl/curl.h>

#include <optional>
#include <string>

#include "sync/transport/http.h"

namespace velto {

// The version of the answer and, after a handshake, the server certificate's expiry: the
// first certificate of the chain is the server's own.
void read_facts(CURL* h, CURLcode rc, ConnectionFacts& facts);

// What to say of a request to `url` that failed with `rc` (curl's `reason`) when the failure
// is one of TLS that the user can mend: a certificate that cannot be verified ("the
// certificate of {host} cannot be verified ({reason}); ..." with what to do), a server that
// answers in plain HTTP, a CA file that cannot be used. `server_url` is the configured one,
// `ca_file` the file of authorities in use (empty: the system's). Nothing for any other.
std::optional<std::string> tls_failure(CURLcode rc, const std::string& reason,
                                       const std::string& url, const std::string& server_url,
                                       const std::string& ca_file);

}  // namespace velto
