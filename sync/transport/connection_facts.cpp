/*
 * Turns what libcurl knows after a request into recorded facts and into advice a user can act on.
 * read_facts copies the HTTP version and the certificate's expiry off the handle, while
 * tls_failure picks a message by curl's code. The code alone is too coarse in places, so the text
 * of `reason` is searched as well; should a TLS library word it differently, the user gets more
 * general advice, or none from here.
 */
#include "sync/transport/connection_facts.h"

#include <ctime>
#include <memory>
#include <string_view>

namespace velto {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// The host part of `url`, or the whole URL when it has none.
std::string host_of(const std::string& url) {
  UrlPtr parsed(curl_url());
  char* host = nullptr;
  // Without flags curl guesses no scheme, so a URL written without one fails to parse and is
  // returned whole.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return url;
  }
  std::string out(host);
  // curl allocated the string, so it is copied first and then released with curl's own function.
  curl_free(host);
  return out;
}

// "Mar  5 12:00:00 2035 GMT", as OpenSSL writes a certificate's dates, in ms since 1970.
std::optional<std::int64_t> certificate_time(const char* text) {
  std::tm parts{};
  const char* rest = ::strptime(text, "%b %d %H:%M:%S %Y", &parts);
  if (rest == nullptr) return std::nullopt;
  // The format stops before "GMT", which stays unread; timegm takes the fields as UTC, where
  // mktime would shift them by the local zone.
  const std::time_t seconds = ::timegm(&parts);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds) * 1000;
}

}  // namespace

// A name mismatch lands here too: no authority file mends that, so it is not advised then; nor
// once one is in use, whose authorities are then the ones that did not vouch for it.
std::string untrusted_certificate(const std::string& url, const std::string& reason,
                                  const std::string& ca_file) {
  const std::string text =
      "the certificate of " + host_of(url) + " cannot be verified (" + reason + "); ";
  // Tested before `ca_file`, so a wrong name gets the URL advice even when an authority file is in
  // use.
  if (reason.find("subject name") != std::string::npos ||
      reason.find("target host name") != std::string::npos) {
    return text +
           "it is not for that host name: write the server URL with a name the certificate "
           "is for";
  }
  if (!ca_file.empty()) {
    return text + "the certificate authorities in " + ca_file + " did not issue it";
  }
  return text +
         "if the server uses a private certificate authority, pass its certificate with "
         "--ca-file PATH (login stores it)";
}

std::string plain_http_answer(const std::string& reason, const std::string& server_url,
                              const std::string& url) {
  constexpr std::string_view HTTPS = "https://";
  std::string rest;
  if (server_url.starts_with(HTTPS)) {
    rest = server_url.substr(HTTPS.size());
  } else if (url.starts_with(HTTPS)) {
    rest = url.substr(HTTPS.size(), url.find('/', HTTPS.size()) - HTTPS.size());
  }
  return reason + " (the server answers in plain HTTP, not HTTPS: write the server URL as http://" +
         rest + ")";
}

void read_facts(CURL* h, CURLcode rc, ConnectionFacts& facts) {
  long version = CURL_HTTP_VERSION_NONE;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  if (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) facts.http_major = 1;
  if (version == CURL_HTTP_VERSION_2_0) facts.http_major = 2;
  if (version == CURL_HTTP_VERSION_3) facts.http_major = 3;
  // Set ahead of the early return below, since a refused certificate may come with no chain to
  // read.
  facts.certificate_refused = rc == CURLE_PEER_FAILED_VERIFICATION;
  curl_certinfo* chain = nullptr;
  // The list belongs to the handle and is not freed here; it is empty unless certificate details
  // were requested for the transfer.
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &chain) != CURLE_OK || chain == nullptr ||
      chain->num_of_certs < 1) {
    return;
  }
  constexpr std::string_view EXPIRES = "Expire date:";
  for (const curl_slist* item = chain->certinfo[0]; item != nullptr; item = item->next) {
    const std::string_view line(item->data);
    if (line.starts_with(EXPIRES)) {
      // curl's list strings end in a null, so the pointer just past the label is a complete C
      // string for the date parser.
      facts.certificate_expires_ms = certificate_time(item->data + EXPIRES.size());
    }
  }
}

std::optional<std::string> tls_failure(CURLcode rc, const std::string& reason,
                                       const std::string& url, const std::string& server_url,
                                       const std::string& ca_file) {
  if (rc == CURLE_PEER_FAILED_VERIFICATION) return untrusted_certificate(url, reason, ca_file);
  // This code covers many handshake failures; only the wording singles out a plain HTTP answer,
  // and the rest fall through to nullopt.
  if (rc == CURLE_SSL_CONNECT_ERROR && reason.find("wrong version number") != std::string::npos) {
    return plain_http_answer(reason, server_url, url);
  }
  if (rc == CURLE_SSL_CACERT_BADFILE && !ca_file.empty()) {
    return "cannot use the CA file " + ca_file + " (" + reason + ")";
  }
  return std::nullopt;
}

}  // namespace velto
