#include "sync/engine/server_check.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <utility>

#include "sync/core/records.h"
#include "sync/core/text.h"
#include "sync/engine/connect.h"
#include "sync/local/local_files.h"
#include "sync/local/scan.h"
#include "sync/transport/http.h"
#include "sync/transport/multistatus.h"
#include "sync/transport/ratelimit.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace {

constexpr std::string_view YES = "yes";
constexpr std::string_view NO = "no";
constexpr std::string_view NOT_TESTED = "not tested";
constexpr std::string_view NOT_YET = "not yet";

// What the test file holds; the Range probe asks for RANGE_FIRST..RANGE_LAST of it.
constexpr std::string_view TEST_CONTENT = "velto-drive check\n";
constexpr std::size_t RANGE_FIRST = 6;
constexpr std::size_t RANGE_LAST = 9;

constexpr std::int64_t DAY_MS = 24LL * 3600 * 1000;
// A certificate this close to its end is worth a word: passes fail once it has expired.
constexpr std::int64_t SOON_MS = 14 * DAY_MS;

// The findings in the order they are shown, whatever order the probes ran in.
constexpr std::string_view ORDER[] = {"server",
                                      "TLS certificate",
                                      "sign-in",
                                      "local folder",
                                      "base folder",
                                      "entity tags",
                                      "MOVE",
                                      "conditional requests",
                                      "depth-infinity listing",
                                      "Range downloads",
                                      "HTTP/2"};
// The probes that need the base folder, and of those the ones that need a test file.
constexpr std::string_view BASE_PROBES[] = {"entity tags", "MOVE", "conditional requests",
                                            "depth-infinity listing", "Range downloads"};
constexpr std::string_view FILE_PROBES[] = {"entity tags", "MOVE", "conditional requests",
                                            "Range downloads"};

std::size_t rank(const Finding& finding) {
  return static_cast<std::size_t>(std::find(std::begin(ORDER), std::end(ORDER), finding.name) -
                                  std::begin(ORDER));
}

bool success(long status) { return status >= 200 && status < 300; }
bool keep_multistatus(long status) { return status == 207; }
bool keep_any(long) { return true; }

std::string answer_with(std::string_view answer, long status) {
  return std::string(answer) + " (" + std::to_string(status) + ")";
}

// A name no other check can have picked: the test file never meets an earlier one.
std::string test_file_name() {
  std::random_device random;
  std::string name = "check-";
  constexpr std::string_view HEX = "0123456789abcdef";
  for (int i = 0; i < 12; ++i) name += HEX[random() % 16];
  return name;
}

// How a server marks its entity tags, from the tags of files it listed; nothing without any.
std::optional<bool> strong_tags(const std::vector<MultistatusResponse>& items) {
  std::optional<bool> strong;
  for (const MultistatusResponse& item : items) {
    if (item.is_dir || item.etag.empty()) continue;
    if (!item.etag.starts_with("W/")) return true;
    strong = false;
  }
  return strong;
}

// A body of one text, sent from memory.
struct Body {
  std::string_view text;
  std::size_t at = 0;
};

class Checker {
 public:
  explicit Checker(const SyncConfig& config) : config_(config), client_(make_client(config)) {}

  ServerReport run() {
    local_folder();
    if (reach_and_sign_in()) {
      if (base_folder()) {
        depth_infinity();
        file_probes();
      }
      http_version();
    }
    for (const std::string_view name : ORDER) {
      const auto same = [&](const Finding& f) { return f.name == name; };
      if (std::none_of(report_.findings.begin(), report_.findings.end(), same)) {
        add(name, NOT_TESTED, "it needs a server that signs in");
      }
    }
    std::stable_sort(report_.findings.begin(), report_.findings.end(),
                     [](const Finding& a, const Finding& b) { return rank(a) < rank(b); });
    return std::move(report_);
  }

 private:
  void add(std::string_view name, std::string_view answer, std::string meaning) {
    report_.findings.push_back(Finding{std::string(name), std::string(answer), std::move(meaning)});
  }
  template <std::size_t N>
  void not_tested(const std::string_view (&names)[N], const std::string& why) {
    for (const std::string_view name : names) add(name, NOT_TESTED, why);
  }
  void block(const std::string& why) {
    if (!report_.blocker) report_.blocker = why;
  }

  // The server, its certificate and the sign-in, from one request.
  bool reach_and_sign_in() {
    ConnectionFacts facts;
    const Result<void> signed_in = client_.check_auth(&facts);
    const bool https = client_.server_url().starts_with("https://");
    const bool answered = signed_in || signed_in.error().status != 0;
    http_major_ = facts.http_major;
    if (!answered && !facts.certificate_refused) {
      add("server", NO, signed_in.error().message);
      block(signed_in.error().message);
      add("TLS certificate", NOT_TESTED, "no connection was made");
      add("sign-in", NOT_TESTED, "no connection was made");
      return false;
    }
    add("server", YES, "it answers at " + client_.server_url());
    if (!https) {
      add("TLS certificate", NOT_TESTED,
          "plain HTTP: the password and the files travel unencrypted");
    } else if (facts.certificate_refused) {
      add("TLS certificate", NO, signed_in.error().message);
      block(signed_in.error().message);
      add("sign-in", NOT_TESTED, "nothing is sent to a server that is not trusted");
      return false;
    } else {
      add("TLS certificate", YES, certificate_meaning(facts));
    }
    if (!signed_in) {
      add("sign-in", NO, signed_in.error().message);
      block(signed_in.error().message);
      return false;
    }
    add("sign-in", YES, "the server accepted the e-mail address and the password");
    return true;
  }

  static std::string certificate_meaning(const ConnectionFacts& facts) {
    std::string text = "it is trusted and made out for this server";
    if (!facts.certificate_expires_ms) return text;
    const std::int64_t left = *facts.certificate_expires_ms - now_ms();
    text += "; it expires on " + utc_text(*facts.certificate_expires_ms).substr(0, 10) + " (in " +
            std::to_string(left / DAY_MS) + " days)";
    if (left < SOON_MS) text += ": passes fail from then on until it is renewed";
    return text;
  }

  void local_folder() {
    const std::string& dir = config_.localDir;
    const Result<void> usable = check_local_folder(dir);
    if (!usable) {
      add("local folder", NO, usable.error().message);
      block(usable.error().message);
    } else if (look_at(dir)) {
      add("local folder", YES, dir);
    } else {
      add("local folder", NOT_YET, dir + " is not there; the first pass makes it");
    }
  }

  // The base folder, listed one level deep; its files' tags tell strong from weak.
  bool base_folder() {
    std::string body;
    Transfer t;
    t.keep_body = keep_multistatus;
    t.sink = Sink::Text;
    t.text = &body;
    const std::string url = client_.url("") + (client_.base_segments().empty() ? "" : "/");
    Result<long> status = client_.probe("PROPFIND", "", true, {"Depth: 1"}, t);
    if (!status) {
      add("base folder", NO, status.error().message);
      block(status.error().message);
      return false;
    }
    if (*status == 404) {
      add("base folder", NOT_YET, url + " is not there; the first pass makes it");
      not_tested(BASE_PROBES, "the base folder is not there yet");
      return false;
    }
    if (*status != 207) {
      const std::string why = "PROPFIND " + url + ": " + std::to_string(*status);
      add("base folder", NO, why);
      block(why);
      return false;
    }
    add("base folder", YES, url);
    listed_strong_ = strong_tags(scan_multistatus(body));
    return true;
  }

  // One request; its body is left unread once the answer says 207.
  void depth_infinity() {
    Transfer t;
    t.keep_body = keep_multistatus;
    t.sink = Sink::Callback;
    t.consume = [](const char*, std::size_t) { return false; };
    Result<long> status = client_.probe("PROPFIND", "", true, {"Depth: infinity"}, t);
    if (!status) {
      add("depth-infinity listing", NOT_TESTED, status.error().message);
    } else if (*status == 207) {
      add("depth-infinity listing", YES, "the whole tree is listed with one request");
    } else {
      add("depth-infinity listing", answer_with(NO, *status),
          "the tree is listed folder by folder, one request per folder");
    }
  }

  // Sends `content` to `rel` with `headers`; the status, or nothing when no answer came.
  std::optional<long> put(const std::string& rel, std::string_view content,
                          const std::vector<std::string>& headers, std::string* etag = nullptr) {
    Body body{content};
    ThrottledReader reader(
        [&body](char* buf, std::size_t size) -> Result<std::size_t> {
          const std::size_t n = std::min(size, body.text.size() - body.at);
          body.text.copy(buf, n, body.at);
          body.at += n;
          return n;
        },
        nullptr);
    Transfer t;
    t.reader = &reader;
    t.to_send = content.size();
    Result<long> status = client_.probe("PUT", rel, false, headers, t);
    if (!status) return std::nullopt;
    if (etag != nullptr) *etag = t.etag;
    return *status;
  }

  std::optional<long> send(std::string_view method, const std::string& rel, bool folder,
                           const std::vector<std::string>& headers) {
    Transfer t;
    Result<long> status = client_.probe(method, rel, folder, headers, t);
    if (!status) return std::nullopt;
    return *status;
  }

  // The probes on a test file of their own, made and deleted again.
  void file_probes() {
    const std::string folder(CHECK_FOLDER);
    const std::optional<long> made = send("MKCOL", folder, true, {});
    if (!made || (*made != 201 && *made != 405)) {
      not_tested(FILE_PROBES, "the test folder " + quoted(folder) + " could not be made" +
                                  (made ? " (MKCOL: " + std::to_string(*made) + ")" : ""));
      return;
    }
    const bool own_folder = *made == 201;
    const std::string file = folder + "/" + test_file_name();
    std::string etag;
    const std::optional<long> created = put(file, TEST_CONTENT, {"If-None-Match: *"}, &etag);
    if (!created || !success(*created)) {
      not_tested(FILE_PROBES, "the test file could not be written" +
                                  (created ? " (PUT: " + std::to_string(*created) + ")" : ""));
      clean_up(own_folder, file);
      return;
    }
    entity_tags(file);
    conditional(file, etag);
    range(file);
    const std::string moved = file + "-moved";
    clean_up(own_folder, move(file, moved) ? moved : file);
  }

  void entity_tags(const std::string& file) {
    std::optional<bool> strong = listed_strong_;
    std::string judged;
    if (!strong) {
      std::string body;
      Transfer t;
      t.keep_body = keep_multistatus;
      t.sink = Sink::Text;
      t.text = &body;
      Result<long> status = client_.probe("PROPFIND", file, false, {"Depth: 0"}, t);
      if (status && *status == 207) strong = strong_tags(scan_multistatus(body));
      judged =
          " (judged from a file just written: some servers mark every tag weak for a "
          "second after a change; check again once the folder holds files)";
    }
    if (!strong) {
      add("entity tags", NO,
          "changes on the server are told by time and size alone, which can miss a change "
          "within the same second");
    } else if (*strong) {
      add("entity tags", "yes, strong",
          "a change on the server shows in its listing, and writes can be made conditional");
    } else {
      add("entity tags", "yes, weak",
          "a change on the server shows in its listing, but weak tags cannot make writes "
          "conditional" +
              judged);
    }
  }

  bool move(const std::string& from, const std::string& to) {
    const std::optional<long> status =
        send("MOVE", from, false, {"Destination: " + client_.url(to), "Overwrite: F"});
    if (status && (*status == 201 || *status == 204)) {
      add("MOVE", YES,
          "a file or folder renamed on one side can be renamed on the server with one request");
      return true;
    }
    add("MOVE", status ? answer_with(NO, *status) : std::string(NOT_TESTED),
        "a rename is carried as an upload of the new name and a deletion of the old one");
    return false;
  }

  // Conditions the server must keep: no new file over an existing one (If-None-Match: *), no
  // write over a file with another tag (If-Match), and a write with the file's own strong
  // tag goes through.
  void conditional(const std::string& file, const std::string& etag) {
    const std::optional<long> over = put(file, TEST_CONTENT, {"If-None-Match: *"});
    const std::optional<long> other =
        put(file, TEST_CONTENT, {"If-Match: \"velto-drive-check-no-such-tag\""});
    std::optional<long> own = 204;
    if (!etag.empty() && !etag.starts_with("W/")) {
      own = put(file, TEST_CONTENT, {"If-Match: \"" + etag + "\""});
    }
    if (!over || !other || !own) {
      add("conditional requests", NOT_TESTED, "the server did not answer every probe");
      return;
    }
    if (*over == 412 && *other == 412 && success(*own)) {
      add("conditional requests", YES,
          "a file changed on the server meanwhile is never overwritten unseen");
      return;
    }
    const long wrong = *over != 412 ? *over : *other != 412 ? *other : *own;
    add("conditional requests", answer_with(NO, wrong),
        "a change made on the server while a pass writes the same file can be overwritten");
  }

  void range(const std::string& file) {
    std::string body;
    Transfer t;
    t.keep_body = keep_any;
    t.sink = Sink::Text;
    t.text = &body;
    const std::string range =
        "Range: bytes=" + std::to_string(RANGE_FIRST) + "-" + std::to_string(RANGE_LAST);
    Result<long> status = client_.probe("GET", file, false, {range}, t);
    if (!status) {
      add("Range downloads", NOT_TESTED, status.error().message);
    } else if (*status == 206 &&
               body == TEST_CONTENT.substr(RANGE_FIRST, RANGE_LAST - RANGE_FIRST + 1)) {
      add("Range downloads", YES, "a download cut off can go on from where it stopped");
    } else {
      add("Range downloads", answer_with(NO, *status),
          "a download cut off starts again from the beginning");
    }
  }

  void http_version() {
    if (http_major_ >= 2) {
      add("HTTP/2", YES, "requests travel over HTTP/" + std::to_string(http_major_));
    } else {
      add("HTTP/2", NO, "requests travel over HTTP/1.1, one at a time on each connection");
    }
  }

  // The test file goes, and the folder with it when the check made it.
  void clean_up(bool own_folder, const std::string& file) {
    const std::string gone = own_folder ? std::string(CHECK_FOLDER) : file;
    const std::optional<long> status = send("DELETE", gone, own_folder, {});
    if (status && (success(*status) || *status == 404)) return;
    report_.warnings.push_back("the test " + std::string(own_folder ? "folder " : "file ") +
                               client_.url(gone) + " could not be deleted" +
                               (status ? " (DELETE: " + std::to_string(*status) + ")" : "") +
                               "; passes leave it alone, and it can be deleted by hand");
  }

  const SyncConfig& config_;
  WebDavClient client_;
  ServerReport report_;
  int http_major_ = 0;
  std::optional<bool> listed_strong_;
};

}  // namespace

ServerReport check_server(const SyncConfig& config) { return Checker(config).run(); }

}  // namespace velto
