#include "sync/engine/compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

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

// The local file, open, and how many bytes the server's file has when every one of them is
// what the local file holds at the same place: nothing at the first difference, or once the
// server's file runs longer.
struct LeadingMatch {
  UniqueFd file;
  std::optional<std::uint64_t> bytes;
};

// Reads the server's file `rel` against the local file `local` from its start, while that is
// still what the scan saw (`seen`). A link is journalled by its own size and time, not its
// target's: never read.
Result<LeadingMatch> leading_match(WebDavClient& client, const std::string& rel,
                                   const fs::path& local, const LocalEntry& seen) {
  UniqueFd file{::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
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
  if (!*whole) return LeadingMatch{std::move(file), std::nullopt};
  return LeadingMatch{std::move(file), taken};
}

// Whether the server's file `rel` is the first part of the local file, shorter than it: what
// a cut-off upload of it may leave on a server that keeps what it got. Fails as same_content.
Result<bool> holds_start_of(WebDavClient& client, const std::string& rel, const fs::path& local,
                            const LocalEntry& seen) {
  Result<LeadingMatch> read = leading_match(client, rel, local, seen);
  if (!read) return std::unexpected(read.error());
  if (!read->bytes || *read->bytes >= seen.size) return false;
  if (!still_as_seen(read->file.get(), seen)) {
    return fail(local.string() + ": changed while compared");
  }
  return true;
}

}  // namespace

Result<bool> same_content(WebDavClient& client, const std::string& rel, const fs::path& local,
                          const LocalEntry& seen) {
  Result<LeadingMatch> read = leading_match(client, rel, local, seen);
  if (!read) return std::unexpected(read.error());
  if (!read->bytes || *read->bytes != seen.size) return false;
  // The server's body is over; so must the local file be, and unchanged all along.
  const int fd = read->file.get();
  char extra = 0;
  Result<std::size_t> more = read_up_to(fd, &extra, 1, local);
  if (!more) return std::unexpected(more.error());
  if (!still_as_seen(fd, seen)) return fail(local.string() + ": changed while compared");
  return *more == 0;
}

Compared drop_identical(std::vector<Op>& plan, ClientPool& pool, const fs::path& local_dir,
                        const std::vector<std::size_t>& cut_off) {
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
  // Then the paths whose server files may be what a cut-off upload left.
  const std::size_t same_ones = candidates.size();
  candidates.insert(candidates.end(), cut_off.begin(), cut_off.end());
  if (candidates.empty()) return {};

  // One slot each, written by the comparison's own task.
  std::vector<Result<bool>> same(candidates.size(), false);
  TaskQueue queue;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    queue.push([&, k](WebDavClient& client, TaskQueue&) {
      const Op& op = plan[candidates[k]];
      Result<fs::path> where = local_path(local_dir, op.path);
      if (!where) {
        same[k] = std::unexpected(where.error());
        return;
      }
      const std::string rel(op.path);
      // Read from the start again after a transient fault: the bytes compared so far are gone.
      same[k] = with_retries(client.retries(), "GET", [&](int) {
        return k < same_ones ? same_content(client, rel, *where, *op.seen.local)
                             : holds_start_of(client, rel, *where, *op.seen.local);
      });
    });
  }
  pool.run(queue);

  Compared compared;
  std::vector<char> drop(plan.size(), 0);
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    Op& op = plan[candidates[k]];
    if (!same[k]) {
      compared.failed.push_back(FailedComparison{std::string(op.path), same[k].error()});
    } else if (!*same[k]) {
      continue;
    } else if (k >= same_ones) {
      // The first part of the local file: sent again whole, never a conflict or fetched.
      op.kind = OpKind::Upload;
      continue;
    } else {
      compared.identical.insert_or_assign(
          std::string(op.path),
          JournalEntry{NodeType::File, op.seen.server->etag,
                       static_cast<std::int64_t>(op.seen.local->size), op.seen.local->mtime_ms});
    }
    drop[candidates[k]] = 1;
  }
  std::sort(compared.failed.begin(), compared.failed.end(),
            [](const FailedComparison& a, const FailedComparison& b) { return a.path < b.path; });
  std::vector<Op> kept;
  kept.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (!drop[i]) kept.push_back(plan[i]);
  }
  plan = std::move(kept);
  return compared;
}

std::string comparison_failure_text(const Error& error) {
  return error.message + "; both files are left as they are, and the next pass compares them again";
}

}  // namespace velto
