#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "sync/core/error.h"

namespace velto {

// The folder below the local folder where the program keeps its own files: its state, and
// the temporary files of transfers under way.
inline constexpr std::string_view STATE_DIR = ".velto-sync";

// Every state file is readable by anyone who can read the folder, like any other file the
// user keeps there.
inline constexpr std::filesystem::perms STATE_FILE_MODE =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// An open file descriptor with one owner, closed when the owner goes or takes another. Every
// descriptor the library keeps beyond one statement is held by one of these.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);
  // Hands the descriptor over without closing it; -1 when none is held.
  int release();

 private:
  int fd_ = -1;
};

// <local folder>/.velto-sync
std::filesystem::path state_dir(const std::filesystem::path& local_dir);

// The platform's text for an errno value.
std::string system_message(int errno_value);

// "<path>: <the platform's text for errno_value>", the form of every local error message.
Error io_error(const std::filesystem::path& path, int errno_value);

// A file time in milliseconds since 1970 from its seconds and nanoseconds (nanoseconds in
// 0..999999999), truncated toward zero, so times before 1970 are negative.
std::int64_t to_mtime_ms(std::int64_t seconds, std::int64_t nanoseconds);

// The whole file, or the platform's error text.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a reader sees either the old file or the new one,
// never a part: a temporary file in the same folder (created with `mode`), flushed to
// disk, then renamed over the old one. Missing parent folders are created.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 std::filesystem::perms mode);

// Takes the bytes of a file piece by piece, in order.
using ByteSink = std::function<void(std::string_view piece)>;

// As above, with the bytes handed to the sink by `produce` as it makes them, so that a large
// file is never held whole in memory. A failed write drops the rest and fails the call.
[[nodiscard]] Result<void> write_file_atomically(
    const std::filesystem::path& path, const std::function<void(const ByteSink&)>& produce,
    std::filesystem::perms mode);

}  // namespace velto
