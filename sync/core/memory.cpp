#include "sync/core/memory.h"

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velto {

namespace {

std::uintptr_t page_size() {
#if defined(__linux__)
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return page;
#else
  return 4096;
#endif
}

}  // namespace

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void release_pages(const void* begin, const void* end) {
#if defined(__linux__)
  const std::uintptr_t page = page_size();
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) / page * page;
  // Only a hint: pages that stay are merely resident a while longer.
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
  (void)begin;
  (void)end;
#endif
}

ReleasedPrefix::ReleasedPrefix(const void* begin)
    : begin_(reinterpret_cast<std::uintptr_t>(begin)), released_(begin_) {}

void ReleasedPrefix::passed(const void* end) {
  const auto at = reinterpret_cast<std::uintptr_t>(end);
  if (at < released_ + BATCH) return;
  release_pages(reinterpret_cast<const void*>(released_), end);
  // The page `end` falls in is still partly in use; it goes with the next batch.
  released_ = std::max(begin_, at / page_size() * page_size());
}

void share_one_allocator_pool() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace velto
