// The bytes of each stream between the multiplexer's thread and the thread that asked for the
// transfer (Multiplexer::perform): curl's callbacks on one side, the request's hooks on the
// other.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "sync/transport/multiplex.h"

namespace velto {

namespace {

// Body bytes that wait for the asking thread before the stream is paused, and request body
// bytes read ahead of curl: enough for the pieces curl and a reader hand over at once.
constexpr std::size_t RELAYED_LIMIT = 256 * 1024;
constexpr std::size_t READ_AHEAD = 128 * 1024;
constexpr std::size_t FILL_PIECE = 64 * 1024;
constexpr long STREAM_BUFFER = 16 * 1024;

}  // namespace

std::size_t relay_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Relay*>(user);
  const std::size_t total = size * count;
  const std::size_t took = r->hooks->header(data, total);
  if (took != total || !r->hooks->answer) return took;
  const std::string_view line(data, total);
  if (line != "\r\n" && line != "\n") return took;
  long status = 0;
  curl_easy_getinfo(r->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return took;
  std::lock_guard<std::mutex> lock(r->owner->mutex_);
  r->answer = status;
  r->changed.notify_one();
  return took;
}

std::size_t relay_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Relay*>(user);
  const std::size_t total = size * count;
  long status = 0;
  curl_easy_getinfo(r->handle, CURLINFO_RESPONSE_CODE, &status);
  std::lock_guard<std::mutex> lock(r->owner->mutex_);
  if (r->cancel_asked) return CURL_WRITEFUNC_ERROR;
  // The asking thread decides on the answer before it sees any of the body.
  if (r->answer || r->incoming.size() >= RELAYED_LIMIT) {
    r->write_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  r->status = status;
  // The asking thread takes all there is each time it wakes: only the first piece wakes it.
  if (r->incoming.empty()) r->changed.notify_one();
  r->incoming.append(data, total);
  return total;
}

std::size_t relay_read(char* buf, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Relay*>(user);
  std::lock_guard<std::mutex> lock(r->owner->mutex_);
  if (r->cancel_asked || r->read_failed) return CURL_READFUNC_ABORT;
  if (r->sent < r->outgoing.size()) {
    const std::size_t unsent = r->outgoing.size() - r->sent;
    const std::size_t n = std::min(size * count, unsent);
    std::memcpy(buf, r->outgoing.data() + r->sent, n);
    r->sent += n;
    if (r->sent == r->outgoing.size()) {
      r->outgoing.clear();
      r->sent = 0;
    }
    // The asking thread reads ahead while less than READ_AHEAD waits: wake it as that begins.
    if (unsent >= READ_AHEAD && unsent - n < READ_AHEAD) r->changed.notify_one();
    return n;
  }
  if (r->read_end) return 0;
  r->read_paused = true;
  r->changed.notify_one();
  return CURL_READFUNC_PAUSE;
}

std::optional<CURLcode> Multiplexer::perform(CURL* handle, const RelayHooks& hooks) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!start_thread()) return std::nullopt;
  }
  Relay r;
  r.owner = this;
  r.handle = handle;
  r.hooks = &hooks;
  r.uploading = static_cast<bool>(hooks.fill);
  curl_easy_setopt(handle, CURLOPT_PRIVATE, &r);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, relay_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, relay_write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &r);
  if (r.uploading) {
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, relay_read);
    curl_easy_setopt(handle, CURLOPT_READDATA, &r);
  }
  // New requests wait for the connection that is being made rather than making their own.
  curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
  // Pieces of the size of HTTP/2's frames: a hundred streams need no larger buffers each.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, STREAM_BUFFER);
  curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, STREAM_BUFFER);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  std::string taken;
  std::string piece;
  std::unique_lock<std::mutex> lock(mutex_);
  adding_.push_back(&r);
  wake();
  for (;;) {
    r.changed.wait(lock, [&] {
      return r.done || r.answer || !r.incoming.empty() ||
             (r.uploading && !r.read_end && !r.read_failed && !r.cancel_asked &&
              r.outgoing.size() - r.sent < READ_AHEAD);
    });
    if (r.answer) {
      const long status = *r.answer;
      lock.unlock();
      const bool go = hooks.answer(status);
      lock.lock();
      r.answer.reset();
      if (!go) {
        // A body that is already complete cannot be stopped; the answer still fails it.
        if (r.done) r.result = CURLE_WRITE_ERROR;
        cancel(r, CURLE_WRITE_ERROR);
      } else if (r.write_paused) {
        resume(r);
      }
      continue;
    }
    if (!r.incoming.empty()) {
      taken.swap(r.incoming);
      const long status = r.status;
      const bool cancelled = r.cancel_asked;
      lock.unlock();
      // After a stop, the rest of the body is dropped, as curl drops it.
      const std::size_t took =
          cancelled ? taken.size() : hooks.body(status, taken.data(), taken.size());
      const bool refused = took != taken.size();
      taken.clear();
      lock.lock();
      if (refused) {
        if (r.done) r.result = CURLE_WRITE_ERROR;
        cancel(r, CURLE_WRITE_ERROR);
      } else if (r.write_paused) {
        resume(r);
      }
      continue;
    }
    if (r.uploading && !r.done && !r.read_end && !r.read_failed && !r.cancel_asked &&
        r.outgoing.size() - r.sent < READ_AHEAD) {
      lock.unlock();
      piece.resize(
          static_cast<std::size_t>(std::clamp<std::uint64_t>(hooks.body_bytes, 1, FILL_PIECE)));
      const std::size_t got = hooks.fill(piece.data(), piece.size());
      lock.lock();
      if (got == CURL_READFUNC_ABORT || got > piece.size()) {
        r.read_failed = true;
      } else if (got == 0) {
        r.read_end = true;
      } else {
        // What curl took already goes first, so that the buffer holds what is still to send.
        r.outgoing.erase(0, r.sent);
        r.sent = 0;
        r.outgoing.append(piece.data(), got);
      }
      if (r.read_paused) resume(r);
      continue;
    }
    if (r.done) break;
  }
  const CURLcode result = r.result;
  lock.unlock();
  curl_easy_setopt(handle, CURLOPT_PRIVATE, nullptr);
  return result;
}

}  // namespace velto
