#include "sync/transport/ratelimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

double seconds_since(Clock::time_point start) { return Seconds(Clock::now() - start).count(); }

// A source of `total` bytes that records how much each call was asked for.
struct Source {
  explicit Source(std::size_t total_bytes) : total(total_bytes) {}
  std::size_t total = 0;
  std::size_t given = 0;
  std::vector<std::size_t> asks;

  ThrottledReader::Read reader() {
    return [this](char* buf, std::size_t size) -> Result<std::size_t> {
      asks.push_back(size);
      const std::size_t n = std::min(size, total - given);
      for (std::size_t i = 0; i < n; ++i) buf[i] = 'x';
      given += n;
      return n;
    };
  }
};

TEST(RateLimiter, ACapOfZeroGivesNoLimiter) {
  EXPECT_EQ(RateLimiter::create(0), nullptr);
  const auto limiter = RateLimiter::create(1234);
  ASSERT_NE(limiter, nullptr);
  EXPECT_EQ(limiter->rate(), 1234.0);
}

TEST(RateLimiter, StartsEmptySoTheFirstFullReadWaitsAboutOneSecond) {
  auto limiter = RateLimiter::create(65536);
  Source source(200000);
  ThrottledReader reader(source.reader(), limiter);
  std::vector<char> buf(1 << 20);
  const auto start = Clock::now();
  const Result<std::size_t> got = reader.read(buf.data(), buf.size());
  const double waited = seconds_since(start);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, THROTTLE_CHUNK);  // a large buffer is still filled 64 KiB at a time
  EXPECT_EQ(source.asks, std::vector<std::size_t>{THROTTLE_CHUNK});
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 10.0);
}

TEST(RateLimiter, PacesASequenceOfReadsAtTheRate) {
  // 4 reads of 16 KiB at 32 KiB/s from an empty bucket: at least 2 seconds in all.
  auto limiter = RateLimiter::create(32768);
  Source source(65536);
  ThrottledReader reader(source.reader(), limiter);
  char buf[16384];
  const auto start = Clock::now();
  std::size_t total = 0;
  for (;;) {
    const Result<std::size_t> got = reader.read(buf, sizeof buf);
    ASSERT_TRUE(got);
    if (*got == 0) break;
    total += *got;
  }
  const double waited = seconds_since(start);
  EXPECT_EQ(total, 65536u);
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 20.0);
}

TEST(RateLimiter, ARequestLargerThanOneSecondIsServedOnceTheBucketFills) {
  // At 32768 B/s a single request of 65536 must not wait forever for a one-second bucket.
  auto limiter = RateLimiter::create(32768);
  const auto start = Clock::now();
  limiter->acquire(65536);
  const double waited = seconds_since(start);
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 20.0);
}

TEST(RateLimiter, AcquiringNothingReturnsAtOnceAndReadsWithoutLimiterNeverWait) {
  auto limiter = RateLimiter::create(1);  // one byte a second: any real wait would show
  const auto start = Clock::now();
  limiter->acquire(0);
  EXPECT_LT(seconds_since(start), 5.0);
  Source source(300000);
  ThrottledReader reader(source.reader(), nullptr);
  std::vector<char> buf(1 << 20);
  std::size_t reads = 0;
  for (;;) {
    const Result<std::size_t> got = reader.read(buf.data(), buf.size());
    ASSERT_TRUE(got);
    if (*got == 0) break;
    EXPECT_LE(*got, THROTTLE_CHUNK);
    ++reads;
  }
  EXPECT_EQ(reads, 5u);  // 300000 bytes in pieces of at most 64 KiB
  EXPECT_LT(seconds_since(start), 5.0);
}

TEST(RateLimiter, FailedReadsAndEndOfStreamTakeNoTokens) {
  // Charging the 64 KiB asked for would make each read wait over a minute at this rate.
  auto limiter = RateLimiter::create(1000);
  int calls = 0;
  ThrottledReader reader(
      [&calls](char*, std::size_t) -> Result<std::size_t> {
        if (++calls == 1) return fail("disk on fire");
        return 0;
      },
      limiter);
  char buf[65536];
  const auto start = Clock::now();
  const Result<std::size_t> failed = reader.read(buf, sizeof buf);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk on fire");
  const Result<std::size_t> end = reader.read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  EXPECT_LT(seconds_since(start), 10.0);
}

TEST(RateLimiter, TransfersOfOneDirectionShareOneBucket) {
  // Two readers on one limiter: 2 x 32 KiB at 32 KiB/s take at least 2 seconds together,
  // where two separate limiters would each need only one.
  auto limiter = RateLimiter::create(32768);
  Source first(32768);
  Source second(32768);
  ThrottledReader a(first.reader(), limiter);
  ThrottledReader b(second.reader(), limiter);
  char buf[32768];
  const auto start = Clock::now();
  std::thread other([&] { ASSERT_TRUE(b.read(buf, sizeof buf)); });
  char mine[32768];
  ASSERT_TRUE(a.read(mine, sizeof mine));
  other.join();
  const double waited = seconds_since(start);
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 20.0);
}

TEST(RateLimiter, AnIdleBucketHoldsAtMostOneSecondsWorth) {
  auto limiter = RateLimiter::create(20000);
  // Idle for two seconds' worth of refill; the bucket keeps only one.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto start = Clock::now();
  limiter->acquire(20000);
  const double first = seconds_since(start);
  limiter->acquire(20000);
  const double both = seconds_since(start);
  EXPECT_LT(first, 0.5);
  EXPECT_GE(both, 0.9);
  EXPECT_LT(both, 10.0);
}

}  // namespace
}  // namespace velto
