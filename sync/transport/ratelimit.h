#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "sync/core/error.h"

namespace velto {

// A token bucket of one token per byte, shared by every transfer of one direction.
class RateLimiter {
 public:
  // No limiter for a cap of 0; otherwise an empty bucket refilled at `bytes_per_second`.
  static std::shared_ptr<RateLimiter> create(std::uint64_t bytes_per_second);

  // Blocks until `n` tokens can be taken, then takes them. The lock is never held while
  // sleeping. The bucket holds at most max(rate, n) tokens.
  void acquire(std::size_t n);

  double rate() const { return rate_; }

  explicit RateLimiter(double rate);

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last_refill;
  };
  std::mutex mutex_;
  Bucket bucket_;
  const double rate_;
};

inline constexpr std::size_t THROTTLE_CHUNK = 64 * 1024;

// Reads at most 64 KiB at a time from `inner` and pays the limiter for the bytes delivered
// (nothing for errors or end of stream). Without a limiter it only splits reads.
class ThrottledReader {
 public:
  // Fills up to `size` bytes of `buf`; 0 at end of stream.
  using Read = std::function<Result<std::size_t>(char* buf, std::size_t size)>;

  ThrottledReader(Read inner, std::shared_ptr<RateLimiter> limiter);
  [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size);

 private:
  Read inner_;
  std::shared_ptr<RateLimiter> limiter_;
};

}  // namespace velto
