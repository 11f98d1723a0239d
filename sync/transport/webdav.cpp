#include "sync/transport/webdav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "sync/core/files.h"
#include "sync/core/names.h"
#include "sync/core/progress.h"
#include "sync/core/text.h"
#include "sync/transport/http.h"
#include "sync/transport/multistatus.h"
#include "sync/transport/ratelimit.h"

namespace velto {

namespace {

constexpr std::string_view DAV_ROOT = "/dav/files/";

// The pieces between "/", empty ones dropped, nothing trimmed: names are sent as they are.
std::vector<std::string> split_raw(std::string_view path) {
  const std::vector<std::string_view> pieces = segments_of(path);
  return std::vector<std::string>(pieces.begin(), pieces.end());
}

bool is_dot_segment(std::string_view s) { return s == "." || s == ".."; }

bool holds_slash_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
}

// A segment that would make a path leave the folder it is meant for.
bool unsafe_segment(std::string_view s) { return is_dot_segment(s) || holds_slash_or_nul(s); }

// Said after a status that tells the account's folder is not where it was looked for.
constexpr std::string_view LAYOUT_HINT =
    " (the account's files are expected at <server>/dav/files/<email>/: check the server URL "
    "and the e-mail address)";

// The URL a request went to, and the layout the client expects when `status` says the folder
// is not there or not for us.
std::string tried(const std::string& url, long status) {
  std::string out = url;
  if (status == 403 || status == 404 || status == 405 || status == 409) out += LAYOUT_HINT;
  return out;
}

// The server's refusal of a request for `rel`: "METHOD "rel": status", the status kept.
std::unexpected<Error> refused(std::string_view method, std::string_view rel, long status) {
  return fail_with_status(std::string(method) + " " + quoted(rel) + ": " + std::to_string(status),
                          status);
}

bool is_200(long status) { return status == 200; }
bool below_300(long status) { return status < 300; }

// Only what a listing reads: a server then leaves out everything else it keeps for a path.
constexpr std::string_view TREE_PROPERTIES =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getetag/><d:getcontentlength/>"
    "<d:getlastmodified/></d:prop></d:propfind>\n";

std::string too_large(std::string_view rel) {
  return "PROPFIND " + quoted(rel) + ": the answer holds an element larger than " +
         std::to_string(LISTING_ELEMENT_LIMIT >> 20) + " MiB";
}

// Stands in for the tag of a server that lists none, so that a change there is still seen.
constexpr std::string_view MADE_UP_TAG = "lm:";

// The header that carries `condition`, if any.
std::optional<std::string> condition_header(const Condition& condition) {
  switch (condition.kind) {
    case Condition::Kind::None:
      return std::nullopt;
    case Condition::Kind::Matches:
      return "If-Match: \"" + condition.etag + "\"";
    case Condition::Kind::Absent:
      return std::string("If-None-Match: *");
  }
  return std::nullopt;
}

// A listed entry from one response of a PROPFIND answer, named `path`.
ListedEntry listed_entry(std::string path, MultistatusResponse& item) {
  ListedEntry entry;
  entry.path = std::move(path);
  entry.is_dir = item.is_dir;
  entry.etag = std::move(item.etag);
  entry.size = item.length.value_or(0);
  if (entry.etag.empty() && !entry.is_dir) {
    // Without a tag a change on the server would go unseen; time and size stand in.
    entry.etag = std::string(MADE_UP_TAG) + item.lastmodified + ":" + std::to_string(entry.size);
  }
  return entry;
}

// The entry one response of a listing of `listed_rel` names, or nothing: its href names no
// path of the synced tree, or the listed folder itself, or the tree's top, or a name no pass
// may carry, which is announced and, when `unsyncable` is given, added to it.
std::optional<ListedEntry> child_entry(const WebDavClient& client, MultistatusResponse& item,
                                       std::string_view listed_rel,
                                       std::vector<std::string>* unsyncable) {
  UnsyncableEntry refused;
  std::optional<std::string> path = client.href_to_path(item.href, &refused);
  if (!refused.path.empty()) {
    warn_unsyncable(refused.path, "on the server", refused.why);
    if (unsyncable) unsyncable->push_back(std::move(refused.path));
  }
  if (!path || path->empty() || *path == listed_rel) return std::nullopt;
  return listed_entry(std::move(*path), item);
}

bool is_200_or_206(long status) { return status == 200 || status == 206; }

// Decimal digits and nothing else, within 64 bits.
std::optional<std::uint64_t> count_of(std::string_view digits) {
  std::uint64_t value = 0;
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
  if (!first || !last || !whole || *first != offset || *last + 1 != *whole) return std::nullopt;
  return whole;
}

Result<std::size_t> read_fd(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(system_message(errno));
  }
}

}  // namespace

std::string normalize_server_url(std::string_view url) {
  std::string_view s = trim_unicode(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return {};
  if (s.find("://") != std::string_view::npos) return std::string(s);
  return "https://" + std::string(s);
}

bool is_strong_tag(std::string_view tag) {
  if (tag.empty() || tag.starts_with("W/") || tag.starts_with(MADE_UP_TAG)) return false;
  // What may stand between a tag's quotes; anything else (a quote, a blank, a line break)
  // could not be sent back as it came, or would say more than a tag.
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (byte > 0x20 && byte != '"' && byte != 0x7f);
  });
}

std::vector<std::string> split_clean(std::string_view path) {
  std::vector<std::string> out;
  for (const std::string_view segment : segments_of(path)) {
    const std::string_view piece = trim_unicode(segment);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
  }
  return out;
}

// --- The client -----------------------------------------------------------------------

struct WebDavClient::Impl {
  Impl(const std::string& user, const std::string& password) : http(user, password) {}

  std::string server_url;
  std::string email;
  std::string remote_base;
  std::vector<std::string> base_segments;
  HttpConnection http;
  std::shared_ptr<RateLimiter> upload_limiter;
  std::shared_ptr<RateLimiter> download_limiter;
  std::shared_ptr<TransferMeter> meter;
  TreeListing listing = TreeListing::Auto;

  // The URL for `rel`, or the reason no request may be sent for it.
  Result<std::string> target(std::string_view rel, bool folder) const;
  // Refuses what the URL parser would squash into a parent folder.
  Result<void> check_account_and_base() const;
  // DELETE as `condition` allows; false on a 412 to a condition.
  Result<bool> remove(std::string_view rel, bool is_dir, const Condition& condition);
  // A PROPFIND of `rel` with this depth, its answer fed to `reader` as it streams in; false
  // when `rel` is not there (404).
  Result<bool> propfind(std::string_view rel, std::string_view depth, MultistatusReader& reader);
  std::string build(const std::vector<std::string>& segments, bool folder) const;
  // The rest of a file after `from`, appended to `fd`; nothing when the answer means starting
  // over (resume_into), with nothing written.
  Result<std::optional<DownloadReceipt>> fetch_rest(
      const std::string& url, std::string_view rel, int fd, const std::filesystem::path& shown_as,
      const ResumeFrom& from, const std::function<void(const std::string& etag)>& started);
};

Result<void> WebDavClient::Impl::check_account_and_base() const {
  if (is_dot_segment(email)) return fail("unsafe account name " + quoted(email));
  for (const std::string& s : base_segments) {
    if (is_dot_segment(s)) return fail("unsafe remote folder " + quoted(remote_base));
  }
  return {};
}

std::string WebDavClient::Impl::build(const std::vector<std::string>& segments, bool folder) const {
  std::string out = server_url;
  out += DAV_ROOT;
  out += http.escape(email);
  bool any = false;
  for (const std::string& s : segments) {
    if (s.empty()) continue;
    out += '/';
    out += http.escape(s);
    any = true;
  }
  if (!any || folder) out += '/';
  return out;
}

Result<std::string> WebDavClient::Impl::target(std::string_view rel, bool folder) const {
  Result<void> safe = check_account_and_base();
  if (!safe) return std::unexpected(safe.error());
  std::vector<std::string> segments = base_segments;
  for (std::string& s : split_raw(rel)) {
    if (is_dot_segment(s)) return fail("unsafe path " + quoted(rel));
    segments.push_back(std::move(s));
  }
  return build(segments, folder);
}

WebDavClient::WebDavClient(std::string_view server_url, std::string email, std::string password,
                           std::string_view remote_base)
    : impl_(std::make_unique<Impl>(email, password)) {
  impl_->server_url = normalize_server_url(server_url);
  impl_->http.name_server(impl_->server_url);
  impl_->email = std::move(email);
  impl_->remote_base = std::string(remote_base);
  impl_->base_segments = split_clean(remote_base);
}

WebDavClient::~WebDavClient() = default;
WebDavClient::WebDavClient(WebDavClient&&) noexcept = default;
WebDavClient& WebDavClient::operator=(WebDavClient&&) noexcept = default;

void WebDavClient::count_into(std::shared_ptr<TransferMeter> meter) {
  impl_->meter = std::move(meter);
}

void WebDavClient::with_limits(std::uint64_t upload_bps, std::uint64_t download_bps) {
  share_limiters(RateLimiter::create(upload_bps), RateLimiter::create(download_bps));
}

void WebDavClient::share_limiters(std::shared_ptr<RateLimiter> upload,
                                  std::shared_ptr<RateLimiter> download) {
  impl_->upload_limiter = std::move(upload);
  impl_->download_limiter = std::move(download);
}

void WebDavClient::with_ca_file(std::string path) { impl_->http.set_ca_file(std::move(path)); }

void WebDavClient::share_round_trip(std::shared_ptr<RoundTrip> times) {
  impl_->http.set_round_trip(std::move(times));
}

void WebDavClient::with_listing(TreeListing listing) { impl_->listing = listing; }

TreeListing WebDavClient::listing() const { return impl_->listing; }

const std::string& WebDavClient::server_url() const { return impl_->server_url; }
const std::vector<std::string>& WebDavClient::base_segments() const { return impl_->base_segments; }

std::string WebDavClient::join_url(const std::vector<std::string>& segments) const {
  return impl_->build(segments, false);
}

std::string WebDavClient::url(std::string_view rel) const {
  std::vector<std::string> segments = impl_->base_segments;
  for (std::string& s : split_raw(rel)) segments.push_back(std::move(s));
  return join_url(segments);
}

void WebDavClient::set_timeout_for_testing(std::chrono::milliseconds timeout) {
  impl_->http.set_timeout(timeout);
}

Result<void> WebDavClient::check_auth(ConnectionFacts* facts) {
  if (is_dot_segment(impl_->email)) return fail("unsafe account name " + quoted(impl_->email));
  Transfer t;
  t.facts = facts;
  const std::string root = join_url({});
  Result<long> status = impl_->http.perform("PROPFIND", root, {"Depth: 0"}, t);
  if (!status) return std::unexpected(status.error());
  if (*status == 207) return {};
  if (*status == 401) return fail_with_status("authentication failed (bad email or password)", 401);
  if (*status == 403) {
    return fail_with_status("access denied for this account at " + tried(root, *status), 403);
  }
  if (*status < 300) return {};
  return fail_with_status(
      "server returned " + std::to_string(*status) + " for " + tried(root, *status), *status);
}

Result<long> WebDavClient::probe(std::string_view method, std::string_view rel, bool folder,
                                 const std::vector<std::string>& headers, Transfer& t) {
  Result<std::string> url = impl_->target(rel, folder);
  if (!url) return std::unexpected(url.error());
  return impl_->http.perform(method, *url, headers, t);
}

Result<bool> WebDavClient::base_exists() {
  Result<void> safe = impl_->check_account_and_base();
  if (!safe) return std::unexpected(safe.error());
  if (impl_->base_segments.empty()) return true;
  Transfer t;
  Result<long> status =
      impl_->http.perform("PROPFIND", impl_->build(impl_->base_segments, true), {"Depth: 0"}, t);
  if (!status) return std::unexpected(status.error());
  if (*status == 404) return false;
  if (*status >= 300) return fail("PROPFIND base: " + std::to_string(*status));
  return true;
}

Result<void> WebDavClient::ensure_base() {
  Result<void> safe = impl_->check_account_and_base();
  if (!safe) return std::unexpected(safe.error());
  std::vector<std::string> prefix;
  for (const std::string& segment : impl_->base_segments) {
    prefix.push_back(segment);
    Transfer t;
    const std::string folder = impl_->build(prefix, true);
    Result<long> status = impl_->http.perform("MKCOL", folder, {}, t);
    if (!status) return std::unexpected(status.error());
    // 405: the folder is there already, which is all we asked for.
    if (*status != 201 && *status != 405) {
      return fail("MKCOL base: " + std::to_string(*status) + " for " + tried(folder, *status));
    }
  }
  return {};
}

Result<void> WebDavClient::mkcol(std::string_view rel) {
  Result<std::string> url = impl_->target(rel, true);
  if (!url) return std::unexpected(url.error());
  Transfer t;
  Result<long> status = impl_->http.perform("MKCOL", *url, {}, t);
  if (!status) return std::unexpected(status.error());
  // 405: the folder is there already, which is all we asked for.
  if (*status == 201 || *status == 405) return {};
  return refused("MKCOL", rel, *status);
}

Result<void> WebDavClient::remove(std::string_view rel, bool is_dir) {
  Result<bool> removed = impl_->remove(rel, is_dir, Condition{});
  if (!removed) return std::unexpected(removed.error());
  return {};
}

Result<bool> WebDavClient::remove_if(std::string_view rel, const Condition& condition) {
  return impl_->remove(rel, false, condition);
}

Result<bool> WebDavClient::Impl::remove(std::string_view rel, bool is_dir,
                                        const Condition& condition) {
  Result<std::string> url = target(rel, is_dir);
  if (!url) return std::unexpected(url.error());
  std::vector<std::string> headers;
  if (std::optional<std::string> header = condition_header(condition)) headers.push_back(*header);
  Transfer t;
  Result<long> status = http.perform("DELETE", *url, headers, t);
  if (!status) return std::unexpected(status.error());
  // 404: already gone, which is all we asked for.
  if (*status == 200 || *status == 204 || *status == 404) return true;
  if (*status == 412 && condition.kind != Condition::Kind::None) return false;
  return refused("DELETE", rel, *status);
}

Result<void> WebDavClient::move(std::string_view from, std::string_view to, bool is_dir,
                                const Condition& condition) {
  Result<std::string> source = impl_->target(from, is_dir);
  if (!source) return std::unexpected(source.error());
  Result<std::string> destination = impl_->target(to, is_dir);
  if (!destination) return std::unexpected(destination.error());
  std::vector<std::string> headers = {"Destination: " + *destination, "Overwrite: F"};
  if (std::optional<std::string> header = condition_header(condition)) headers.push_back(*header);
  Transfer t;
  Result<long> status = impl_->http.perform("MOVE", *source, headers, t);
  if (!status) return std::unexpected(status.error());
  if (*status == 201 || *status == 204) return {};
  return refused("MOVE", from, *status);
}

Result<UploadReceipt> WebDavClient::upload(std::string_view rel,
                                           const std::filesystem::path& source,
                                           std::string_view content_type) {
  Result<std::optional<UploadReceipt>> sent = upload_if(rel, source, content_type, Condition{});
  if (!sent) return std::unexpected(sent.error());
  return std::move(**sent);
}

Result<std::optional<UploadReceipt>> WebDavClient::upload_if(std::string_view rel,
                                                             const std::filesystem::path& source,
                                                             std::string_view content_type,
                                                             const Condition& condition) {
  Result<std::string> url = impl_->target(rel, false);
  if (!url) return std::unexpected(url.error());
  const std::string prefix = "PUT " + quoted(rel) + ": ";
  // Opened without blocking, so a named pipe in the folder cannot stall the pass.
  const UniqueFd file{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (!file) {
    return fail(prefix + "cannot open " + quoted(source.string()) + ": " + system_message(errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return fail(prefix + "cannot open " + quoted(source.string()) + ": " + system_message(errno));
  }
  if (!S_ISREG(st.st_mode))
    return fail(prefix + quoted(source.string()) + " is not a regular file");
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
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
  std::vector<std::string> headers{type};
  if (std::optional<std::string> header = condition_header(condition)) headers.push_back(*header);
  Result<long> status = impl_->http.perform("PUT", *url, headers, t);
  if (!status) {
    // Our own failures name the path; curl's words travel unchanged.
    if (t.own_error) return fail(prefix + status.error().message);
    return std::unexpected(status.error());
  }
  if (*status == 412 && condition.kind != Condition::Kind::None) return std::nullopt;
  if (*status != 201 && *status != 204) {
    return refused("PUT", rel, *status);
  }
  receipt.etag = std::move(t.etag);
  return receipt;
}

Result<DownloadReceipt> WebDavClient::download(std::string_view rel,
                                               const std::filesystem::path& destination) {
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
  return resume_into(rel, fd, shown_as, ResumeFrom{}, {});
}

Result<DownloadReceipt> WebDavClient::resume_into(
    std::string_view rel, int fd, const std::filesystem::path& shown_as, const ResumeFrom& from,
    const std::function<void(const std::string& etag)>& started) {
  Result<std::string> url = impl_->target(rel, false);
  if (!url) return std::unexpected(url.error());
  const std::string prefix = "GET " + quoted(rel) + ": ";
  const auto cannot_write = [&](int err) {
    return fail(prefix + "cannot write " + quoted(shown_as.string()) + ": " + system_message(err));
  };
  if (from.offset > 0 && !from.etag.empty()) {
    Result<std::optional<DownloadReceipt>> rest =
        impl_->fetch_rest(*url, rel, fd, shown_as, from, started);
    if (!rest) return std::unexpected(rest.error());
    if (*rest) return std::move(**rest);
    // The server would not go on with that version: the whole file, from its start.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return cannot_write(errno);
  }
  Transfer t;
  if (impl_->meter) t.moved = &impl_->meter->bytes_done;
  t.keep_body = is_200;
  t.sink = Sink::File;
  t.out_fd = fd;
  t.out_name = quoted(shown_as.string());
  t.limiter = impl_->download_limiter;
  if (started) {
    t.on_answer = [&](long status) {
      if (status == 200) started(t.etag);
      return true;
    };
  }
  Result<long> status = impl_->http.perform("GET", *url, {}, t);
  if (!status) {
    if (t.own_error) return fail(prefix + status.error().message);
    return std::unexpected(status.error());
  }
  if (*status != 200) return refused("GET", rel, *status);
  return DownloadReceipt{std::move(t.etag)};
}

Result<std::optional<DownloadReceipt>> WebDavClient::Impl::fetch_rest(
    const std::string& url, std::string_view rel, int fd, const std::filesystem::path& shown_as,
    const ResumeFrom& from, const std::function<void(const std::string& etag)>& started) {
  const std::string prefix = "GET " + quoted(rel) + ": ";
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
  bool start_over = false;
  std::uint64_t whole = 0;
  t.on_answer = [&](long status) {
    if (status == 206) {
      // Bytes of another version, or other bytes, must not be joined to what the file holds.
      const std::optional<std::uint64_t> length = rest_from(t.content_range, from.offset);
      if (!length || t.etag != from.etag) {
        start_over = true;
        return false;
      }
      whole = *length;
      if (meter) meter->bytes_done += from.offset;
      return true;
    }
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
  if (start_over) return std::nullopt;
  if (!status) {
    if (t.own_error) return fail(prefix + status.error().message);
    return std::unexpected(status.error());
  }
  // A server that takes If-Range for a precondition, or finds nothing after `offset`.
  if (*status == 412 || *status == 416) return std::nullopt;
  if (*status == 200) return DownloadReceipt{std::move(t.etag)};
  if (*status != 206) return refused("GET", rel, *status);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(prefix + "cannot write " + quoted(shown_as.string()) + ": " +
                system_message(errno));
  }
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
  if (*status != 200) return refused("GET", rel, *status);
  return !t.declined;
}

Result<std::vector<ListedEntry>> WebDavClient::list_dir(std::string_view rel) {
  Result<FolderListing> listing = list_folder(rel);
  if (!listing) return std::unexpected(listing.error());
  return std::move(listing->entries);
}

Result<bool> WebDavClient::Impl::propfind(std::string_view rel, std::string_view depth,
                                          MultistatusReader& reader) {
  Result<std::string> url = target(rel, false);
  if (!url) return std::unexpected(url.error());
  Transfer t;
  t.keep_body = below_300;
  t.sink = Sink::Callback;
  t.consume = [&](const char* data, std::size_t size) { return reader.feed({data, size}); };
  Result<long> status = http.perform(
      "PROPFIND", *url, {"Depth: " + std::string(depth), "Content-Type: application/xml"}, t);
  if (!status) return std::unexpected(status.error());
  if (*status == 404) return false;
  if (*status >= 300) return refused("PROPFIND", rel, *status);
  // An element cut off at the end is dropped, as from any listing.
  if (t.declined || reader.finish() == MultistatusReader::End::TooLarge) {
    return fail(too_large(rel));
  }
  return true;
}

Result<FolderListing> WebDavClient::list_folder(std::string_view rel) {
  FolderListing listing;
  MultistatusReader reader(
      [&](MultistatusResponse&& item) {
        if (std::optional<ListedEntry> entry = child_entry(*this, item, rel, &listing.unsyncable)) {
          listing.entries.push_back(std::move(*entry));
        }
      },
      LISTING_ELEMENT_LIMIT);
  Result<bool> found = impl_->propfind(rel, "1", reader);
  if (!found) return std::unexpected(found.error());
  // A folder that does not exist holds nothing.
  if (!*found) return FolderListing{{}, false, {}};
  return listing;
}

Result<TreeAnswer> WebDavClient::list_tree(std::string_view rel, const EntrySink& take) {
  Result<std::string> url = impl_->target(rel, false);
  if (!url) return std::unexpected(url.error());
  TreeAnswer answer;
  MultistatusReader reader(
      [&](MultistatusResponse&& item) {
        if (std::optional<ListedEntry> entry = child_entry(*this, item, rel, &answer.unsyncable)) {
          take(std::move(*entry));
        }
      },
      LISTING_ELEMENT_LIMIT);
  std::size_t sent = 0;
  ThrottledReader properties(
      [&](char* buf, std::size_t size) -> Result<std::size_t> {
        const std::size_t n = std::min(size, TREE_PROPERTIES.size() - sent);
        TREE_PROPERTIES.copy(buf, n, sent);
        sent += n;
        return n;
      },
      nullptr);
  Transfer t;
  t.keep_body = below_300;
  t.sink = Sink::Callback;
  t.consume = [&](const char* data, std::size_t size) { return reader.feed({data, size}); };
  t.reader = &properties;
  t.to_send = TREE_PROPERTIES.size();
  const std::string shown = "PROPFIND " + quoted(rel) + " (Depth: infinity): ";
  const auto refused = [&](std::string why) {
    answer.kind = TreeAnswer::Refused;
    answer.why = std::move(why);
    return answer;
  };
  Result<long> status = impl_->http.perform(
      "PROPFIND", *url, {"Depth: infinity", "Content-Type: application/xml; charset=utf-8"}, t);
  if (!status) {
    if (!t.answered) return std::unexpected(status.error());
    return refused(shown + status.error().message);
  }
  if (*status == 404) return TreeAnswer{TreeAnswer::Missing, "", {}};
  if (*status >= 300) return refused(shown + std::to_string(*status));
  const MultistatusReader::End end =
      t.declined ? MultistatusReader::End::TooLarge : reader.finish();
  if (end == MultistatusReader::End::TooLarge) return refused(too_large(rel));
  if (end == MultistatusReader::End::Unended) {
    return refused(shown + "the answer stops before the listing ends");
  }
  return answer;
}

Result<std::optional<ListedEntry>> WebDavClient::look(std::string_view rel) {
  // Only the response that names the path itself counts; a folder's URL may end in "/".
  std::string wanted;
  for (const std::string& segment : split_raw(rel)) wanted += (wanted.empty() ? "" : "/") + segment;
  std::optional<ListedEntry> named;
  MultistatusReader reader(
      [&](MultistatusResponse&& item) {
        const std::optional<std::string> path = href_to_path(item.href);
        if (!named && path && *path == wanted) named = listed_entry(*path, item);
      },
      LISTING_ELEMENT_LIMIT);
  Result<bool> found = impl_->propfind(rel, "0", reader);
  if (!found) return std::unexpected(found.error());
  return named;
}

std::optional<std::string> WebDavClient::href_to_path(std::string_view href,
                                                      UnsyncableEntry* unsyncable) const {
  const std::size_t root = href.find(DAV_ROOT);
  if (root == std::string_view::npos) return std::nullopt;
  std::string_view rest = href.substr(root + DAV_ROOT.size());
  const std::size_t slash = rest.find('/');
  // The account segment is dropped without a look: the base check below is what counts.
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  const std::vector<std::string> raw = split_raw(rest);
  const std::vector<std::string>& base = impl_->base_segments;
  if (raw.size() < base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) {
    const std::string name = to_valid_utf8(percent_decode(raw[i]));
    if (name != base[i] || unsafe_segment(name)) return std::nullopt;
  }
  // Sized once: the path is kept for as long as the tree that holds it.
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = base.size(); i < raw.size(); ++i) {
    std::string name = percent_decode(raw[i]);
    // The same test as the local scan's, so that neither side carries what the other never
    // sees: an encoded separator or dot segment here could also name a path outside the tree.
    if (const std::optional<std::string_view> why = unsyncable_name(name)) {
      if (unsyncable) {
        // A name that reads wrongly decoded is shown as the server sent it.
        const bool shown_decoded = is_valid_utf8(name) && !holds_slash_or_nul(name);
        if (!path.empty()) path += '/';
        path += shown_decoded ? name : raw[i];
        *unsyncable = UnsyncableEntry{std::move(path), std::string(*why)};
      }
      return std::nullopt;
    }
    if (!path.empty()) path += '/';
    path += name;
  }
  return path;
}

std::vector<ListedEntry> parse_multistatus(const WebDavClient& client, std::string_view body,
                                           std::string_view listed_rel,
                                           std::vector<std::string>* unsyncable) {
  std::vector<ListedEntry> entries;
  for (MultistatusResponse& item : scan_multistatus(body)) {
    if (std::optional<ListedEntry> entry = child_entry(client, item, listed_rel, unsyncable)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

}  // namespace velto
