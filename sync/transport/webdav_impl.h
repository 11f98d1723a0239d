#pragma once

// Internal to the WebDAV client: what its three source files share (webdav.cpp: the account,
// the base folder, URLs and the requests that make, move or remove; webdav_transfers.cpp:
// uploads and downloads; webdav_listings.cpp: PROPFIND listings and hrefs). Nothing outside
// sync/transport/webdav*.cpp includes it; callers include webdav.h.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/error.h"
#include "sync/core/text.h"
#include "sync/transport/http.h"
#include "sync/transport/webdav.h"

namespace velto {

class MultistatusReader;

// Where every account's files are below the server URL: <server>/dav/files/<email>/.
inline constexpr std::string_view DAV_ROOT = "/dav/files/";

// The pieces between "/", empty ones dropped, nothing trimmed: names are sent as they are.
inline std::vector<std::string> split_raw(std::string_view path) {
  const std::vector<std::string_view> pieces = segments_of(path);
  return std::vector<std::string>(pieces.begin(), pieces.end());
}

inline bool is_dot_segment(std::string_view s) { return s == "." || s == ".."; }

// The server's refusal with `status` of the request `t`, said as `message`: the status kept,
// and the wait the answer asked for.
inline std::unexpected<Error> refused_with(std::string message, long status, const Transfer& t) {
  Error error{std::move(message), status};
  error.retry_after = t.retry_after;
  return std::unexpected(std::move(error));
}

// The server's refusal with `status` of the request `t` for `rel`: "METHOD "rel": status",
// the status kept, and the wait the answer asked for.
inline std::unexpected<Error> refused(std::string_view method, std::string_view rel, long status,
                                      const Transfer& t) {
  return refused_with(std::string(method) + " " + quoted(rel) + ": " + std::to_string(status),
                      status, t);
}

// The URL a request went to, and the layout the client expects when `status` says the folder
// is not there or not for us: " (the account's files are expected at ...)".
inline std::string tried(const std::string& url, long status) {
  std::string out = url;
  if (status == 403 || status == 404 || status == 405 || status == 409) {
    out +=
        " (the account's files are expected at <server>/dav/files/<email>/: check the server URL "
        "and the e-mail address)";
  }
  return out;
}

// Stands in for the tag of a server that lists none, so that a change there is still seen.
inline constexpr std::string_view MADE_UP_TAG = "lm:";

// The header that carries `condition`, if any.
inline std::optional<std::string> condition_header(const Condition& condition) {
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
  std::shared_ptr<Retries> retries;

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
  // One GET of the file into `fd` as resume_into describes it, without sending it again.
  Result<DownloadReceipt> fetch_into(const std::string& url, std::string_view rel, int fd,
                                     const std::filesystem::path& shown_as, const ResumeFrom& from,
                                     const std::function<void(const std::string& etag)>& started);
  // The rest of a file after `from`, appended to `fd`; nothing when the answer means starting
  // over (resume_into), with nothing written.
  Result<std::optional<DownloadReceipt>> fetch_rest(
      const std::string& url, std::string_view rel, int fd, const std::filesystem::path& shown_as,
      const ResumeFrom& from, const std::function<void(const std::string& etag)>& started);
};

}  // namespace velto
