#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/error.h"
#include "sync/core/records.h"

namespace velto {

class Multiplexer;
class RateLimiter;
class ThrottledReader;

// What a request learnt about the connection it went over, for a report on the server.
struct ConnectionFacts {
  int http_major = 0;                // the HTTP version of the answer: 1, 2 or 3; 0 without one
  bool certificate_refused = false;  // the server's TLS certificate failed verification
  // When the server's certificate stops being valid, when a TLS handshake showed it.
  std::optional<std::int64_t> certificate_expires_ms;
};

// Where the body of an answer goes.
enum class Sink { Discard, Text, File, Callback };

// What one request sends and where its answer goes; filled in by the request with what it
// learnt on the way.
struct Transfer {
  // Which statuses have a body worth keeping; any other body is read and dropped, up to a
  // limit beyond which the connection is given up instead.
  bool (*keep_body)(long status) = nullptr;
  Sink sink = Sink::Discard;
  std::string* text = nullptr;  // Sink::Text
  int out_fd = -1;              // Sink::File: written as it arrives
  std::string out_name;         // the file as error messages show it
  // Sink::Callback: takes each piece as it arrives; false stops the transfer (`declined`).
  std::function<bool(const char* data, std::size_t size)> consume;
  std::shared_ptr<RateLimiter> limiter;  // paid for each piece written or consumed

  std::atomic<std::uint64_t>* moved = nullptr;  // adds up the body bytes sent and received

  ThrottledReader* reader = nullptr;  // the request body, exactly `to_send` bytes
  std::uint64_t to_send = 0;

  ConnectionFacts* facts = nullptr;  // filled in when given (the certificate chain is read then)

  bool answered = false;  // a status line came from the server
  // Called once the headers of the final answer are in, before its body; false stops the
  // transfer there, as a failure (`own_error` says why, when set).
  std::function<bool(long status)> on_answer;

  std::string etag;             // the ETag header of the final answer, unquoted
  std::string content_range;    // its Content-Range header, trimmed
  bool mtime_accepted = false;  // its X-OC-MTime header says "accepted"
  // Its Retry-After header as a wait from when it came (a date in the past is no wait); none
  // without one, or with one of neither form.
  std::optional<std::chrono::milliseconds> retry_after;
  std::optional<std::string> own_error;  // why this side stopped the transfer, if it did
  bool declined = false;                 // `consume` wanted no more; not a failure
};

// The quickest answer a server gave over any of the connections that share this: from the
// start of a request, once its connection is made, to the first byte of its answer. The
// quickest is one round trip and the least work the server does. Every method may be called
// from any thread.
class RoundTrip {
 public:
  void note(std::chrono::microseconds answer_time);
  // Nothing until an answer has come.
  std::optional<std::chrono::microseconds> shortest() const;

 private:
  std::atomic<std::int64_t> shortest_us_{-1};
};

// One HTTP connection to one server, kept open from request to request, with Basic
// authentication on every request, no redirects followed and only http and https spoken.
class HttpConnection {
 public:
  HttpConnection(std::string user, std::string password);
  ~HttpConnection();
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;

  // Sends one request and returns the final status. A failure is the transport's own words
  // (or `own_error`, or a time-out): no status arrived, or the body could not be taken. A
  // certificate that fails verification reads "the certificate of {host} cannot be verified
  // ({curl's reason}); ..." with what to do: for a certificate of another name, the server
  // URL to mend; with a CA file, that its authorities did not issue it; else the way to trust
  // a private authority.
  // The time-out runs to the headers, then again for the body (for each piece of a
  // throttled body). Connecting may take CONNECT_LIMIT at most, and a request that moves no
  // byte either way for the stall limit is dropped ("Timeout was reached").
  // A failure of the network carries Error::fault: NetFault::Unreachable when no connection
  // was made (refused, no such host, connecting too slow), NetFault::Broken when it broke,
  // was reset or stalled after it was made; the bytes such a request counted into `moved`
  // are taken back, as it is sent again or its transfer fails. An answer that broke off in a
  // body that `keep_body` does not keep is no failure: its status is returned.
  [[nodiscard]] Result<long> perform(std::string_view method, const std::string& url,
                                     const std::vector<std::string>& headers, Transfer& t);

  // `text` percent-encoded as one URL path segment.
  std::string escape(std::string_view text) const;

  void set_timeout(std::chrono::milliseconds timeout);
  // How long a request may move no byte before it is dropped (STALL_LIMIT unless set); never
  // longer than the time-out.
  void set_stall_limit(std::chrono::milliseconds limit);

  // Notes the answer time of every request that gets an answer into `times`.
  void set_round_trip(std::shared_ptr<RoundTrip> times);

  // Servers are verified against the authorities in this PEM file alone, not the system's;
  // "" goes back to the system's. Verification itself is never off. A certificate that fails
  // it, or a file that cannot be used, fails the request with a message that says so.
  void set_ca_file(std::string path);

  // The server's URL as the user gave it (normalised), for a message that tells how to write
  // it: a TLS handshake answered in plain HTTP fails with curl's words and "(the server
  // answers in plain HTTP, not HTTPS: write the server URL as http://...)".
  void name_server(std::string url);

  // HttpVersion::One asks for HTTP/1.1 alone; otherwise curl offers HTTP/2 over https.
  void set_http(HttpVersion http);
  // Requests this connection would send over https go as streams of the multiplexer's shared
  // connection where it carries them (see Multiplexer); this connection's own otherwise.
  void share_multiplexer(std::shared_ptr<Multiplexer> mux);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "%" and two hex digits become that byte; any other "%" and "+" stay as they are.
std::string percent_decode(std::string_view text);

// The longest a connection may take to be made.
inline constexpr std::chrono::milliseconds CONNECT_LIMIT{15'000};
// How long a request may move no byte, by default.
inline constexpr std::chrono::milliseconds STALL_LIMIT{60'000};

// A Retry-After value as a wait from `now_ms` (ms since 1970): a number of seconds, or an
// HTTP date (a date already past is no wait); nothing for a value of neither form.
std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value,
                                                          std::int64_t now_ms);

}  // namespace velto
