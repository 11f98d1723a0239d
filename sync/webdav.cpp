/*
 * Speaks WebDAV through libcurl: lists, creates and deletes remote folders and files, sends and
 * fetches file bodies, and picks RemoteEntry records out of PROPFIND answers with PCRE2 patterns
 * instead of an XML parser. A client method builds its URL, fills a fresh Transfer and hands both
 * to Impl::perform, which blocks until the request ends. Meanwhile the curl callbacks read and
 * update that Transfer, which carries the body, the etag, the deadline and any failure text. HTTP
 * statuses come back as plain values, so each method decides which ones mean success. The requests
 * of a client share one curl handle and must therefore run one after another.
 */
#include "sync/webdav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

// Must come before pcre2.h: it makes generic names such as pcre2_match stand for the 8-bit
// functions, which take the UTF-8 bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <curl/curl.h>
#include <pcre2.h>

#include "sync/ratelimit.h"

namespace velto {

namespace {

// Both slashes matter: build appends this straight to a server URL without a trailing slash and
// puts the account right behind it, and href_to_path starts reading the account at its end.
constexpr std::string_view DAV_ROOT = "/dav/files/";
// Ten minutes. It is granted once for connecting and waiting for the headers, then anew for the
// body.
constexpr std::chrono::milliseconds REQUEST_TIMEOUT{600'000};
// Bodies of answers we do not use are read up to this much, so the connection stays
// usable; beyond it the connection is dropped instead.
constexpr std::size_t DISCARD_LIMIT = 64 * 1024;

struct CurlDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
// Frees from the given node onward, so a SlistPtr must hold the head of its list.
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct CodeDeleter {
  void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const noexcept { pcre2_match_data_free(m); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* m) const noexcept { pcre2_match_context_free(m); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;
using MatchContextPtr = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;

// Closes at scope exit; the -1 of a failed open is skipped. It must not be copied, or the same
// descriptor would be closed twice.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The global setup of curl has to happen before the first handle, and call_once keeps it single
// when clients are built on several threads. The result may be null, which perform turns into an
// error.
CURL* new_handle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trimming "\r\n" leaves nothing, which is how on_header recognises the blank line that ends a
// header block.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

// Upload answers and listings both pass their tags through here, so a tag that arrives as "abc" in
// quotes is stored as the bare abc from either source.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// The pieces between "/", empty ones dropped, nothing trimmed: names are sent as they are.
std::vector<std::string> split_raw(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is <= so that the last piece is handled as well; start then moves past the size and
  // ends the loop. "a//b/" gives "a" and "b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Percent-encoding leaves dots alone, so encode cannot turn these into ordinary names; they have
// to be refused before a URL is sent.
bool is_dot_segment(std::string_view s) { return s == "." || s == ".."; }

// --- One request ----------------------------------------------------------------------

enum class Sink { Discard, Text, File };

// The state of one request, reached by the callbacks through a raw pointer. It must stay in place
// until perform returns, and each request needs a new one, since perform does not reset the
// counters, flags and error text.
struct Transfer {
  CURL* handle = nullptr;
  std::chrono::milliseconds timeout{REQUEST_TIMEOUT};
  // Which statuses have a body worth keeping; any other body is read and dropped.
  bool (*keep_body)(long status) = nullptr;
  // Looked at only after keep_body has accepted the status, so setting a sink alone keeps nothing.
  Sink sink = Sink::Discard;
  std::string* text = nullptr;
  // Borrowed: the caller's FdCloser owns the descriptor and closes it after the request.
  int out_fd = -1;
  std::string out_name;
  std::shared_ptr<RateLimiter> limiter;

  // A non-null reader is what turns the request into an upload; to_send must then hold the exact
  // body length, and on_read counts it down.
  ThrottledReader* reader = nullptr;
  std::uint64_t to_send = 0;

  std::string etag;
  std::chrono::steady_clock::time_point deadline;
  std::size_t discarded = 0;
  // Marks a stop made on purpose, so that perform can still return the status instead of an error.
  bool gave_up_body = false;
  bool timed_out = false;
  // The reason a callback stopped the transfer. Curl itself would only report that a callback
  // failed.
  std::optional<std::string> own_error;
};

// Curl calls this once per header line, without a terminating NUL. Returning any other count than
// the one received would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->etag.clear();  // a new response (after an interim one) starts afresh
  } else if (trim_ascii(line).empty()) {
    // Interim 1xx answers end in a blank line too; the check for 200 and above keeps them from
    // extending the deadline.
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // The body gets its own time allowance once the final headers are in.
    if (status >= 200) t->deadline = std::chrono::steady_clock::now() + t->timeout;
  } else if (line.size() > 5 && curl_strnequal(line.data(), "etag:", 5)) {
    // The 5 is the length of "etag:". From a line holding ETag: "a1b2" the rest is trimmed of its
    // space and line end, then of its quotes, leaving a1b2.
    t->etag = strip_quotes(trim_ascii(line.substr(5)));
  }
  return size * count;
}

// A single write may take only part of the data, so the rest is offered again, and a call
// interrupted by a signal is repeated. On false, errno still belongs to the failed write and
// on_body puts it in the message.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Runs many times for one body, so what must last between calls lives in the Transfer. Returning
// the full count means the data was dealt with; CURL_WRITEFUNC_ERROR ends the request.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // Without a keep_body function no body is kept, which is what MKCOL, DELETE and PUT rely on.
  if (t->keep_body == nullptr || !t->keep_body(status)) {
    t->discarded += total;
    // Exactly 65,536 dropped bytes are still fine; the first byte beyond them ends the transfer,
    // and perform reports the status already received.
    if (t->discarded > DISCARD_LIMIT) {
      t->gave_up_body = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return total;
  }
  if (t->sink == Sink::Text) {
    t->text->append(data, total);
    return total;
  }
  if (t->sink == Sink::File) {
    // Charged per 64 KiB at most, so one wait never exceeds 64 KiB worth of the rate.
    for (std::size_t done = 0; done < total;) {
      const std::size_t piece = std::min(total - done, THROTTLE_CHUNK);
      if (!write_all(t->out_fd, data + done, piece)) {
        t->own_error = "cannot write " + t->out_name + ": " + system_message(errno);
        return CURL_WRITEFUNC_ERROR;
      }
      // The bytes are paid for after they are written. While acquire waits, curl does not read
      // from the socket, and that slows the sender down.
      done += piece;
      if (t->limiter) t->limiter->acquire(piece);
    }
    // A throttled body is allowed the full time for each read, not for the whole body.
    if (t->limiter) t->deadline = std::chrono::steady_clock::now() + t->timeout;
  }
  return total;
}

// Curl's source for the body of an upload; a return of 0 tells it that the body is complete.
std::size_t on_read(char* buf, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The length was announced before sending, so no more than that is handed out: a file that grows
  // meanwhile is cut at its earlier size.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, t->to_send));
  if (want == 0) return 0;
  Result<std::size_t> got = t->reader->read(buf, want);
  if (!got) {
    t->own_error = got.error().message;
    return CURL_READFUNC_ABORT;
  }
  // The source ended while announced bytes are still owed, so the file became shorter. Returning 0
  // here would pass for a normal end, hence the abort.
  if (*got == 0) {
    t->own_error = "file changed while it was being sent";
    return CURL_READFUNC_ABORT;
  }
  t->to_send -= *got;
  return *got;
}

// Curl calls this regularly, about once a second even when no data moves, and a non-zero return
// aborts. The deadline is therefore noticed with roughly that delay, not to the millisecond.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() > t->deadline) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

// Used as keep_body by download: only a 200 carries the whole file, so the text of an error answer
// never lands in the destination.
bool is_200(long status) { return status == 200; }
bool below_300(long status) { return status < 300; }

// One read, repeated only after a signal. It may deliver fewer bytes than asked, and 0 means end
// of file; on_read handles both.
Result<std::size_t> read_fd(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(system_message(errno));
  }
}

// --- Listing patterns -----------------------------------------------------------------

CodePtr compile(const std::string& pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // UTF and UCP make \w and \b follow Unicode, so a namespace prefix with non-ASCII letters
  // matches too. In return, subjects must be valid UTF-8.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
  if (re == nullptr) {
    // The patterns are fixed texts; a failure here is a fault in this file.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    std::fprintf(stderr, "bad pattern %s: %s\n", pattern.c_str(),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when absent
  return CodePtr(re);
}

// An element pattern "<(?:\w+:)?NAME\b[^>]*>(.*?)</(?:\w+:)?NAME>" kept as its opening and
// closing halves. The first match of the whole pattern is the first opening tag followed by
// the first closing tag after it (no later opening tag can close when this one cannot), so
// two forward scans find it without the quadratic retries of the lazy group.
struct TagPattern {
  // For the patterns from tag_re the match runs through the ">", because element_text takes its
  // end as the start of the content.
  CodePtr open;
  CodePtr close;
};

// The name goes into the pattern unescaped and compile aborts on a bad pattern, so it must be a
// plain element name. Case and prefix do not matter: "href" finds <href>, <d:href> and <D:HREF>,
// while \b keeps it from matching <hrefs>.
TagPattern tag_re(std::string_view name) {
  const std::string n(name);
  return {compile("(?is)<(?:\\w+:)?" + n + "\\b[^>]*>"), compile("(?i)</(?:\\w+:)?" + n + ">")};
}

// The response element "(?is)<(?:\w+:)?response\b.*?</(?:\w+:)?response>", split the
// same way.
const TagPattern& response_pattern() {
  // The opening half may stop after the name, since parse_multistatus cuts the element from the
  // start of this match. The \b rules out <d:responsedescription>, which also occurs in such
  // answers.
  static const TagPattern RE_RESPONSE{compile("(?is)<(?:\\w+:)?response\\b"),
                                      compile("(?i)</(?:\\w+:)?response>")};
  return RE_RESPONSE;
}

// The collection marker: the empty element (with or without attributes) and the long form
// with its own closing tag, which servers also send.
const pcre2_code* collection_pattern() {
  // After the name only white space, "/>" or ">" may follow, so <d:collection/> counts while an
  // element such as <d:collection-name> does not.
  static const CodePtr RE_COLLECTION =
      compile("(?i)<(?:\\w+:)?collection(?:\\s[^<>]*)?(?:/>|>\\s*</(?:\\w+:)?collection\\s*>)");
  return RE_COLLECTION.get();
}

// Like the getters below, compiles on first use and keeps the result for the rest of the program;
// the initialisation of a local static is thread-safe.
const TagPattern& href_pattern() {
  static const TagPattern RE_HREF = tag_re("href");
  return RE_HREF;
}
const TagPattern& getetag_pattern() {
  static const TagPattern RE_GETETAG = tag_re("getetag");
  return RE_GETETAG;
}
const TagPattern& getcontentlength_pattern() {
  static const TagPattern RE_GETCONTENTLENGTH = tag_re("getcontentlength");
  return RE_GETCONTENTLENGTH;
}
const TagPattern& getlastmodified_pattern() {
  static const TagPattern RE_GETLASTMODIFIED = tag_re("getlastmodified");
  return RE_GETLASTMODIFIED;
}

// A backstop only: every pattern above runs in linear time.
const pcre2_match_context* match_context() {
  // One context serves all matches and is not changed after this setup, which is why find may cast
  // its const away for the C interface.
  static const MatchContextPtr CONTEXT = [] {
    MatchContextPtr ctx(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(ctx.get(), 10'000'000);
    pcre2_set_depth_limit(ctx.get(), 10'000);
    pcre2_set_heap_limit(ctx.get(), 64 * 1024);  // KiB
    return ctx;
  }();
  return CONTEXT.get();
}

// Byte offsets into the searched text, with end one past the last byte, so end can serve directly
// as the next search start.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Searches valid UTF-8 (checked once by the caller, never per call, which would make a
// scan over many elements quadratic).
class Scanner {
 public:
  // find reads only the first offset pair, the whole match. Each search overwrites the block, so a
  // Scanner must not be shared between threads.
  Scanner() : data_(pcre2_match_data_create(2, nullptr)) {}

  // The offsets refer to the whole subject, not to the part after from. With the UTF check
  // switched off, from must lie on a character boundary; callers pass 0 or the end of an earlier
  // match.
  std::optional<Span> find(const pcre2_code* re, std::string_view subject, std::size_t from) {
    if (from > subject.size()) return std::nullopt;
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               from, PCRE2_NO_UTF_CHECK, data_.get(),
                               const_cast<pcre2_match_context*>(match_context()));
    if (rc < 0) return std::nullopt;  // no match, or a limit hit: both read as absent
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
    return Span{ov[0], ov[1]};
  }

  // Gives the raw content, entities still encoded, as a view that lives only as long as the
  // subject. In <d:href>/a</d:href> the opening tag spans 0 to 8 and the closing one starts at 10,
  // so two bytes from 8 are returned. A missing element and an empty one look the same.
  std::string_view element_text(const TagPattern& p, std::string_view subject) {
    const std::optional<Span> open = find(p.open.get(), subject, 0);
    if (!open) return {};
    const std::optional<Span> close = find(p.close.get(), subject, open->end);
    if (!close) return {};
    return subject.substr(open->end, close->start - open->end);
  }

 private:
  MatchDataPtr data_;
};

// "%" and two hex digits become that byte; any other "%" and "+" stay as they are.
std::string percent_decode(std::string_view s) {
  // The text must not be empty, because curl takes a length of 0 as a request to measure the
  // string itself; split_raw yields no empty pieces. The returned length matters as "%00" decodes
  // to a NUL that href_to_path has to see.
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, s.data(), static_cast<int>(s.size()), &length);
  if (decoded == nullptr) return std::string(s);
  std::string out(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  return out;
}

// The code point of "#NN" or "#xHH" (the text between "&" and ";"), if it is one.
std::optional<char32_t> char_reference(std::string_view ref) {
  // "#65" and "#x41" both give "A". A name such as "nbsp" has no "#" and yields nothing, so
  // decode_xml_text leaves it as written.
  if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
  const bool hex = ref[1] == 'x' || ref[1] == 'X';
  const std::string_view digits = ref.substr(hex ? 2 : 1);
  // Eight digits cannot overflow 32 bits, in hex (FFFFFFFF) or in decimal (99,999,999); the range
  // check below does the rest.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  // from_chars stops at the first foreign character and still reports success; comparing the end
  // is what rejects "#12a".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Not characters XML allows: written as the replacement character.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return U'\uFFFD';
  return static_cast<char32_t>(value);
}

// Takes an optional sign and then ASCII digits only, so "12 3", "1.5" and a lone "-" yield
// nothing. Values beyond int64 are refused rather than clamped.
std::optional<std::int64_t> parse_size(std::string_view text) {
  text = trim_unicode(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t MAX = 9223372036854775807ULL;
  if (negative) {
    if (magnitude > MAX + 1) return std::nullopt;
    // The lowest int64 needs its own case: its magnitude, one above MAX, does not fit the signed
    // type and so cannot be cast and negated.
    return magnitude == MAX + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > MAX) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// --- Free functions -------------------------------------------------------------------

std::string normalize_server_url(std::string_view url) {
  // A text with "://" keeps its scheme and any other gets https. Trailing slashes go because
  // DAV_ROOT brings its own; blank input or mere slashes give an empty string.
  std::string_view s = trim_unicode(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return {};
  if (s.find("://") != std::string_view::npos) return std::string(s);
  return "https://" + std::string(s);
}

std::vector<std::string> split_clean(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = trim_unicode(path.substr(start, end - start));
    // Unlike split_raw this trims each piece and drops ".", so " Docs / ./a" gives "Docs" and "a".
    // A ".." is kept on purpose, so that check_account_and_base can refuse it.
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// Works in one pass and does not look at its own output again, so "&amp;lt;" becomes the text
// "&lt;" and not "<".
std::string decode_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    // Entities are short; a far-away ";" belongs to something else.
    const std::size_t semi = text.find(';', i + 1);
    // The longest reference char_reference accepts, "#x" with eight digits, puts the ";" 11 bytes
    // after the "&", within this limit.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    const std::string_view ref = text.substr(i + 1, semi - i - 1);
    std::optional<char32_t> cp;
    if (ref == "amp") {
      cp = U'&';
    } else if (ref == "lt") {
      cp = U'<';
    } else if (ref == "gt") {
      cp = U'>';
    } else if (ref == "quot") {
      cp = U'"';
    } else if (ref == "apos") {
      cp = U'\'';
    } else {
      cp = char_reference(ref);
    }
    // Only the "&" is written here; the loop then copies what follows, so an unknown "&foo;" comes
    // out unchanged.
    if (!cp) {
      out += '&';
      continue;
    }
    append_utf8(out, *cp);
    // Continues at the ";", which the loop's own increment then skips.
    i = semi;
  }
  return out;
}

std::string tag_text(std::string_view tag_name, std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  const TagPattern pattern = tag_re(tag_name);
  Scanner scanner;
  // Copied into a string, because the view points into the local valid text that ends with this
  // call.
  return std::string(scanner.element_text(pattern, valid));
}

// --- The client -----------------------------------------------------------------------

struct WebDavClient::Impl {
  std::string server_url;
  // Used twice: as the user name for Basic authentication and as the account segment of every URL.
  std::string email;
  std::string password;
  // Kept as given, for messages only; URLs and href checks use base_segments.
  std::string remote_base;
  std::vector<std::string> base_segments;
  CurlPtr http;
  std::shared_ptr<RateLimiter> upload_limiter;
  // Null until with_limits is called, and on_body does not wait without one.
  std::shared_ptr<RateLimiter> download_limiter;
  std::chrono::milliseconds timeout{REQUEST_TIMEOUT};

  // The URL for `rel`, or the reason no request may be sent for it.
  Result<std::string> target(std::string_view rel, bool folder) const;
  // Refuses what the URL parser would squash into a parent folder.
  Result<void> check_account_and_base() const;
  std::string build(const std::vector<std::string>& segments, bool folder) const;
  Result<long> perform(std::string_view method, const std::string& url,
                       const std::vector<std::string>& headers, Transfer& t);
  std::string encode(std::string_view text) const;
};

// Escapes "/" too, as %2F, so a name cannot add a level to the URL. For empty text curl measures
// the string itself, so the text must then end in a NUL, as the std::string arguments do.
std::string WebDavClient::Impl::encode(std::string_view text) const {
  char* escaped = curl_easy_escape(http.get(), text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

Result<void> WebDavClient::Impl::check_account_and_base() const {
  if (is_dot_segment(email)) return fail("unsafe account name " + quoted(email));
  for (const std::string& s : base_segments) {
    if (is_dot_segment(s)) return fail("unsafe remote folder " + quoted(remote_base));
  }
  return {};
}

// With segments "Docs" and "a b" the path after the account is /Docs/a%20b, plus a final slash if
// a folder is meant. Without segments the slash is added in any case. Dot segments are not checked
// here; target does that.
std::string WebDavClient::Impl::build(const std::vector<std::string>& segments, bool folder) const {
  std::string out = server_url;
  out += DAV_ROOT;
  out += encode(email);
  bool any = false;
  for (const std::string& s : segments) {
    if (s.empty()) continue;
    out += '/';
    out += encode(s);
    any = true;
  }
  if (!any || folder) out += '/';
  return out;
}

// The gate for requests on a path: the base comes first, then the pieces of rel. An empty rel
// therefore addresses the base folder itself.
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

// Any complete answer is a result, 4xx and 5xx included; an Error means that no usable answer
// came. Redirects are not followed, curl's default, so a 301 reaches the caller as a status. The
// sink or reader in t must be set before the call.
Result<long> WebDavClient::Impl::perform(std::string_view method, const std::string& url,
                                         const std::vector<std::string>& headers, Transfer& t) {
  CURL* h = http.get();
  if (h == nullptr) return fail("cannot create an HTTP client");
  // Reset keeps the live connection, so a whole pass runs over one connection.
  curl_easy_reset(h);
  char error_text[CURL_ERROR_SIZE] = "";
  SlistPtr list;
  // Without this, curl waits for a "100 Continue" before sending a PUT body.
  list.reset(curl_slist_append(list.release(), "Expect:"));
  // Curl copies the header text and returns the head of the list, so ownership is released for the
  // call and taken back from its result.
  for (const std::string& header : headers) {
    list.reset(curl_slist_append(list.release(), header.c_str()));
  }
  // A string_view need not end in a NUL, which curl requires of the method name.
  const std::string method_text(method);
  t.handle = h;
  t.timeout = timeout;
  t.deadline = std::chrono::steady_clock::now() + timeout;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a program with
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // With Basic as the only method, curl sends the credentials at once instead of waiting for a 401
  // first.
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_USERNAME, email.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Curl calls the progress function only with this at 0; otherwise on_progress would not run and
  // no deadline would apply.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  // UPLOAD already makes the request a PUT, which is why the method is set by name only for the
  // others. The known size becomes the Content-Length that on_read has to meet.
  if (t.reader != nullptr) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.to_send));
  }
  if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (rc == CURLE_OK) return status;
  // The order decides what the caller sees: a callback's own reason first, then the timeout in
  // place of curl's "aborted by callback", then a body dropped on purpose, which still counts as
  // an answer.
  if (t.own_error) return fail(*t.own_error);
  if (t.timed_out) return fail(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  if (t.gave_up_body && status != 0) return status;
  return fail(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc));
}

// Sends nothing. A failed handle creation surfaces only at the first request.
WebDavClient::WebDavClient(std::string_view server_url, std::string email, std::string password,
                           std::string_view remote_base)
    : impl_(std::make_unique<Impl>()) {
  impl_->server_url = normalize_server_url(server_url);
  impl_->email = std::move(email);
  impl_->password = std::move(password);
  impl_->remote_base = std::string(remote_base);
  impl_->base_segments = split_clean(remote_base);
  impl_->http.reset(new_handle());
}

// Defaulted here and not in the header, because destroying or moving the pointer needs the
// complete Impl.
WebDavClient::~WebDavClient() = default;
WebDavClient::WebDavClient(WebDavClient&&) noexcept = default;
WebDavClient& WebDavClient::operator=(WebDavClient&&) noexcept = default;

// Takes effect with the next transfer, since upload and download fetch the limiter when they
// start.
void WebDavClient::with_limits(std::uint64_t upload_bps, std::uint64_t download_bps) {
  impl_->upload_limiter = RateLimiter::create(upload_bps);
  impl_->download_limiter = RateLimiter::create(download_bps);
}

const std::string& WebDavClient::server_url() const { return impl_->server_url; }
const std::vector<std::string>& WebDavClient::base_segments() const { return impl_->base_segments; }

std::string WebDavClient::join_url(const std::vector<std::string>& segments) const {
  return impl_->build(segments, false);
}

// Only composes text, always in the form without a folder slash. Requests on a path take their URL
// from target, which can also refuse it.
std::string WebDavClient::url(std::string_view rel) const {
  std::vector<std::string> segments = impl_->base_segments;
  for (std::string& s : split_raw(rel)) segments.push_back(std::move(s));
  return join_url(segments);
}

// Governs connecting, the wait for headers and the body alike, from the next request on.
void WebDavClient::set_timeout_for_testing(std::chrono::milliseconds timeout) {
  impl_->timeout = timeout;
}

// Asks for the account root at depth 0 and not for the base folder, so it works before ensure_base
// has created anything. For the same reason only the account name is checked.
Result<void> WebDavClient::check_auth() {
  if (is_dot_segment(impl_->email)) return fail("unsafe account name " + quoted(impl_->email));
  Transfer t;
  Result<long> status = impl_->perform("PROPFIND", join_url({}), {"Depth: 0"}, t);
  if (!status) return std::unexpected(status.error());
  if (*status == 207) return {};
  if (*status == 401) return fail("authentication failed (bad email or password)");
  if (*status == 403) return fail("access denied for this account");
  if (*status < 300) return {};
  return fail("server returned " + std::to_string(*status));
}

// MKCOL does not create missing parents, so the levels are made from the top: for "a/b" first a/,
// then a/b/. An empty base sends no request.
Result<void> WebDavClient::ensure_base() {
  Result<void> safe = impl_->check_account_and_base();
  if (!safe) return std::unexpected(safe.error());
  std::vector<std::string> prefix;
  for (const std::string& segment : impl_->base_segments) {
    prefix.push_back(segment);
    Transfer t;
    Result<long> status = impl_->perform("MKCOL", impl_->build(prefix, true), {}, t);
    if (!status) return std::unexpected(status.error());
    // 405: the folder is there already, which is all we asked for.
    if (*status != 201 && *status != 405) {
      return fail("MKCOL base: " + std::to_string(*status));
    }
  }
  return {};
}

// The parent folder must exist already; the server's refusal otherwise comes back as an error with
// its status.
Result<void> WebDavClient::mkcol(std::string_view rel) {
  Result<std::string> url = impl_->target(rel, true);
  if (!url) return std::unexpected(url.error());
  Transfer t;
  Result<long> status = impl_->perform("MKCOL", *url, {}, t);
  if (!status) return std::unexpected(status.error());
  // 405: the folder is there already, which is all we asked for.
  if (*status == 201 || *status == 405) return {};
  return fail("MKCOL " + quoted(rel) + ": " + std::to_string(*status));
}

// is_dir only decides the trailing slash. By the WebDAV standard, deleting a folder takes
// everything in it along.
Result<void> WebDavClient::remove(std::string_view rel, bool is_dir) {
  Result<std::string> url = impl_->target(rel, is_dir);
  if (!url) return std::unexpected(url.error());
  Transfer t;
  Result<long> status = impl_->perform("DELETE", *url, {}, t);
  if (!status) return std::unexpected(status.error());
  // 404: already gone, which is all we asked for.
  if (*status == 200 || *status == 204 || *status == 404) return {};
  return fail("DELETE " + quoted(rel) + ": " + std::to_string(*status));
}

Result<UploadReceipt> WebDavClient::upload(std::string_view rel,
                                           const std::filesystem::path& source,
                                           std::string_view content_type) {
  Result<std::string> url = impl_->target(rel, false);
  if (!url) return std::unexpected(url.error());
  const std::string prefix = "PUT " + quoted(rel) + ": ";
  // Opened without blocking, so a named pipe in the folder cannot stall the pass.
  FdCloser file{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    return fail(prefix + "cannot open " + quoted(source.string()) + ": " + system_message(errno));
  }
  // Asks the open descriptor, not the path, so size and time belong to the very file being sent
  // even if the path is replaced meanwhile. Both are taken before the first byte is read.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    return fail(prefix + "cannot open " + quoted(source.string()) + ": " + system_message(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(prefix + quoted(source.string()) + " is not a regular file");
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
  UploadReceipt receipt;
  receipt.size = static_cast<std::uint64_t>(st.st_size);
  receipt.mtime_ms = to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);

  // The reader only borrows the descriptor; file is declared earlier and so closes it after the
  // reader is gone.
  const int fd = file.fd;
  ThrottledReader reader([fd](char* buf, std::size_t size) { return read_fd(fd, buf, size); },
                         impl_->upload_limiter);
  Transfer t;
  t.reader = &reader;
  // The same number is announced, sent and recorded in the receipt. For an empty file on_read
  // returns 0 at once and an empty body is sent.
  t.to_send = receipt.size;
  const std::string type =
      "Content-Type: " +
      (content_type.empty() ? std::string("application/octet-stream") : std::string(content_type));
  Result<long> status = impl_->perform("PUT", *url, {type}, t);
  if (!status) {
    // Our own failures name the path; curl's words travel unchanged.
    if (t.own_error) return fail(prefix + status.error().message);
    return std::unexpected(status.error());
  }
  // 201 stands for a new file and 204 for a replaced one; anything else is an error.
  if (*status != 201 && *status != 204) {
    return fail("PUT " + quoted(rel) + ": " + std::to_string(*status));
  }
  // Stays empty when the server sent no ETag header.
  receipt.etag = std::move(t.etag);
  return receipt;
}

// The destination is emptied before the request starts and is not removed on failure, so pass a
// path whose old content may be lost and use the file only after success.
Result<DownloadReceipt> WebDavClient::download(std::string_view rel,
                                               const std::filesystem::path& destination) {
  Result<std::string> url = impl_->target(rel, false);
  if (!url) return std::unexpected(url.error());
  FdCloser file{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (file.fd < 0) {
    return fail("GET " + quoted(rel) + ": cannot write " + quoted(destination.string()) + ": " +
                system_message(errno));
  }
  Transfer t;
  t.keep_body = is_200;
  t.sink = Sink::File;
  t.out_fd = file.fd;
  t.out_name = quoted(destination.string());
  t.limiter = impl_->download_limiter;
  Result<long> status = impl_->perform("GET", *url, {}, t);
  if (!status) {
    if (t.own_error) return fail("GET " + quoted(rel) + ": " + status.error().message);
    return std::unexpected(status.error());
  }
  if (*status != 200) return fail("GET " + quoted(rel) + ": " + std::to_string(*status));
  return DownloadReceipt{std::move(t.etag)};
}

// Returns the direct children only; going deeper takes a call per folder. rel is handed on so that
// the folder's own entry can be left out.
Result<std::vector<RemoteEntry>> WebDavClient::list_dir(std::string_view rel) {
  Result<std::string> url = impl_->target(rel, false);
  if (!url) return std::unexpected(url.error());
  std::string body;
  Transfer t;
  t.keep_body = below_300;
  t.sink = Sink::Text;
  t.text = &body;
  // No request body is sent, which the WebDAV standard treats as asking for all properties.
  Result<long> status =
      impl_->perform("PROPFIND", *url, {"Depth: 1", "Content-Type: application/xml"}, t);
  if (!status) return std::unexpected(status.error());
  // A folder that does not exist holds nothing.
  if (*status == 404) return std::vector<RemoteEntry>{};
  if (*status >= 300) return fail("PROPFIND " + quoted(rel) + ": " + std::to_string(*status));
  return parse_multistatus(*this, body, rel);
}

// Searching for the root accepts full URLs and bare paths alike. With the base "Base",
// "/dav/files/acct/Base/a%20b/" gives "a b" and the base folder itself gives an empty path.
// Anything outside the base gives no value.
std::optional<std::string> WebDavClient::href_to_path(std::string_view href) const {
  const std::size_t root = href.find(DAV_ROOT);
  if (root == std::string_view::npos) return std::nullopt;
  std::string_view rest = href.substr(root + DAV_ROOT.size());
  const std::size_t slash = rest.find('/');
  // The account segment is dropped without a look: the base check below is what counts.
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  std::vector<std::string> pieces;
  // Split first and decoded afterwards, so that an encoded slash shows up inside a piece and is
  // refused instead of making a new level.
  for (const std::string& raw : split_raw(rest)) {
    std::string piece = to_valid_utf8(percent_decode(raw));
    // An encoded separator, a dot segment or a NUL cannot be a name of the synced tree.
    if (is_dot_segment(piece) ||
        piece.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    pieces.push_back(std::move(piece));
  }
  const std::vector<std::string>& base = impl_->base_segments;
  // Has to precede std::equal, which reads as many pieces as the base has. Comparing whole
  // segments keeps "Base2" from passing for "Base".
  if (pieces.size() < base.size()) return std::nullopt;
  if (!std::equal(base.begin(), base.end(), pieces.begin())) return std::nullopt;
  std::string path;
  for (std::size_t i = base.size(); i < pieces.size(); ++i) {
    if (!path.empty()) path += '/';
    path += pieces[i];
  }
  return path;
}

// Entries keep the order of the answer, and a path listed twice appears twice.
std::vector<RemoteEntry> parse_multistatus(const WebDavClient& client, std::string_view body,
                                           std::string_view listed_rel) {
  // The copy owns the bytes behind all the views below, and it provides the valid UTF-8 the
  // Scanner requires.
  const std::string text = to_valid_utf8(body);
  const std::string_view all(text);
  const TagPattern& response = response_pattern();
  Scanner scanner;
  std::vector<RemoteEntry> entries;
  std::size_t at = 0;
  for (;;) {
    const std::optional<Span> open = scanner.find(response.open.get(), all, at);
    if (!open) break;
    const std::optional<Span> close = scanner.find(response.close.get(), all, open->end);
    // No later element can close either.
    if (!close) break;
    // Lies beyond the opening tag just found, so every round moves forward and the loop ends.
    at = close->end;
    const std::string_view element = all.substr(open->start, close->end - open->start);

    // XML entities are decoded before percent escapes, the reverse of how they were applied:
    // href_to_path must see the real URL text.
    const std::string href = decode_xml_text(scanner.element_text(href_pattern(), element));
    if (href.empty()) continue;
    std::optional<std::string> path = client.href_to_path(href);
    // The listed folder itself, and the base folder named from anywhere, are no children.
    if (!path || path->empty() || *path == listed_rel) continue;

    RemoteEntry entry;
    entry.path = std::move(*path);
    entry.is_dir = scanner.find(collection_pattern(), element, 0).has_value();
    // Decoded before the quotes are stripped, because servers may write them as &quot;; the other
    // way round they would stay in the tag.
    entry.etag = strip_quotes(decode_xml_text(scanner.element_text(getetag_pattern(), element)));
    const std::string_view length = scanner.element_text(getcontentlength_pattern(), element);
    // A missing or unreadable length, usual for folders, counts as 0.
    entry.size = parse_size(length).value_or(0);
    if (entry.etag.empty() && !entry.is_dir) {
      // Without a tag a change on the server would go unseen; time and size stand in.
      const std::string modified =
          decode_xml_text(trim_unicode(scanner.element_text(getlastmodified_pattern(), element)));
      // A file of size 5 without a modification time gets "lm::5". Folders without a tag keep an
      // empty one.
      entry.etag = "lm:" + modified + ":" + std::to_string(entry.size);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace velto
