#pragma once

#include <atomic>
#include <cstdint>

namespace velto {

// How far the transfers of one pass have got. The pass fills it in as it works, from any of
// its threads; a display reads it from another thread whenever it likes.
struct TransferMeter {
  std::atomic<std::uint64_t> files_total{0};  // files the pass means to send or fetch
  std::atomic<std::uint64_t> files_done{0};   // of those, the ones finished, or failed
  std::atomic<std::uint64_t> bytes_total{0};  // their sizes as the listings gave them
  std::atomic<std::uint64_t> bytes_done{0};   // bytes sent and received so far
};

}  // namespace velto
