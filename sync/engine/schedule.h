#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sync/engine/operation.h"

namespace velto {

class ClientPool;
class WebDavClient;

// For each operation of a schedule, the earlier operations it waits for. A plan of a million
// operations waits a few million times: kept in one array, not a vector each.
class Waits {
 public:
  Waits() = default;
  // NOLINTNEXTLINE: a list of lists reads as what it is
  Waits(const std::vector<std::vector<std::size_t>>& lists);

  std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  std::span<const std::uint32_t> of(std::size_t i) const {
    return std::span<const std::uint32_t>(on_).subspan(starts_[i], starts_[i + 1] - starts_[i]);
  }

  // Appends the next operation's list.
  void add(std::span<const std::size_t> before);

 private:
  std::vector<std::uint32_t> starts_;  // where each operation's list begins in on_, and the end
  std::vector<std::uint32_t> on_;
};

// For each operation of `ordered` (a plan in the order it is carried out), the earlier
// operations it must wait for: those on its own path, on a folder above it, and below it; for
// an operation with two paths, those of either.
// So a folder is made before anything inside it, a folder deletion comes after everything
// below it, and the steps on one path keep their order; operations on paths in separate
// branches wait for nothing.
Waits waits_for(const std::vector<Op>& ordered);

// The parts of carrying out operation `i` of a schedule.
struct ScheduledWork {
  std::function<void(std::size_t i)> announce;                    // before it starts
  std::function<void(std::size_t i, WebDavClient& client)> work;  // the operation itself
  std::function<void(std::size_t i)> settle;                      // once it is done
  // When set and true (asked before each announcement), no further operation is announced;
  // those announced already are carried out and settled.
  std::function<bool()> stop{};
};

// Carries out the operations 0..waits.size()-1 on the pool's connections. `announce` and
// `settle` run on the calling thread only: every operation is announced in index order,
// each after all before it were, and a little ahead of the work; `settle` follows each
// one's work as soon as the calling thread sees it done. `work` runs on a connection's
// thread once every operation `waits` names for it is done, as many at once as there are
// connections, the earliest announced first. With one connection everything runs on the
// calling thread, one operation after another: announce, work, settle. Operations never
// announced (after `stop`) are never worked on. The schedule keeps `waits` turned around
// (what each operation holds up) and lets them go before the work starts.
void run_scheduled(ClientPool& pool, Waits waits, const ScheduledWork& work);

}  // namespace velto
