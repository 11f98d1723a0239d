#pragma once

// Internal to the HTTP connection (http.cpp): what a request learnt of its connection, and how
// a TLS handshake that failed reads. Nothing outside sync/transport includes it.

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sync/transport/http.h"

namespace velto {

// "the certificate of {host} cannot be verified ({reason}); ..." with what to do: for a
// certificate of another name, the server URL to mend; with `ca_file` (the one in use, or
// empty), that its authorities did not issue it; else the way to trust a private authority.
std::string untrusted_certificate(const std::string& url, const std::string& reason,
                                  const std::string& ca_file);

// What to say when a TLS handshake was answered in plain HTTP, which OpenSSL reads as a record
// of an unknown version: most often a URL written without a scheme, taken as https. Names
// the URL to write instead: `server_url` (or else the request's origin) with http://.
std::string plain_http_answer(const std::string& reason, const std::string& server_url,
                              const std::string& url);

// The version of the answer and, after a handshake, the server certificate's expiry: the
// first certificate of the chain is the server's own.
void read_facts(CURL* h, CURLcode rc, ConnectionFacts& facts);

// What to say of a request to `url` that failed with `rc` (curl's `reason`) when the failure
// is one of TLS that the user can mend: a certificate that cannot be verified
// (untrusted_certificate), a server that answers in plain HTTP (plain_http_answer), a CA file
// that cannot be used. `server_url` is the configured one, `ca_file` the file of authorities
// in use (empty: the system's). Nothing for any other.
std::optional<std::string> tls_failure(CURLcode rc, const std::string& reason,
                                       const std::string& url, const std::string& server_url,
                                       const std::string& ca_file);

}  // namespace velto
