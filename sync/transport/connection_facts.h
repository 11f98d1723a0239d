#pragma once

// Internal to the HTTP connection (http.cpp): what a request learnt of its connection, and how
// a TLS handshake that failed reads. Nothing outside sync/transport includes it.

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sync/transport/http.h"

namespace velto {

// "the certificate of {host} cannot be verified ({reason}); ..." with the way to trust a
// private authority; a name mismatch lands here too: the reason says which.
std::string untrusted_certificate(const std::string& url, const std::string& reason);

// What to say when a TLS handshake was answered in plain HTTP, which OpenSSL reads as a record
// of an unknown version: most often a URL written without a scheme, taken as https. Names
// the URL to write instead: `server_url` (or else the request's origin) with http://.
std::string plain_http_answer(const std::string& reason, const std::string& server_url,
                              const std::string& url);

// The version of the answer and, after a handshake, the server certificate's expiry: the
// first certificate of the chain is the server's own.
void read_facts(CURL* h, CURLcode rc, ConnectionFacts& facts);

}  // namespace velto
