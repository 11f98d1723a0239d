#include "sync/state/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "sync/core/files.h"
#include "sync/core/text.h"
#include "sync/state/journal.h"

namespace velto {

namespace fs = std::filesystem;

Result<FolderLock> lock_folder(const fs::path& local_dir) {
  const fs::path folder = state_dir(local_dir);
  std::error_code ec;
  const bool made = fs::create_directories(folder, ec);
  if (ec) return fail(folder.string() + ": " + ec.message());
  const fs::path file = folder / "lock";
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(io_error(file, errno));
  // flock, not fcntl locks: those belong to the process and would let a second pass inside
  // the same process (a test, a future caller) through.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) {
      return fail("another velto-drive process is synchronising " + quoted(local_dir.string()) +
                  "; try again once it has finished");
    }
    return std::unexpected(io_error(file, err));
  }
  return FolderLock(std::move(fd), made);
}

}  // namespace velto
