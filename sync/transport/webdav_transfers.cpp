/*
 * Sends files with PUT and fetches them with GET, through descriptors that the caller or the
 * functions here open. An upload goes through upload_if, with or without a condition. Downloads
 * into a file end up in resume_into, which runs fetch_into under with_retries; fetch_into first
 * tries fetch_rest when it has both an offset and a tag, and otherwise asks for the whole file.
 * What attempts share is the descriptor's length and position plus the tag its bytes came under,
 * so these have to agree before each request. fetch stands apart: it hands the bytes to a callback
 * and sends its request through no retry loop.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "sync/core/files.h"
#include "sync/core/progress.h"
#include "sync/core/text.h"
#include "sync/transport/http.h"
#include "sync/transport/ratelimit.h"
#include "sync/transport/retry.h"
#include "sync/transport/webdav.h"
#include "sync/transport/webdav_impl.h"

// Uploads and downloads of the WebDAV client (webdav.h), resumed downloads among them.

namespace velto {

namespace {

bool is_200(long status) { return status == 200; }

bool is_200_or_206(long status) { return status == 200 || status == 206; }

// Decimal digits and nothing else, within 64 bits.
std::optional<std::uint64_t> count_of(std::string_view digits) {
  std::uint64_t value = 0;
  // from_chars skips no blanks, takes no plus sign and stops at the first byte that is not a
  // digit, so "12x" fails the test of `end`, while a number beyond 64 bits fails through `ec`. The
  // "*" a server may give for an unknown length is refused the same way.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// The whole length a Content-Range names ("bytes FIRST-LAST/WHOLE") when it covers the bytes
// from `offset` to the end; nothing for any other range, or another form.
std::optional<std::uint64_t> rest_from(std::string_view range, std::uint64_t offset) {
  constexpr std::string_view UNIT = "bytes ";
  if (!range.starts_with(UNIT)) return std::nullopt;
  range.remove_prefix(UNIT.size());
  const std::size_t dash = range.find('-');
  const std::size_t slash = range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> first = count_of(range.substr(0, dash));
  const std::optional<std::uint64_t> last = count_of(range.substr(dash + 1, slash - dash - 1));
  const std::optional<std::uint64_t> whole = count_of(range.substr(slash + 1));
  // For offset 300, "bytes 300-999/1000" passes, as 999 + 1 is 1000, and gives 1000. "bytes
  // 300-599/1000" gives nothing: it leaves out the end of the file.
  if (!first || !last || !whole || *first != offset || *last + 1 != *whole) return std::nullopt;
  return whole;
}

// Reads up to `size` bytes, fewer being normal and 0 meaning the end of the file. A read that a
// signal interrupts is repeated, so it does not fail the upload.
Result<std::size_t> read_fd(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(system_message(errno));
  }
}

}  // namespace

Result<UploadReceipt> WebDavClient::upload(std::string_view rel,
                                           const std::filesystem::path& source,
                                           std::string_view content_type) {
  // upload_if gives an empty optional for a 412 to a condition and for nothing else, so the double
  // dereference below relies on a default Condition being of Kind::None.
  Result<std::optional<UploadReceipt>> sent = upload_if(rel, source, content_type, Condition{});
  if (!sent) return std::unexpected(sent.error());
  return std::move(**sent);
}

// Three outcomes: a receipt when the server took the file, an empty optional when the condition
// did not hold, and an error for everything else.
Result<std::optional<UploadReceipt>> WebDavClient::upload_if(std::string_view rel,
                                                             const std::filesystem::path& source,
                                                             std::string_view content_type,
                                                             const Condition& condition) {
  Result<std::string> url = impl_->target(rel, false);
  if (!url) return std::unexpected(url.error());
  const std::string prefix = "PUT " + quoted(rel) + ": ";
  // Opened without blocking, so a named pipe in the folder cannot stall the pass, and never
  // through a link, which could send what lies outside the folder.
  const UniqueFd file{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)};
  if (!file) {
    return fail(prefix + "cannot open " + quoted(source.string()) + ": " + system_message(errno));
  }
  // Asked of the open descriptor and not of the path, so type, size and time belong to the very
  // file whose bytes are sent, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return fail(prefix + "cannot open " + quoted(source.string()) + ": " + system_message(errno));
  }
  // Folders and devices end here, as do named pipes, which the non-blocking open lets through. The
  // flag is then taken off again for the reads.
  if (!S_ISREG(st.st_mode))
    return fail(prefix + quoted(source.string()) + " is not a regular file");
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  // Size and time are taken before the first byte is read: the receipt tells what the file was
  // when the upload began, not what it may have become since.
  UploadReceipt receipt;
  receipt.size = static_cast<std::uint64_t>(st.st_size);
  receipt.mtime_ms = to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);

  const int fd = file.get();
  ThrottledReader reader([fd](char* buf, std::size_t size) { return read_fd(fd, buf, size); },
                         impl_->upload_limiter);
  Transfer t;
  if (impl_->meter) t.moved = &impl_->meter->bytes_done;
  t.reader = &reader;
  t.to_send = receipt.size;
  const std::string type =
      "Content-Type: " +
      (content_type.empty() ? std::string("application/octet-stream") : std::string(content_type));
  // The file's time, for servers that keep it (others ignore the header); whole seconds, as
  // listings give times back.
  std::vector<std::string> headers{type, mtime_header(st.st_mtim.tv_sec)};
  // The condition travels with the PUT itself, so the server tests it as part of the write. A
  // separate look beforehand would leave a gap in which the file could change.
  if (std::optional<std::string> header = condition_header(condition)) headers.push_back(*header);
  Result<long> status = impl_->http.perform("PUT", *url, headers, t);
  if (!status) {
    // Our own failures name the path; curl's words travel unchanged.
    if (t.own_error) return fail(prefix + status.error().message);
    return std::unexpected(status.error());
  }
  // Someone else's version is in the way, which the caller has to settle; it is not a failure. A
  // 412 to a request without a condition falls through to the refusal below.
  if (*status == 412 && condition.kind != Condition::Kind::None) return std::nullopt;
  // 201 stands for a new file and 204 for a replaced one; any other status, 200 included, counts
  // as a refusal.
  if (*status != 201 && *status != 204) {
    return refused("PUT", rel, *status, t);
  }
  receipt.etag = std::move(t.etag);
  return receipt;
}

Result<DownloadReceipt> WebDavClient::download(std::string_view rel,
                                               const std::filesystem::path& destination) {
  // Has to come before the open: O_TRUNC empties an existing destination, which must not happen
  // for a path that no request may be sent for.
  Result<std::string> url = impl_->target(rel, false);
  if (!url) return std::unexpected(url.error());
  const UniqueFd file{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (!file) {
    return fail("GET " + quoted(rel) + ": cannot write " + quoted(destination.string()) + ": " +
                system_message(errno));
  }
  return download_into(rel, file.get(), destination);
}

Result<DownloadReceipt> WebDavClient::download_into(std::string_view rel, int fd,
                                                    const std::filesystem::path& shown_as) {
  // With nothing to resume, the first attempt neither truncates nor seeks, so `fd` has to arrive
  // empty and at its start.
  return resume_into(rel, fd, shown_as, ResumeFrom{}, {});
}

Result<DownloadReceipt> WebDavClient::resume_into(
    std::string_view rel, int fd, const std::filesystem::path& shown_as, const ResumeFrom& from,
    const std::function<void(const std::string& etag)>& started) {
  Result<std::string> url = impl_->target(rel, false);
  if (!url) return std::unexpected(url.error());
  // The tag the bytes the file holds were fetched under, as each answer that writes begins.
  std::string fetched_under = from.etag;
  // Runs when a 200 begins. A 206 needs no call, as fetch_rest accepts one only under the tag it
  // was asked for, and `fetched_under` then holds already.
  const std::function<void(const std::string&)> noted = [&](const std::string& etag) {
    fetched_under = etag;
    if (started) started(etag);
  };
  return with_retries(impl_->retries.get(), "GET", [&](int sent) -> Result<DownloadReceipt> {
    if (sent == 0) return impl_->fetch_into(*url, rel, fd, shown_as, from, noted);
    // Sent again: from the bytes fetched so far when a strong tag tells that the rest can be
    // joined to them (If-Range then keeps another version out), else from the start.
    const auto cannot_write = [&] {
      return fail("GET " + quoted(rel) + ": cannot write " + quoted(shown_as.string()) + ": " +
                  system_message(errno));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return cannot_write();
    // The file's own length tells how far earlier attempts got. If 300 of 1000 bytes arrived under
    // a strong tag before the connection broke, the next request asks for the bytes from 300 on.
    const auto held = static_cast<std::uint64_t>(st.st_size);
    if (held > 0 && is_strong_tag(fetched_under)) {
      return impl_->fetch_into(*url, rel, fd, shown_as, ResumeFrom{held, fetched_under}, noted);
    }
    // Both calls are needed: ftruncate leaves the position where it was, and writing from there
    // would put a run of zero bytes at the front.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return cannot_write();
    return impl_->fetch_into(*url, rel, fd, shown_as, ResumeFrom{}, noted);
  });
}

Result<DownloadReceipt> WebDavClient::Impl::fetch_into(
    const std::string& url, std::string_view rel, int fd, const std::filesystem::path& shown_as,
    const ResumeFrom& from, const std::function<void(const std::string& etag)>& started) {
  const std::string prefix = "GET " + quoted(rel) + ": ";
  const auto cannot_write = [&](int err) {
    return fail(prefix + "cannot write " + quoted(shown_as.string()) + ": " + system_message(err));
  };
  // An offset without a tag is not enough to resume, since nothing could then tell whether the
  // version is still the same.
  if (from.offset > 0 && !from.etag.empty()) {
    Result<std::optional<DownloadReceipt>> rest = fetch_rest(url, rel, fd, shown_as, from, started);
    if (!rest) return std::unexpected(rest.error());
    // An empty optional is no failure: the code goes on to a plain GET within the same attempt.
    if (*rest) return std::move(**rest);
    // The server would not go on with that version: the whole file, from its start.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return cannot_write(errno);
  }
  Transfer t;
  if (meter) t.moved = &meter->bytes_done;
  t.keep_body = is_200;
  t.sink = Sink::File;
  t.out_fd = fd;
  t.out_name = quoted(shown_as.string());
  t.limiter = download_limiter;
  if (started) {
    // Called before the body is written, so that a transfer that breaks off halfway still leaves
    // it known which version the bytes belong to.
    t.on_answer = [&](long status) {
      if (status == 200) started(t.etag);
      return true;
    };
  }
  Result<long> status = http.perform("GET", url, {}, t);
  if (!status) {
    if (t.own_error) return fail(prefix + status.error().message);
    return std::unexpected(status.error());
  }
  if (*status != 200) return refused("GET", rel, *status, t);
  return DownloadReceipt{std::move(t.etag)};
}

Result<std::optional<DownloadReceipt>> WebDavClient::Impl::fetch_rest(
    const std::string& url, std::string_view rel, int fd, const std::filesystem::path& shown_as,
    const ResumeFrom& from, const std::function<void(const std::string& etag)>& started) {
  const std::string prefix = "GET " + quoted(rel) + ": ";
  // The body is written at the current position, so this is what joins the rest to the bytes
  // already held.
  if (::lseek(fd, static_cast<off_t>(from.offset), SEEK_SET) < 0) {
    return fail(prefix + "cannot write " + quoted(shown_as.string()) + ": " +
                system_message(errno));
  }
  Transfer t;
  if (meter) t.moved = &meter->bytes_done;
  t.keep_body = is_200_or_206;
  t.sink = Sink::File;
  t.out_fd = fd;
  t.out_name = quoted(shown_as.string());
  t.limiter = download_limiter;
  // Tells a 206 turned down in on_answer from a real failure, as both end the transfer early.
  bool start_over = false;
  std::uint64_t whole = 0;
  t.on_answer = [&](long status) {
    if (status == 206) {
      // Bytes of another version, or other bytes, must not be joined to what the file holds.
      const std::optional<std::uint64_t> length = rest_from(t.content_range, from.offset);
      // The tag is compared even though If-Range was sent, for a server that passes over that
      // header and answers 206 with part of a newer version.
      if (!length || t.etag != from.etag) {
        start_over = true;
        return false;
      }
      whole = *length;
      // The bytes already held count as done, so progress covers the whole file and not just its
      // rest.
      if (meter) meter->bytes_done += from.offset;
      return true;
    }
    // The server sends the whole file, because the version changed or it serves no ranges. The old
    // bytes have to go before the first new one is written.
    if (status == 200) {
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        t.own_error = "cannot write " + quoted(shown_as.string()) + ": " + system_message(errno);
        return false;
      }
      if (started) started(t.etag);
    }
    return true;
  };
  const std::vector<std::string> headers{"Range: bytes=" + std::to_string(from.offset) + "-",
                                         "If-Range: \"" + from.etag + "\""};
  Result<long> status = http.perform("GET", url, headers, t);
  // Has to be tested before `status`, or a range turned down on purpose would be reported as a
  // failed download.
  if (start_over) return std::nullopt;
  // `whole` is set when a 206 is accepted, the same moment the offset was added to the meter, so
  // this takes back only what was added.
  if (!status && status.error().fault != NetFault::None && whole > 0 && meter) {
    meter->bytes_done -= from.offset;  // counted again by the request that goes on
  }
  if (!status) {
    if (t.own_error) return fail(prefix + status.error().message);
    return std::unexpected(status.error());
  }
  // A server that takes If-Range for a precondition, or finds nothing after `offset`.
  if (*status == 412 || *status == 416) return std::nullopt;
  if (*status == 200) return DownloadReceipt{std::move(t.etag)};
  if (*status != 206) return refused("GET", rel, *status, t);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(prefix + "cannot write " + quoted(shown_as.string()) + ": " +
                system_message(errno));
  }
  // With 300 bytes held and "bytes 300-999/1000" answered, the file must now hold 1000. A file
  // left shorter, or one that was longer than the offset to begin with, is not passed off as
  // complete.
  if (static_cast<std::uint64_t>(st.st_size) != whole) {
    return fail(prefix + "the resumed file holds " + std::to_string(st.st_size) +
                " bytes, not the " + std::to_string(whole) + " the server named");
  }
  return DownloadReceipt{std::move(t.etag)};
}

Result<bool> WebDavClient::fetch(
    std::string_view rel, const std::function<bool(const char* data, std::size_t size)>& consume) {
  Result<std::string> url = impl_->target(rel, false);
  if (!url) return std::unexpected(url.error());
  Transfer t;
  t.keep_body = is_200;
  t.sink = Sink::Callback;
  t.consume = consume;
  t.limiter = impl_->download_limiter;
  Result<long> status = impl_->http.perform("GET", *url, {}, t);
  if (!status) return std::unexpected(status.error());
  if (*status != 200) return refused("GET", rel, *status, t);
  // False means `consume` stopped the transfer itself, which is not an error. After a real error
  // it may already have been given part of the file.
  return !t.declined;
}

}  // namespace velto
