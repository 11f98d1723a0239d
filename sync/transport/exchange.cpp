#include "sync/transport/exchange.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <string_view>

#include "sync/core/files.h"
#include "sync/core/text.h"
#include "sync/transport/ratelimit.h"

namespace velto {

namespace {

// Bodies of answers we do not use are read up to this much, so the connection stays
// usable; beyond it the connection is dropped instead.
constexpr std::size_t DISCARD_LIMIT = 64 * 1024;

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

// The asking thread at work on a piece of the transfer (Exchange::busy) while it lives; a byte
// moved once it is done.
class Busy {
 public:
  explicit Busy(Exchange& x) : x_(x) { x_.busy = true; }
  ~Busy() {
    x_.last_move = std::chrono::steady_clock::now();
    x_.busy = false;
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Exchange& x_;
};

}  // namespace

void Exchange::restart() {
  const auto now = std::chrono::steady_clock::now();
  deadline = now + timeout;
  last_move = now;
  last_total = 0;
  discarded = 0;
}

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

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  Transfer* t = &x->t;
  const std::size_t total = size * count;
  const Busy busy(*x);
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
  // A throttled read may wait its turn: the wait is no stall.
  const Busy busy(*x);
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
  const auto now = std::chrono::steady_clock::now();
  if (moved != x->last_total) {
    x->last_total = moved;
    x->last_move = now;
  }
  const bool stalled = !x->busy.load() && now - x->last_move.load() > x->stall;
  if (now > x->deadline.load() || stalled) {
    x->timed_out = true;
    return 1;
  }
  return 0;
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

}  // namespace velto
