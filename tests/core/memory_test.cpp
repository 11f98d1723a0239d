#include "sync/core/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace velto {
namespace {

TEST(ReleasedPrefix, GivesBackTheWholePagesPassedABatchAtATime) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t batch = ReleasedPrefix::BATCH;
  std::vector<unsigned char> memory(3 * batch + 2 * page, 0xab);
  // The array starts inside a page that it shares with memory before it.
  unsigned char* const a =
      memory.data() + (page - reinterpret_cast<std::uintptr_t>(memory.data()) % page);
  unsigned char* const begin = a + 100;
  ReleasedPrefix prefix(begin);
  struct Case {
    std::size_t passed;    // from `a`
    std::size_t zeros_to;  // the pages from the second to here read as zeros; 0: none
  };
  const Case cases[] = {
      {100 + batch - page, 0},           // less than a batch: nothing yet
      {batch + 110, batch},              // the page `end` falls in stays
      {2 * batch - 1, batch},            // less than a batch more
      {2 * batch + page / 2, 2 * batch}  // that page goes now, with the rest of the batch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passed);
    prefix.passed(a + c.passed);
    std::size_t wrong = 0;
    for (unsigned char* at = memory.data(); at != memory.data() + memory.size(); ++at) {
      const bool zero = at >= a + page && at < a + c.zeros_to;
      wrong += *at != (zero ? 0 : 0xab) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace velto
