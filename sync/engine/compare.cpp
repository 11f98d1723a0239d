#include "sync/engine/compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sync/core/files.h"
#include "sync/local/local_files.h"
#include "sync/transport/pool.h"
#include "sync/transport/retry.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// Reads up to `size` bytes, fewer only at the end of the file.
Result<std::size_t> read_up_to(int fd, char* buf, std::size_t size, const fs::path& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buf + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(path, errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool still_as_seen(int fd, const LocalEntry& seen) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == seen.size &&
         to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == seen.mtime_ms;
}

}  // namespace

Result<bool> same_content(WebDavClient& client, const std::string& rel, const fs::path& local,
                          const LocalEntry& seen) {
  // A link is journalled by its own size and time, not its target's: never compared.
  const UniqueFd file{::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!file) return std::unexpected(io_error(local, errno));
  if (!still_as_seen(file.get(), seen)) return fail(local.string() + ": changed since the scan");

  std::vector<char> mine;
  std::uint64_t taken = 0;
  std::optional<Error> failure;
  Result<bool> whole = client.fetch(rel, [&](const char* data, std::size_t size) {
    if (mine.size() < size) mine.resize(size);
    Result<std::size_t> got = read_up_to(file.get(), mine.data(), size, local);
    if (!got) {
      failure = got.error();
      return false;
    }
    if (*got != size || std::memcmp(mine.data(), data, size) != 0) return false;
    taken += size;
    return true;
  });
  if (failure) return std::unexpected(*failure);
  if (!whole) return std::unexpected(whole.error());
  if (!*whole || taken != seen.size) return false;
  // The server's body is over; so must the local file be, and unchanged all along.
  char extra = 0;
  Result<std::size_t> more = read_up_to(file.get(), &extra, 1, local);
  if (!more) return std::unexpected(more.error());
  if (!still_as_seen(file.get(), seen)) return fail(local.string() + ": changed while compared");
  return *more == 0;
}

Journal drop_identical(std::vector<Op>& plan, ClientPool& pool, const fs::path& local_dir) {
  // The conflicts worth reading: two files of the same length.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Op& op = plan[i];
    const RemoteEntry* r = op.seen.server;
    const LocalEntry* l = op.seen.local;
    if (op.kind != OpKind::Conflict || r == nullptr || l == nullptr || r->is_dir || l->is_dir) {
      continue;
    }
    // Different lengths cannot hold the same bytes; nothing needs to be read.
    if (r->size < 0 || static_cast<std::uint64_t>(r->size) != l->size) continue;
    candidates.push_back(i);
  }
  if (candidates.empty()) return {};

  // One slot each, written by the comparison's own task.
  std::vector<char> same(candidates.size(), 0);
  TaskQueue queue;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    queue.push([&, k](WebDavClient& client, TaskQueue&) {
      const Op& op = plan[candidates[k]];
      Result<fs::path> where = local_path(local_dir, op.path);
      if (!where) return;
      // Read from the start again after a transient fault: the bytes compared so far are gone.
      Result<bool> equal = with_retries(client.retries(), "GET", [&](int) {
        return same_content(client, std::string(op.path), *where, *op.seen.local);
      });
      same[k] = equal && *equal;
    });
  }
  pool.run(queue);

  Journal agreed;
  std::vector<char> drop(plan.size(), 0);
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (!same[k]) continue;
    const Op& op = plan[candidates[k]];
    agreed.insert_or_assign(
        std::string(op.path),
        JournalEntry{NodeType::File, op.seen.server->etag,
                     static_cast<std::int64_t>(op.seen.local->size), op.seen.local->mtime_ms});
    drop[candidates[k]] = 1;
  }
  std::vector<Op> kept;
  kept.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (!drop[i]) kept.push_back(plan[i]);
  }
  plan = std::move(kept);
  return agreed;
}

}  // namespace velto
