/*
 * Builds the request URLs of a WebDAV account and sends the requests that check it, create
 * folders, delete and move. The constructor normalizes the server URL and splits the remote base
 * once; later calls read both from the shared Impl. A relative path goes through target, which
 * refuses dot segments before build escapes and joins the pieces, so an unsafe path fails with
 * nothing sent. The status then decides between success, a plain answer such as false, and an
 * error. MKCOL and the base lookup run inside with_retries; DELETE and MOVE are sent once per
 * call, because their caller must interpret a repeat.
 */
#include "sync/transport/webdav.h"

#include <algorithm>
#include <utility>

#include "sync/core/text.h"
#include "sync/transport/http.h"
#include "sync/transport/ratelimit.h"
#include "sync/transport/retry.h"
#include "sync/transport/webdav_impl.h"

namespace velto {

std::string normalize_server_url(std::string_view url) {
  std::string_view s = trim_unicode(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return {};
  if (s.find("://") != std::string_view::npos) return std::string(s);
  return "https://" + std::string(s);
}

std::string mtime_header(std::int64_t seconds) { return "X-OC-Mtime: " + std::to_string(seconds); }

bool is_strong_tag(std::string_view tag) {
  if (tag.empty() || tag.starts_with("W/") || tag.starts_with(MADE_UP_TAG)) return false;
  // What may stand between a tag's quotes; anything else (a quote, a blank, a line break)
  // could not be sent back as it came, or would say more than a tag.
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range test, so the
    // comparison is made on the unsigned value.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (byte > 0x20 && byte != '"' && byte != 0x7f);
  });
}

// " /Photos// 2024 /./" gives {"Photos", "2024"}. A ".." piece is kept here, so that
// check_account_and_base can refuse it instead of a different folder being used silently.
std::vector<std::string> split_clean(std::string_view path) {
  std::vector<std::string> out;
  for (const std::string_view segment : segments_of(path)) {
    const std::string_view piece = trim_unicode(segment);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
  }
  return out;
}

// The account name becomes a path segment of the URL just as the base pieces do, so a dot segment
// in either could lead out of the account folder.
Result<void> WebDavClient::Impl::check_account_and_base() const {
  if (is_dot_segment(email)) return fail("unsafe account name " + quoted(email));
  for (const std::string& s : base_segments) {
    if (is_dot_segment(s)) return fail("unsafe remote folder " + quoted(remote_base));
  }
  return {};
}

// Checks nothing: callers must have refused dot segments already. Each segment is escaped on its
// own, so the "/" put between them stay separators while one inside a name does not become one.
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
  // Without any non-empty segment the URL is the account root, which ends in "/" even when folder
  // is false.
  if (!any || folder) out += '/';
  return out;
}

// The pieces of rel are used untrimmed, unlike those of the base, because blanks may belong to a
// file's name. The first dot segment fails the whole path.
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

// Impl is built from email before the body moves the string away; moving it earlier would hand
// Impl an emptied name.
WebDavClient::WebDavClient(std::string_view server_url, std::string email, std::string password,
                           std::string_view remote_base)
    : impl_(std::make_unique<Impl>(email, password)) {
  impl_->server_url = normalize_server_url(server_url);
  impl_->http.name_server(impl_->server_url);
  impl_->email = std::move(email);
  impl_->remote_base = std::string(remote_base);
  impl_->base_segments = split_clean(remote_base);
}

// Defaulted here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it. A moved-from client holds no Impl, so it may only be destroyed or assigned to.
WebDavClient::~WebDavClient() = default;
WebDavClient::WebDavClient(WebDavClient&&) noexcept = default;
WebDavClient& WebDavClient::operator=(WebDavClient&&) noexcept = default;

void WebDavClient::count_into(std::shared_ptr<TransferMeter> meter) {
  impl_->meter = std::move(meter);
}

// Makes new limiters for this client alone, so caps shared earlier through share_limiters no
// longer bind it.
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

void WebDavClient::share_retries(std::shared_ptr<Retries> retries) {
  impl_->retries = std::move(retries);
}

// The client keeps ownership: the pointer can dangle once share_retries replaces the object or the
// client is gone.
Retries* WebDavClient::retries() const { return impl_->retries.get(); }

void WebDavClient::with_stall_limit(std::chrono::milliseconds limit) {
  impl_->http.set_stall_limit(limit);
}

void WebDavClient::with_http(HttpVersion http) { impl_->http.set_http(http); }

void WebDavClient::share_multiplexer(std::shared_ptr<Multiplexer> mux) {
  impl_->http.share_multiplexer(std::move(mux));
}

void WebDavClient::with_listing(TreeListing listing) { impl_->listing = listing; }

TreeListing WebDavClient::listing() const { return impl_->listing; }

const std::string& WebDavClient::server_url() const { return impl_->server_url; }
const std::vector<std::string>& WebDavClient::base_segments() const { return impl_->base_segments; }

std::string WebDavClient::join_url(const std::vector<std::string>& segments) const {
  return impl_->build(segments, false);
}

// Has no way to report an error and does not refuse dot segments; target is the checked
// counterpart.
std::string WebDavClient::url(std::string_view rel) const {
  std::vector<std::string> segments = impl_->base_segments;
  for (std::string& s : split_raw(rel)) segments.push_back(std::move(s));
  return join_url(segments);
}

void WebDavClient::set_timeout_for_testing(std::chrono::milliseconds timeout) {
  impl_->http.set_timeout(timeout);
}

Result<void> WebDavClient::check_auth(ConnectionFacts* facts) {
  // Only the account name is checked, since the request goes to the account root and the remote
  // base plays no part in it.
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
  // Any other status below 300 also counts as access. A redirect such as 302 falls through to the
  // error, because redirects are not followed.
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
  // Without a base the account root itself is the base, so the answer is true with no request
  // sent.
  if (impl_->base_segments.empty()) return true;
  return with_retries(impl_->retries.get(), "PROPFIND", [&](int) -> Result<bool> {
    // Each attempt gets a fresh Transfer, so nothing recorded by a failed one carries over.
    Transfer t;
    Result<long> status =
        impl_->http.perform("PROPFIND", impl_->build(impl_->base_segments, true), {"Depth: 0"}, t);
    if (!status) return std::unexpected(status.error());
    // A missing folder is an answer, not an error, so it goes back as a value.
    if (*status == 404) return false;
    if (*status >= 300) {
      return refused_with("PROPFIND base: " + std::to_string(*status), *status, t);
    }
    return true;
  });
}

Result<void> WebDavClient::ensure_base() {
  Result<void> safe = impl_->check_account_and_base();
  if (!safe) return std::unexpected(safe.error());
  std::vector<std::string> prefix;
  for (const std::string& segment : impl_->base_segments) {
    // MKCOL creates one level and needs the parent to exist, so the prefix grows from the top:
    // base "a/b" sends "a/", then "a/b/". Levels already there answer 405 and pass, which makes
    // the call repeatable.
    prefix.push_back(segment);
    const std::string folder = impl_->build(prefix, true);
    Result<void> made = with_retries(impl_->retries.get(), "MKCOL", [&](int) -> Result<void> {
      Transfer t;
      Result<long> status = impl_->http.perform("MKCOL", folder, {}, t);
      if (!status) return std::unexpected(status.error());
      // 405: the folder is there already, which is all we asked for.
      if (*status == 201 || *status == 405) return {};
      return refused_with(
          "MKCOL base: " + std::to_string(*status) + " for " + tried(folder, *status), *status, t);
    });
    if (!made) return made;
  }
  return {};
}

Result<void> WebDavClient::mkcol(std::string_view rel) {
  // The URL is checked and built once, outside the retry loop, as a refused path would be refused
  // on every attempt.
  Result<std::string> url = impl_->target(rel, true);
  if (!url) return std::unexpected(url.error());
  return with_retries(impl_->retries.get(), "MKCOL", [&](int) -> Result<void> {
    Transfer t;
    Result<long> status = impl_->http.perform("MKCOL", *url, {}, t);
    if (!status) return std::unexpected(status.error());
    // 405: the folder is there already, which is all we asked for (or what a first copy
    // whose answer was lost made).
    if (*status == 201 || *status == 405) return {};
    return refused("MKCOL", rel, *status, t);
  });
}

// The bool can be dropped: Impl::remove gives false only for a 412 under a condition, and none is
// set here.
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
  // Only a request that carried a condition can read 412 as "does not hold"; without one it is
  // reported as a refusal.
  if (*status == 412 && condition.kind != Condition::Kind::None) return false;
  return refused("DELETE", rel, *status, t);
}

// Both paths are checked before anything is sent. The condition applies to the source, the URL the
// request is addressed to.
Result<void> WebDavClient::move(std::string_view from, std::string_view to, bool is_dir,
                                const Condition& condition) {
  Result<std::string> source = impl_->target(from, is_dir);
  if (!source) return std::unexpected(source.error());
  Result<std::string> destination = impl_->target(to, is_dir);
  if (!destination) return std::unexpected(destination.error());
  // "Overwrite: F" makes the server answer 412 when the destination exists. A failed condition
  // gives 412 too, so the status alone does not tell the two apart, and both come back as an error
  // naming the source.
  std::vector<std::string> headers = {"Destination: " + *destination, "Overwrite: F"};
  if (std::optional<std::string> header = condition_header(condition)) headers.push_back(*header);
  Transfer t;
  Result<long> status = impl_->http.perform("MOVE", *source, headers, t);
  if (!status) return std::unexpected(status.error());
  if (*status == 201 || *status == 204) return {};
  return refused("MOVE", from, *status, t);
}

}  // namespace velto
