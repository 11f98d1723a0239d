#include "sync/transport/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <utility>

#include "sync/core/files.h"
#include "sync/core/text.h"
#include "sync/transport/http_tls.h"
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

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A transfer while it runs: the caller's record and the bookkeeping of the time-outs.
struct Exchange {
  Transfer& t;
  CURL* handle = nullptr;
  std::chrono::milliseconds timeout{REQUEST_TIMEOUT};
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds stall{STALL_LIMIT};
  // When a byte last moved either way, and how many body bytes had moved then.
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  std::uint64_t last_total = 0;
  std::size_t discarded = 0;
  bool gave_up_body = false;
  bool timed_out = false;
  std::uint64_t counted = 0;  // of the bytes moved, those already added to `t.moved`
  // When the last byte of a request body went, and when the answer's status line came.
  std::optional<std::chrono::steady_clock::time_point> body_sent{};
  std::optional<std::chrono::steady_clock::time_point> answered{};
  bool final_status = false;  // the headers of the final answer are all in
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  Transfer* t = &x->t;
  const std::string_view line(data, size * count);
  x->last_move = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    t->answered = true;
    if (!x->answered) x->answered = std::chrono::steady_clock::now();
    t->etag.clear();  // a new response (after an interim one) starts afresh
    t->content_range.clear();
    t->mtime_accepted = false;
    t->retry_after.reset();
  } else if (line.size() > 12 && curl_strnequal(line.data(), "retry-after:", 12)) {
    t->retry_after = retry_after_wait(trim_ascii(line.substr(12)), wall_clock_ms());
  } else if (trim_ascii(line).empty()) {
    long status = 0;
    curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
    // The body gets its own time allowance once the final headers are in.
    if (status >= 200) {
      x->final_status = true;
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
  long status = 0;
  curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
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
      x->deadline = x->last_move = std::chrono::steady_clock::now();
      x->deadline += x->timeout;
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
    if (t->limiter) {
      x->deadline = x->last_move = std::chrono::steady_clock::now();
      x->deadline += x->timeout;
    }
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
  // A throttled read may have waited its turn: the wait is no stall.
  x->last_move = std::chrono::steady_clock::now();
  if (t->to_send == 0) x->body_sent = x->last_move;
  return *got;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* x = static_cast<Exchange*>(user);
  const auto moved = static_cast<std::uint64_t>(received + sent);
  if (x->t.moved != nullptr && moved > x->counted) {
    x->t.moved->fetch_add(moved - x->counted, std::memory_order_relaxed);
    x->counted = moved;
  }
  const auto now = std::chrono::steady_clock::now();
  if (moved != x->last_total) {
    x->last_total = moved;
    x->last_move = now;
  }
  if (now > x->deadline || now - x->last_move > x->stall) {
    x->timed_out = true;
    return 1;
  }
  return 0;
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

  const CURLcode rc = curl_easy_perform(h);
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

std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value,
                                                          std::int64_t now_ms) {
  value = trim_ascii(value);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc() && end == value.data() + value.size()) {
    // A day is more than any caller waits; the bound keeps the arithmetic in range.
    return std::chrono::milliseconds(std::min<std::uint64_t>(seconds, 86'400) * 1000);
  }
  if (ec == std::errc::result_out_of_range) return std::chrono::milliseconds(86'400'000);
  const std::string text(value);
  const std::time_t date = curl_getdate(text.c_str(), nullptr);
  if (date == -1) return std::nullopt;
  const std::int64_t wait = static_cast<std::int64_t>(date) * 1000 - now_ms;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(wait, 0, 86'400'000));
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
