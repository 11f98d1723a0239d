#include "sync/transport/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "sync/transport/connection_facts.h"
#include "sync/transport/exchange.h"
#include "sync/transport/multiplex.h"
#include "sync/transport/retry.h"

namespace velto {

namespace {

struct CurlDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

CURL* new_handle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

// What a failed transfer's code says of the network: nothing, a connection that could not be
// made, or one that broke once made.
NetFault fault_of(CURL* h, CURLcode rc, bool timed_out) {
  // Without a connection made, curl has not got as far as the start of the transfer.
  curl_off_t ready = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &ready);
  const NetFault timed = ready > 0 ? NetFault::Broken : NetFault::Unreachable;
  if (timed_out) return timed;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return NetFault::Unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return timed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return NetFault::Broken;
    default:
      return NetFault::None;
  }
}

// From the request sent, its body included, to the status line of the answer: neither the
// handshakes of a new connection nor the answer's body count.
void note_answer_time(CURL* h, const Exchange& x, RoundTrip& times) {
  if (x.t.reader != nullptr) {
    if (x.body_sent && x.answered && *x.answered >= *x.body_sent) {
      times.note(std::chrono::duration_cast<std::chrono::microseconds>(*x.answered - *x.body_sent));
    }
    return;
  }
  // Without a body, curl's first byte received is the answer's.
  curl_off_t sent = 0;
  curl_off_t answered = 0;
  if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK &&
      curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &answered) == CURLE_OK &&
      answered >= sent && answered > 0) {
    times.note(std::chrono::microseconds(answered - sent));
  }
}

bool resendable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PROPFIND";
}

// What a request fails with when its connection breaks or the server resets its stream.
bool stream_fault(CURLcode rc) {
  switch (rc) {
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

// Runs the transfer set up on `h`: as a stream of the shared connection where `mux` carries
// the URL, with every callback of the request still on this thread; else on the handle's own
// connection. A broken connection or a reset stream fails only its request. A server whose
// connection failed after its handshake, before any answer came over HTTP/2, is given up on
// for HTTP/2. A request that got no answer, and reads and changes nothing, is sent again at
// once on a connection of its own (over HTTP/1.1 once HTTP/2 is given up on), where the retries
// of the request under way allow (take_quick_resend): a stream of a shared connection fails for
// what happens to the others, which says little of the server, so the request meets the retry
// policy's waits and counts of faults only if that copy fails too. `error_text` is the handle's
// error buffer.
CURLcode drive(CURL* h, Exchange& x, Multiplexer* mux, std::string_view method,
               const std::string& url, char* error_text) {
  if (mux == nullptr || !mux->carries(url)) return curl_easy_perform(h);
  Transfer& t = x.t;
  if (t.reader != nullptr && t.to_send >= Multiplexer::OWN_CONNECTION_BODY) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    mux->enter_own();
    const CURLcode rc = curl_easy_perform(h);
    mux->leave_own();
    return rc;
  }
  const bool proven = mux->multiplexing();
  std::function<bool(long)> on_answer = std::move(t.on_answer);
  t.on_answer = nullptr;
  RelayHooks hooks;
  hooks.header = [&x](char* data, std::size_t size) { return on_header(data, 1, size, &x); };
  if (on_answer) hooks.answer = on_answer;
  hooks.body = [&x](long status, char* data, std::size_t size) {
    x.status = status;
    return on_body(data, 1, size, &x);
  };
  if (t.reader != nullptr) {
    hooks.fill = [&x](char* buf, std::size_t size) { return on_read(buf, 1, size, &x); };
    hooks.body_bytes = t.to_send;
  }
  const std::optional<CURLcode> relayed = mux->perform(h, hooks);
  t.on_answer = std::move(on_answer);
  x.status = 0;
  if (!relayed) return curl_easy_perform(h);
  const CURLcode rc = *relayed;
  long version = CURL_HTTP_VERSION_NONE;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  mux->learn(version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_NONE ? 0 : 1);
  curl_off_t handshake = 0;
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshake);
  if (!stream_fault(rc) || t.answered || x.timed_out || t.own_error) return rc;
  bool given_up = false;
  if (!proven && !mux->multiplexing() && handshake > 0) {
    given_up = mux->give_up(url, error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
  }
  if (t.reader != nullptr || !resendable(method) || !take_quick_resend()) return rc;
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 0L);
  if (given_up) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  x.restart();
  error_text[0] = '\0';
  return curl_easy_perform(h);
}

}  // namespace

void RoundTrip::note(std::chrono::microseconds answer_time) {
  const std::int64_t us = std::max<std::int64_t>(0, answer_time.count());
  std::int64_t best = shortest_us_.load(std::memory_order_relaxed);
  while ((best < 0 || us < best) &&
         !shortest_us_.compare_exchange_weak(best, us, std::memory_order_relaxed)) {
  }
}

std::optional<std::chrono::microseconds> RoundTrip::shortest() const {
  const std::int64_t us = shortest_us_.load(std::memory_order_relaxed);
  if (us < 0) return std::nullopt;
  return std::chrono::microseconds(us);
}

struct HttpConnection::Impl {
  std::string user;
  std::string password;
  CurlPtr http;
  std::chrono::milliseconds timeout{REQUEST_TIMEOUT};
  std::chrono::milliseconds stall{STALL_LIMIT};
  std::string ca_file;
  std::shared_ptr<RoundTrip> round_trip;
  std::string server_url;
  HttpVersion version = HttpVersion::Auto;
  std::shared_ptr<Multiplexer> mux;
};

HttpConnection::HttpConnection(std::string user, std::string password)
    : impl_(std::make_unique<Impl>()) {
  impl_->user = std::move(user);
  impl_->password = std::move(password);
  impl_->http.reset(new_handle());
}

HttpConnection::~HttpConnection() = default;
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;

void HttpConnection::set_timeout(std::chrono::milliseconds timeout) { impl_->timeout = timeout; }

void HttpConnection::set_stall_limit(std::chrono::milliseconds limit) { impl_->stall = limit; }

void HttpConnection::set_ca_file(std::string path) { impl_->ca_file = std::move(path); }

void HttpConnection::set_round_trip(std::shared_ptr<RoundTrip> times) {
  impl_->round_trip = std::move(times);
}
void HttpConnection::name_server(std::string url) { impl_->server_url = std::move(url); }

void HttpConnection::set_http(HttpVersion http) { impl_->version = http; }

void HttpConnection::share_multiplexer(std::shared_ptr<Multiplexer> mux) {
  impl_->mux = std::move(mux);
}

std::string HttpConnection::escape(std::string_view text) const {
  char* escaped = curl_easy_escape(impl_->http.get(), text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

Result<long> HttpConnection::perform(std::string_view method, const std::string& url,
                                     const std::vector<std::string>& headers, Transfer& t) {
  CURL* h = impl_->http.get();
  if (h == nullptr) return fail("cannot create an HTTP client");
  // Reset keeps the live connection, so a whole pass runs over one connection.
  curl_easy_reset(h);
  char error_text[CURL_ERROR_SIZE] = "";
  SlistPtr list;
  // Without this, curl waits for a "100 Continue" before sending a PUT body.
  list.reset(curl_slist_append(list.release(), "Expect:"));
  for (const std::string& header : headers) {
    list.reset(curl_slist_append(list.release(), header.c_str()));
  }
  const std::string method_text(method);
  Exchange x{t, h, impl_->timeout, std::chrono::steady_clock::now() + impl_->timeout,
             std::min(impl_->stall, impl_->timeout)};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Always on: nothing in the program turns verification off.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, impl_->ca_file.c_str());
    // The file replaces the system's authorities instead of adding to them.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_USERNAME, impl_->user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, impl_->password.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(CONNECT_LIMIT, x.timeout).count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (t.reader != nullptr) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.to_send));
  }
  if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  if (t.facts != nullptr) curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  if (impl_->version == HttpVersion::One ||
      (impl_->version == HttpVersion::Auto && url.starts_with("https://") && http2_given_up(url))) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }

  const CURLcode rc = drive(h, x, impl_->mux.get(), method, url, error_text);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (impl_->round_trip && status != 0) note_answer_time(h, x, *impl_->round_trip);
  if (t.facts != nullptr) read_facts(h, rc, *t.facts);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (rc == CURLE_OK || t.declined) return status;
  if (t.own_error) return fail(*t.own_error);
  if (x.gave_up_body && status != 0 && !x.timed_out) return status;
  const NetFault fault = fault_of(h, rc, x.timed_out);
  // The final status came, and the body that broke off would have been dropped anyway: the
  // status is what the server did (a PUT answered 201 was stored, whatever followed).
  const bool body_unwanted = t.keep_body == nullptr || !t.keep_body(status);
  if (fault == NetFault::Broken && x.final_status && body_unwanted) return status;
  // Counted again when it is sent again.
  if (fault != NetFault::None && t.moved != nullptr) {
    t.moved->fetch_sub(x.counted, std::memory_order_relaxed);
  }
  if (x.timed_out) return fail_with_fault(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), fault);
  const std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
  std::optional<std::string> tls = tls_failure(rc, reason, url, impl_->server_url, impl_->ca_file);
  if (tls) return fail(std::move(*tls));
  return fail_with_fault(reason, fault);
}

std::string percent_decode(std::string_view s) {
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, s.data(), static_cast<int>(s.size()), &length);
  if (decoded == nullptr) return std::string(s);
  std::string out(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  return out;
}

}  // namespace velto
