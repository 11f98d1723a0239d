/*
 * Draws transfer progress on standard error from a background thread that samples the shared meter
 * every quarter second. Each sample feeds a sliding window that gives the rate, and from it the
 * time left. One mutex covers drawing, clearing and output passed through around_output, so a
 * redraw cannot land in the middle of such output. The destructor stops and joins the thread.
 */
#include "drive/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <optional>
#include <utility>

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;

// Transfers shorter than this never show a line.
constexpr std::chrono::milliseconds SHOW_AFTER{1000};
constexpr std::chrono::milliseconds REDRAW_EVERY{250};
// The rate is what moved within this last stretch of time.
constexpr std::chrono::seconds RATE_WINDOW{3};

std::string size_text(double bytes) {
  static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // Stops at the last unit, so huge sizes stay in TiB; 1536 becomes "1.5 KiB".
  while (bytes >= 1024 && unit + 1 < std::size(UNITS)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, UNITS[unit]);
  }
  return text;
}

std::string duration_text(std::uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600)
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

// The terminal's width, so the line never wraps (a wrapped line cannot be redrawn in place).
std::size_t terminal_width() {
  winsize size{};
  // One column stays free: 80 columns give 79, the same as the fallback when the size is unknown.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
  return 79;
}

// Cuts at a character boundary of the UTF-8 text, at most `width` characters.
std::string fitted(const std::string& text, std::size_t width) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so "·" is one character and the cut
    // falls before a lead byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++chars > width) return text.substr(0, i);
  }
  return text;
}

}  // namespace

std::string progress_text(std::uint64_t files_done, std::uint64_t files_total,
                          std::uint64_t bytes_done, std::uint64_t bytes_total,
                          double bytes_per_second) {
  std::string text = std::to_string(files_done) + "/" + std::to_string(files_total) + " files · " +
                     size_text(static_cast<double>(bytes_done)) + " of " +
                     size_text(static_cast<double>(bytes_total)) + " · " +
                     size_text(bytes_per_second) + "/s · ";
  // Also keeps a zero rate out of the division below.
  if (bytes_per_second < 1) return text + "… left";
  // The subtraction is unsigned and would wrap if more bytes were done than the total. With 3 MiB
  // left at 512 KiB/s the text ends in "6 s left".
  const std::uint64_t left = bytes_total > bytes_done ? bytes_total - bytes_done : 0;
  return text +
         duration_text(
             static_cast<std::uint64_t>(static_cast<double>(left) / bytes_per_second + 0.5)) +
         " left";
}

ProgressLine::ProgressLine(std::shared_ptr<TransferMeter> meter) : meter_(std::move(meter)) {
  if (meter_ && ::isatty(STDERR_FILENO) == 1) thread_ = std::thread([this] { run(); });
}

ProgressLine::~ProgressLine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so the thread cannot miss the wake-up, nor draw again after this clear.
    // The join comes after the lock is released, because the thread needs the mutex to leave its
    // wait.
    stopping_ = true;
    clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressLine::around_output(const std::function<void()>& print) {
  std::lock_guard<std::mutex> lock(mutex_);
  clear();
  print();
  std::cout.flush();
}

void ProgressLine::clear() {
  if (!drawn_) return;
  std::cerr << "\r\033[K" << std::flush;
  drawn_ = false;
}

void ProgressLine::run() {
  std::optional<Clock::time_point> started;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
  std::unique_lock<std::mutex> lock(mutex_);
  // The mutex is held except while waiting; a timeout with stopping_ still false runs one redraw.
  while (!wake_.wait_for(lock, REDRAW_EVERY, [this] { return stopping_; })) {
    const std::uint64_t total = meter_->files_total.load();
    const std::uint64_t done = meter_->files_done.load();
    const std::uint64_t bytes = meter_->bytes_done.load();
    const Clock::time_point now = Clock::now();
    if (total == 0 || done >= total) {
      clear();
      // The next batch of transfers gets its own delay and a rate free of old samples.
      started.reset();
      samples.clear();
      continue;
    }
    if (!started) started = now;
    samples.emplace_back(now, bytes);
    while (samples.size() > 1 && now - samples.front().first > RATE_WINDOW) samples.pop_front();
    if (now - *started < SHOW_AFTER) continue;
    const double span = std::chrono::duration<double>(now - samples.front().first).count();
    // A lone sample spans no time and gives rate 0; 6 MiB gained over 3 s gives 2 MiB/s.
    const double rate = span > 0 ? static_cast<double>(bytes - samples.front().second) / span : 0;
    std::cerr << '\r'
              << fitted(progress_text(done, total, bytes, meter_->bytes_total.load(), rate),
                        terminal_width())
              << "\033[K" << std::flush;
    drawn_ = true;
  }
}

}  // namespace velto
