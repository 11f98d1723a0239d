#include "sync/transport/ratelimit.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace velto {

std::shared_ptr<RateLimiter> RateLimiter::create(std::uint64_t bytes_per_second) {
  if (bytes_per_second == 0) return nullptr;
  return std::make_shared<RateLimiter>(static_cast<double>(bytes_per_second));
}

RateLimiter::RateLimiter(double rate) : rate_(rate) {
  bucket_.last_refill = std::chrono::steady_clock::now();
}

void RateLimiter::acquire(std::size_t n) {
  const double want = static_cast<double>(n);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now > bucket_.last_refill) {
      const std::chrono::duration<double> elapsed = now - bucket_.last_refill;
      bucket_.tokens += elapsed.count() * rate_;
    }
    bucket_.last_refill = now;
    // A request larger than one second's worth must still fit once enough time has passed.
    bucket_.tokens = std::min(bucket_.tokens, std::max(rate_, want));
    if (bucket_.tokens >= want) {
      bucket_.tokens -= want;
      return;
    }
    const std::chrono::duration<double> wait((want - bucket_.tokens) / rate_);
    // Other transfers sharing the bucket must not be blocked behind this sleep.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
    lock.lock();
  }
}

ThrottledReader::ThrottledReader(Read inner, std::shared_ptr<RateLimiter> limiter)
    : inner_(std::move(inner)), limiter_(std::move(limiter)) {}

Result<std::size_t> ThrottledReader::read(char* buf, std::size_t size) {
  // Capped so that a single wait never exceeds 64 KiB worth of the rate.
  const std::size_t ask = std::min(size, THROTTLE_CHUNK);
  Result<std::size_t> got = inner_(buf, ask);
  if (!got) return got;
  // Charged after the bytes arrived, for what was delivered rather than what was asked.
  if (*got > 0 && limiter_) limiter_->acquire(*got);
  return got;
}

}  // namespace velto
