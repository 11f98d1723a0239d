#pragma once

#include <cstddef>
#include <cstdint>

namespace velto {

// How the allocator is told to keep a large pass small: freed pages given back, the pages of
// records no longer read, and one pool for every thread.

// Gives the pages that freed memory leaves whole back to the system. The allocator keeps them
// otherwise: the short-lived indexes of a pass over a large tree would stay resident beside
// the long-lived records that come after them.
void release_free_memory();

// Gives the whole pages between `begin` and `end` back to the system while the memory stays
// allocated: what is there reads as zeros afterwards. For the records of a large array that
// will not be read again, such as the operations of a plan once they are settled.
void release_pages(const void* begin, const void* end);

// Gives back the pages of an array's records as a growing prefix of them is read no more:
// each page once, and only when a batch of them is passed, so that a prefix that grows by one
// record at a time costs a call per batch, not a call per record that walks the whole prefix.
class ReleasedPrefix {
 public:
  static constexpr std::size_t BATCH = std::size_t{64} << 10;

  explicit ReleasedPrefix(const void* begin);
  // The records before `end` are read no more.
  void passed(const void* end);

 private:
  std::uintptr_t begin_;
  std::uintptr_t released_;  // whole pages below this are given back
};

// Has every thread allocate from one pool. The allocator otherwise gives each thread that
// lists or transfers a pool of its own, and each keeps the memory its thread freed: a tree
// listed over eight connections would cost a third more. The threads wait on the network,
// not on each other's allocations. Called once, before any thread starts.
void share_one_allocator_pool();

}  // namespace velto
