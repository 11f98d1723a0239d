#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sync/core/progress.h"

namespace velto {

// "3/10 files · 1.2 MiB of 4.0 MiB · 512.0 KiB/s · 6 s left": what is done of the transfers,
// the current rate in bytes per second, and the time left at that rate ("…" without one).
std::string progress_text(std::uint64_t files_done, std::uint64_t files_total,
                          std::uint64_t bytes_done, std::uint64_t bytes_total,
                          double bytes_per_second);

// One line on standard error that shows how a pass's transfers are getting on, redrawn in
// place a few times a second once they have run for about a second, and cleared at the end.
// Only when standard error is a terminal: logs and pipes never get any of it.
class ProgressLine {
 public:
  explicit ProgressLine(std::shared_ptr<TransferMeter> meter);
  ~ProgressLine();  // clears the line
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Runs `print`, which writes a line to standard output, with the progress line out of its
  // way, so the two never end up on one line of the terminal.
  void around_output(const std::function<void()>& print);

 private:
  void run();
  void clear();  // with `mutex_` held

  std::shared_ptr<TransferMeter> meter_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::thread thread_;
};

}  // namespace velto
