#include "sync/transport/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "sync/core/files.h"
#include "sync/core/text.h"
#include "sync/transport/connection_facts.h"
#include "sync/transport/multiplex.h"
#include "sync/transport/ratelimit.h"

namespace velto {

namespace {

constexpr std::chrono::milliseconds REQUEST_TIMEOUT{600'000};
// Bodies of answers we do not use are read up to this much, so the connection stays
// usable; beyond it the connection is dropped instead.
constexpr std::size_t DISCARD_LIMIT = 64 * 1024;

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

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

// A transfer while it runs: the caller's record and the bookkeeping of the time-outs.
struct Exchange {
  Transfer& t;
  CURL* handle = nullptr;
  std::chrono::milliseconds timeout{REQUEST_TIMEOUT};
  // Moved on by the thread that takes the body while the one that drives the transfer checks
  // it, when the two differ (a stream of a shared connection).
  std::atomic<std::chrono::steady_clock::time_point> deadline;
  std::size_t discarded = 0;
  bool gave_up_body = false;
  bool timed_out = false;
  std::uint64_t counted = 0;  // of the bytes moved, those already added to `t.moved`
  // When the last byte of a request body went, and when the answer's status line came.
  std::optional<std::chrono::steady_clock::time_point> body_sent{};
  std::optional<std::chrono::steady_clock::time_point> answered{};
  long status = 0;  // of the answer a relayed piece of body belongs to; 0: ask the handle
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  Transfer* t = &x->t;
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->answered = true;
    if (!x->answered) x->answered = std::chrono::steady_clock::now();
    t->etag.clear();  // a new response (after an interim one) starts afresh
    t->content_range.clear();
    t->mtime_accepted = false;
  } else if (trim_ascii(line).empty()) {
    long status = 0;
    curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
    // The body gets its own time allowance once the final headers are in.
    if (status >= 200) {
      x->deadline = std::chrono::steady_clock::now() + x->timeout;
      if (t->on_answer && !t->on_answer(status)) return 0;
    }
  } else if (line.size() > 5 && curl_strnequal(line.data(), "etag:", 5)) {
    t->etag = strip_quotes(trim_ascii(line.substr(5)));
  } else if (line.size() > 14 && curl_strnequal(line.data(), "content-range:", 14)) {
    t->content_range = trim_ascii(line.substr(14));
  } else if (line.size() > 11 && curl_strnequal(line.data(), "x-oc-mtime:", 11)) {
    const std::string_view value = trim_ascii(line.substr(11));
    t->mtime_accepted = value.size() == 8 && curl_strnequal(value.data(), "accepted", 8);
  }
  return size * count;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  Transfer* t = &x->t;
  const std::size_t total = size * count;
  long status = x->status;
  if (status == 0) curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
  if (t->keep_body == nullptr || !t->keep_body(status)) {
    x->discarded += total;
    if (x->discarded > DISCARD_LIMIT) {
      x->gave_up_body = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return total;
  }
  if (t->sink == Sink::Text) {
    t->text->append(data, total);
    return total;
  }
  if (t->sink == Sink::Callback) {
    if (!t->consume(data, total)) {
      t->declined = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->limiter) {
      t->limiter->acquire(total);
      x->deadline = std::chrono::steady_clock::now() + x->timeout;
    }
    return total;
  }
  if (t->sink == Sink::File) {
    // Charged per 64 KiB at most, so one wait never exceeds 64 KiB worth of the rate; without
    // a cap, what curl hands over is written at once.
    const std::size_t most = t->limiter ? THROTTLE_CHUNK : total;
    for (std::size_t done = 0; done < total;) {
      const std::size_t piece = std::min(total - done, most);
      if (!write_all(t->out_fd, data + done, piece)) {
        t->own_error = "cannot write " + t->out_name + ": " + system_message(errno);
        return CURL_WRITEFUNC_ERROR;
      }
      done += piece;
      if (t->limiter) t->limiter->acquire(piece);
    }
    // A throttled body is allowed the full time for each read, not for the whole body.
    if (t->limiter) x->deadline = std::chrono::steady_clock::now() + x->timeout;
  }
  return total;
}

std::size_t on_read(char* buf, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  Transfer* t = &x->t;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, t->to_send));
  if (want == 0) return 0;
  Result<std::size_t> got = t->reader->read(buf, want);
  if (!got) {
    t->own_error = got.error().message;
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    t->own_error = "file changed while it was being sent";
    return CURL_READFUNC_ABORT;
  }
  t->to_send -= *got;
  if (t->to_send == 0) x->body_sent = std::chrono::steady_clock::now();
  return *got;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* x = static_cast<Exchange*>(user);
  const auto moved = static_cast<std::uint64_t>(received + sent);
  if (x->t.moved != nullptr && moved > x->counted) {
    x->t.moved->fetch_add(moved - x->counted, std::memory_order_relaxed);
    x->counted = moved;
  }
  if (std::chrono::steady_clock::now() > x->deadline.load()) {
    x->timed_out = true;
    return 1;
  }
  return 0;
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
// for HTTP/2. A request that got no answer, and reads and changes nothing, is sent again on a
// connection of its own (over HTTP/1.1 once HTTP/2 is given up on); `error_text` is the
// handle's error buffer.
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
  if (t.reader != nullptr || !resendable(method)) return rc;
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 0L);
  if (given_up) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  x.deadline = std::chrono::steady_clock::now() + x.timeout;
  x.discarded = 0;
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
  Exchange x{t, h, impl_->timeout, std::chrono::steady_clock::now() + impl_->timeout};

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
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(x.timeout.count()));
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
  if (x.timed_out) return fail(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  if (x.gave_up_body && status != 0) return status;
  const std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    return fail(untrusted_certificate(url, reason, impl_->ca_file));
  }
  if (rc == CURLE_SSL_CONNECT_ERROR && reason.find("wrong version number") != std::string::npos) {
    return fail(plain_http_answer(reason, impl_->server_url, url));
  }
  if (rc == CURLE_SSL_CACERT_BADFILE && !impl_->ca_file.empty()) {
    return fail("cannot use the CA file " + impl_->ca_file + " (" + reason + ")");
  }
  return fail(reason);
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
