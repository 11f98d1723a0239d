/*
 * Local file access: descriptors with one owner, whole-file reads, and replacement through a
 * temporary file that is written, flushed, closed and renamed in that order. The bytes overload
 * passes its text as a single piece to the producer overload, so both share one write path. A
 * failed system call comes back as a path plus the platform's text, and once the temporary file
 * exists it is also unlinked.
 */
#include "sync/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace velto {

std::string system_message(int errno_value) { return std::strerror(errno_value); }

Error io_error(const std::filesystem::path& path, int errno_value) {
  return Error{path.string() + ": " + system_message(errno_value)};
}

std::int64_t to_mtime_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds >= 0) return seconds * 1000 + nanoseconds / 1'000'000;
  // Before 1970: the distance back to the epoch, truncated, then negated.
  std::int64_t back_s = -seconds;
  // Nanoseconds count forward even before 1970, so -1.5 s arrives as -2 s and 500'000'000 ns; this
  // turns it into 1 s and 500'000'000 ns back, giving -1500.
  std::int64_t back_ns = 0;
  if (nanoseconds > 0) {
    back_s -= 1;
    back_ns = 1'000'000'000 - nanoseconds;
  }
  return -(back_s * 1000 + back_ns / 1'000'000);
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

Result<std::string> read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(path.string() + ": " + system_message(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(path.string() + ": " + system_message(EISDIR));
    // The size only guides the reservation; the loop below reads until end of file, so a file that
    // grows meanwhile still fits.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path.string() + ": " + system_message(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   std::filesystem::perms mode) {
  return write_file_atomically(
      path, [&](const ByteSink& put) { put(bytes); }, mode);
}

Result<void> write_file_atomically(const std::filesystem::path& path,
                                   const std::function<void(const ByteSink&)>& produce,
                                   std::filesystem::perms mode) {
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(folder.string() + ": " + ec.message());
  }
  // Beside the target because rename cannot cross file systems.
  std::string temp = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(temp + ": " + system_message(errno));
  // Takes errno by value, since close and unlink may overwrite it.
  const auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(path.string() + ": " + system_message(err));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return give_up(errno);
  int write_error = 0;
  produce([&](std::string_view bytes) {
    std::size_t done = 0;
    // A stored error makes later pieces skip this loop, though produce still runs to its end; a
    // short write resumes at done, and EINTR retries.
    while (write_error == 0 && done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno != EINTR) write_error = errno;
        continue;
      }
      done += static_cast<std::size_t>(n);
    }
  });
  if (write_error != 0) return give_up(write_error);
  // Flushed before the rename, so that a crash does not leave the final name on contents that
  // never reached the disk.
  if (::fsync(fd) != 0) return give_up(errno);
  // give_up no longer fits from here: it would close fd twice, and another thread may already hold
  // that number.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(path.string() + ": " + system_message(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(path.string() + ": " + system_message(err));
  }
  return {};
}

std::filesystem::path state_dir(const std::filesystem::path& local_dir) {
  return local_dir / STATE_DIR;
}

}  // namespace velto
