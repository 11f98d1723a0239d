#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/records.h"

namespace velto {

class Multiplexer;
class RateLimiter;
class Retries;
struct ConnectionFacts;
struct Transfer;
struct TransferMeter;

// Trims Unicode white space, drops trailing "/", and puts "https://" in front when there
// is no "://"; "" when nothing is left.
std::string normalize_server_url(std::string_view url);

// Cuts at "/", trims Unicode white space from each piece, drops empty and "." pieces.
std::vector<std::string> split_clean(std::string_view path);

// What a finished upload tells the engine: the local file's size and time as it was opened
// for sending, and the entity tag the server answered with (empty when it sent none).
struct UploadReceipt {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::string etag;
};

// What a finished download tells the engine: the entity tag the server answered with
// (empty when it sent none).
struct DownloadReceipt {
  std::string etag;
};

// Where a download goes on from: the bytes its file holds already, fetched under the strong
// tag `etag` (without its quotes). Nothing to go on from when `offset` is 0.
struct ResumeFrom {
  std::uint64_t offset = 0;
  std::string etag;
};

// What a write asks the server to check first, so that it replaces or removes only the
// version it was planned for: the file with this tag (If-Match), no file at all
// (If-None-Match: *), or nothing.
struct Condition {
  enum class Kind : std::uint8_t { None, Matches, Absent };
  Kind kind = Kind::None;
  std::string etag;  // Matches: a strong tag as listings give it, without its quotes

  static Condition matches(std::string etag) { return Condition{Kind::Matches, std::move(etag)}; }
  static Condition absent() { return Condition{Kind::Absent, {}}; }
  friend bool operator==(const Condition&, const Condition&) = default;
};

// The header that tells a server the time of the file a PUT sends, in whole seconds since
// 1970: "X-OC-Mtime: <seconds>". A server that keeps it says so with "X-OC-MTime: accepted";
// the others ignore it.
std::string mtime_header(std::int64_t seconds);

// Whether a tag as a listing gives it (quotes stripped) can be a condition: a strong tag of
// the characters a tag may hold. A weak tag ("W/..."), one made up for a server that lists
// none, and anything that could not be sent back as it came are not.
bool is_strong_tag(std::string_view tag);

// The entries directly inside a folder, and whether the folder was there at all.
struct FolderListing {
  std::vector<ListedEntry> entries;
  bool found = true;
  // Entries left out because no pass may carry their names, as UnsyncableEntry shows them.
  std::vector<std::string> unsyncable;
};

// An entry below the remote base whose name no pass may carry (unsyncable_name): its path,
// the refused name as the server sent it when it cannot be shown decoded, and why.
struct UnsyncableEntry {
  std::string path;
  std::string why;
};

// The most of one response element of a listing that is held while it arrives: far more than
// any entry's properties need, and what a listing may cost in memory beyond its entries.
inline constexpr std::size_t LISTING_ELEMENT_LIMIT = 1 << 20;

// Takes the entries of a listing one by one, as its answer streams in.
using EntrySink = std::function<void(ListedEntry&& entry)>;

class RoundTrip;

// How a whole-tree listing ended once the server answered.
struct TreeAnswer {
  enum Kind {
    Listed,   // the whole answer was read
    Missing,  // 404: the folder is not there
    // Any other status of 300 or more but a busy one (a server that does not list whole
    // trees answers 403), an element larger than LISTING_ELEMENT_LIMIT, or an answer that
    // stops before the end of its multistatus element; `take` may have had entries all the
    // same.
    Refused,
  };
  Kind kind = Listed;
  std::string why;  // Refused: what went wrong, as an error message
  // Refused because the answer stopped short, cut off or without its end: the network may
  // have done that, and another try may get it whole.
  bool cut = false;
  // Entries left out because no pass may carry their names, as UnsyncableEntry shows them.
  std::vector<std::string> unsyncable;
};

// One account on one server, for one unit of work. One connection is kept and reused for
// every request. Credentials go only to the configured host: redirects are not followed.
class WebDavClient {
 public:
  // Sends nothing and rejects nothing; an unusable URL fails at the first request.
  WebDavClient(std::string_view server_url, std::string email, std::string password,
               std::string_view remote_base);
  ~WebDavClient();
  WebDavClient(WebDavClient&&) noexcept;
  WebDavClient& operator=(WebDavClient&&) noexcept;

  // Counts the bytes of every upload and download from now on into `meter`'s bytes_done.
  void count_into(std::shared_ptr<TransferMeter> meter);

  // Replaces both limiters; a cap of 0 leaves that direction unthrottled.
  void with_limits(std::uint64_t upload_bps, std::uint64_t download_bps);
  // Trusts only the authorities in this PEM file to vouch for an https server; "" trusts the
  // system's. Reads nothing now: a file that cannot be used fails the first request.
  void with_ca_file(std::string path);
  // Replaces both limiters with shared ones (null: unthrottled), so that the caps hold for
  // all clients that share them together.
  void share_limiters(std::shared_ptr<RateLimiter> upload, std::shared_ptr<RateLimiter> download);
  // Notes the answer time of every request from now on into `times` (see RoundTrip).
  void share_round_trip(std::shared_ptr<RoundTrip> times);
  // Sends requests again after transient faults through `retries` (retry.h), shared by the
  // connections of one unit of work; null (the default) sends every request once. The client
  // sends again by itself what it can without the caller seeing it: listings (list_dir,
  // list_folder, look, base_exists), MKCOL (mkcol, ensure_base) and downloads (download,
  // download_into, resume_into, each going on from the bytes it has when they were fetched
  // under a strong tag, else from the start). What it cannot is the caller's to send again:
  // list_tree and fetch, whose entries and bytes were handed over, and the writes (upload,
  // upload_if, remove, remove_if, move), whose refusals after a resend only the caller can
  // read (remote_ops.h).
  void share_retries(std::shared_ptr<Retries> retries);
  // The retries shared, or null.
  Retries* retries() const;
  // How long a request may move no byte either way before it is dropped, as a transient
  // fault (STALL_LIMIT in http.h unless set).
  void with_stall_limit(std::chrono::milliseconds limit);
  // HttpVersion::One: every request over HTTP/1.1; otherwise HTTP/2 where an https server
  // offers it (HttpVersion::Auto unless set).
  void with_http(HttpVersion http);
  // Requests over https travel as streams of `mux`'s shared connections where it carries them,
  // so that many clients' requests share a few connections (see Multiplexer).
  void share_multiplexer(std::shared_ptr<Multiplexer> mux);
  // How the engine lists this account's trees: one request for a whole tree where the server
  // allows it, or folder by folder (TreeListing::Auto unless set).
  void with_listing(TreeListing listing);
  TreeListing listing() const;

  const std::string& server_url() const;
  const std::vector<std::string>& base_segments() const;

  // The request URL of a relative path of the synced tree: the base segments, then the
  // pieces of `rel` between "/" exactly as they are (empty pieces dropped, nothing trimmed).
  std::string url(std::string_view rel) const;
  // The account root (with a trailing "/") or the URL of the given raw segments.
  std::string join_url(const std::vector<std::string>& segments) const;

  // Every operation below fails without sending anything when `rel` has a "." or ".."
  // piece, or the remote base a ".." piece: the URL would climb out of the account folder.
  // Server errors read "METHOD {quoted rel}: {status}"; transport errors are curl's text.

  // Asks for the account folder; fails when the server cannot be reached or trusted, or
  // refuses (then with the status kept in the error). `facts`, when given, takes what the
  // request learnt about the connection, whatever the outcome.
  [[nodiscard]] Result<void> check_auth(ConnectionFacts* facts = nullptr);
  // Whether the remote base folder is there (always, without a base); creates nothing.
  [[nodiscard]] Result<bool> base_exists();
  // One MKCOL per level of the remote base, stopping at the first failure.
  [[nodiscard]] Result<void> ensure_base();
  // Folders are created with a trailing "/", as servers expect for collections.
  [[nodiscard]] Result<void> mkcol(std::string_view rel);
  // `is_dir` names a folder with a trailing "/", as servers expect for collections.
  [[nodiscard]] Result<void> remove(std::string_view rel, bool is_dir = false);
  // Deletes the file `rel` only as `condition` allows: false, with nothing deleted, when the
  // server answers that it does not hold (412). A file already gone is deleted.
  [[nodiscard]] Result<bool> remove_if(std::string_view rel, const Condition& condition);
  // Moves `from` to `to` (a folder with all it holds when `is_dir`), never over anything: the
  // destination must be free and its folder there, or the server refuses (412, 409). With a
  // condition, only the version of `from` it names is moved (412 otherwise).
  [[nodiscard]] Result<void> move(std::string_view from, std::string_view to, bool is_dir = false,
                                  const Condition& condition = Condition{});
  // Streams the file at `source` with the size it has when opened (Content-Length, never
  // chunked), and its time then (mtime_header). Fails when the file shrinks while it is being
  // sent.
  [[nodiscard]] Result<UploadReceipt> upload(std::string_view rel,
                                             const std::filesystem::path& source,
                                             std::string_view content_type);
  // The same, only as `condition` allows: nothing, with nothing written, when the server
  // answers that it does not hold (412).
  [[nodiscard]] Result<std::optional<UploadReceipt>> upload_if(std::string_view rel,
                                                               const std::filesystem::path& source,
                                                               std::string_view content_type,
                                                               const Condition& condition);
  // The file or folder `rel` as a listing would show it now (one PROPFIND of depth 0);
  // nothing when it is not there.
  [[nodiscard]] Result<std::optional<ListedEntry>> look(std::string_view rel);
  // Streams the file into `destination` (created or truncated). On failure the destination
  // may hold part of the body; callers write to a temporary file.
  [[nodiscard]] Result<DownloadReceipt> download(std::string_view rel,
                                                 const std::filesystem::path& destination);
  // Streams the file's body to `consume` piece by piece, without storing it. True when the
  // whole body was taken; false when `consume` declined a piece (the transfer stops there).
  [[nodiscard]] Result<bool> fetch(
      std::string_view rel, const std::function<bool(const char* data, std::size_t size)>& consume);
  // The same into the open file `fd`, from its current offset; `shown_as` names the file in
  // error messages.
  [[nodiscard]] Result<DownloadReceipt> download_into(std::string_view rel, int fd,
                                                      const std::filesystem::path& shown_as);
  // As download_into, going on from `from` when the server still holds that version: asks for
  // the rest (Range, with If-Range and the tag) and appends it at `from.offset` when the
  // answer is 206 for exactly that rest under that tag. Any other answer starts over: a 200
  // (another version, or a server that sends whole files) is written from the start of the
  // file, which is emptied first; a 412 or 416, or a 206 for other bytes or under another tag,
  // is followed by a GET of the whole file. `started`, when given, is told the tag the bytes
  // being written are fetched under (empty when the answer names none), as each answer that
  // writes begins and before it writes. A resumed file must end up with the length the server
  // names as the whole.
  [[nodiscard]] Result<DownloadReceipt> resume_into(
      std::string_view rel, int fd, const std::filesystem::path& shown_as, const ResumeFrom& from,
      const std::function<void(const std::string& etag)>& started);
  // The entries directly inside a folder; a missing folder lists as empty. The answer is
  // read as it arrives; a response element larger than LISTING_ELEMENT_LIMIT fails it, and
  // so does an answer whose response elements stop before the end of its multistatus element
  // (a fault of the network, NetFault::Broken: what it left out must not read as gone).
  [[nodiscard]] Result<std::vector<ListedEntry>> list_dir(std::string_view rel);
  // As list_dir, telling a missing folder (404) from an empty one.
  [[nodiscard]] Result<FolderListing> list_folder(std::string_view rel);
  // Every entry below the folder `rel`, at any depth, from one PROPFIND with "Depth:
  // infinity" that asks for the properties a listing reads: each handed to `take` as soon as
  // its response element is in, in the answer's order, by the rules of list_dir (the folder
  // itself and the top of the synced tree are no entries). Fails only when no answer came at
  // all (the server could not be reached) or the answer was a busy status (is_busy_status in
  // retry.h, with its Retry-After): faults that another try may not meet; see TreeAnswer for
  // the rest.
  [[nodiscard]] Result<TreeAnswer> list_tree(std::string_view rel, const EntrySink& take);

  // The relative path an href names below the remote base, or nothing when it names none
  // (outside "/dav/files/", outside the base) or names a path through a name that
  // unsyncable_name refuses (dot segments, encoded "/", NUL, not UTF-8, control characters,
  // too long); `unsyncable`, when given, then tells which and why. An encoded "\" is an
  // ordinary character of a name. The href is taken as already free of XML character
  // references.
  std::optional<std::string> href_to_path(std::string_view href,
                                          UnsyncableEntry* unsyncable = nullptr) const;

  // For a report on what the server offers: sends one request for `rel` (to its folder URL,
  // ending in "/", when `folder`) with `headers`, taking the answer as `t` says, and returns
  // the status, whatever it is. Refuses `rel` as every operation above does.
  [[nodiscard]] Result<long> probe(std::string_view method, std::string_view rel, bool folder,
                                   const std::vector<std::string>& headers, Transfer& t);

  // Test hook: shortens the 600-second request time-out.
  void set_timeout_for_testing(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses a multistatus body (any bytes; ill-formed UTF-8 is replaced) into entries, given
// the client that resolves hrefs and the folder that was listed. Entries whose names no pass
// may carry are announced (warn_unsyncable) and, when `unsyncable` is given, added to it.
std::vector<ListedEntry> parse_multistatus(const WebDavClient& client, std::string_view body,
                                           std::string_view listed_rel,
                                           std::vector<std::string>* unsyncable = nullptr);

}  // namespace velto
