/*
 * Checks one configuration step by step and gathers what it learns in a single report. The local
 * folder comes first, then one sign-in request decides whether anything more is asked of the
 * server, and the base folder's listing decides whether the feature probes run. Later steps read
 * what earlier ones stored: the HTTP version comes from the sign-in, the tag strength from the
 * listing. At the end, names without a finding are filled in as not tested and the findings are
 * sorted for display.
 */
#include "sync/engine/server_check.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "sync/core/records.h"
#include "sync/core/text.h"
#include "sync/engine/connect.h"
#include "sync/engine/file_probes.h"
#include "sync/local/local_files.h"
#include "sync/local/scan.h"
#include "sync/transport/http.h"
#include "sync/transport/multistatus.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace {

// The answer for a folder that the first pass will make; it never sets a blocker.
constexpr std::string_view NOT_YET = "not yet";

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
                                      "upload times",
                                      "HTTP/2"};
// The probes that need the base folder.
constexpr std::string_view BASE_PROBES[] = {"entity tags",          "MOVE",
                                            "conditional requests", "depth-infinity listing",
                                            "Range downloads",      "upload times"};

// The place of a finding in ORDER: "server" gives 0, "HTTP/2" gives 11. A name that is not in the
// table gives 12 and so sorts last.
std::size_t rank(const Finding& finding) {
  return static_cast<std::size_t>(std::find(std::begin(ORDER), std::end(ORDER), finding.name) -
                                  std::begin(ORDER));
}

// Used as `keep_body`, so that only a multistatus answer's body reaches the sink and an error page
// is never taken for a listing.
bool keep_multistatus(long status) { return status == 207; }

// Good for one run, since run() moves the report out. It keeps a reference to the configuration,
// which must outlive it, and sends its requests through one client.
class Checker {
 public:
  explicit Checker(const SyncConfig& config) : config_(config), client_(make_client(config)) {}

  ServerReport run() {
    local_folder();
    if (reach_and_sign_in()) {
      if (base_folder()) {
        depth_infinity();
        // Has to come after base_folder(), which fills listed_strong_.
        FileFindings found = probe_with_test_file(client_, listed_strong_);
        std::move(found.findings.begin(), found.findings.end(),
                  std::back_inserter(report_.findings));
        std::move(found.warnings.begin(), found.warnings.end(),
                  std::back_inserter(report_.warnings));
      }
      // Needs only what the sign-in request recorded, so it is reported even when the base folder
      // is missing.
      http_version();
    }
    // Gives every name in ORDER a finding. After a refused sign-in, for example, this adds eight:
    // the base folder, its six probes and HTTP/2.
    for (const std::string_view name : ORDER) {
      const auto same = [&](const Finding& f) { return f.name == name; };
      if (std::none_of(report_.findings.begin(), report_.findings.end(), same)) {
        add(name, NOT_TESTED, "it needs a server that signs in");
      }
    }
    // The local folder is checked first but shown fourth, so the order of the calls cannot serve
    // as the order of display.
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
  // The first reason wins: as the local folder is checked before the server, its problem is the
  // one kept when both fail.
  void block(const std::string& why) {
    if (!report_.blocker) report_.blocker = why;
  }

  // The server, its certificate and the sign-in, from one request.
  bool reach_and_sign_in() {
    ConnectionFacts facts;
    const Result<void> signed_in = client_.check_auth(&facts);
    const bool https = client_.server_url().starts_with("https://");
    // An error with a status still means that the server replied: a 401 gives "server" a yes and
    // "sign-in" a no. Status 0 means that no HTTP answer came.
    const bool answered = signed_in || signed_in.error().status != 0;
    http_major_ = facts.http_major;
    // A refused certificate is left to the branch below, because a server was reached even though
    // no request was answered.
    if (!answered && !facts.certificate_refused) {
      add("server", NO, signed_in.error().message);
      block(signed_in.error().message);
      add("TLS certificate", NOT_TESTED, "no connection was made");
      add("sign-in", NOT_TESTED, "no connection was made");
      return false;
    }
    add("server", YES, "it answers at " + client_.server_url());
    // Plain HTTP is pointed out but does not block, and the sign-in result is still reported
    // below.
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
    // The division drops part days: 13 days and 23 hours left reads "in 13 days", and being under
    // SOON_MS it also gets the warning.
    text += "; it expires on " + utc_text(*facts.certificate_expires_ms).substr(0, 10) + " (in " +
            std::to_string(left / DAY_MS) + " days)";
    if (left < SOON_MS) text += ": passes fail from then on until it is renewed";
    return text;
  }

  // A folder that cannot be used blocks passes; one that is merely absent does not.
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
    // The transfer writes through a pointer to this string, so it must live until the probe has
    // returned and the listing is scanned.
    std::string body;
    Transfer t;
    t.keep_body = keep_multistatus;
    t.sink = Sink::Text;
    t.text = &body;
    // Only for the messages; the probe itself is given the empty path, which stands for the base
    // folder.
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
    // Even a 200 ends here, because only a 207 carries the listing that the next steps rely on.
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
    // Refusing the first piece ends the download, so a large tree is not fetched just to learn the
    // status.
    t.consume = [](const char*, std::size_t) { return false; };
    Result<long> status = client_.probe("PROPFIND", "", true, {"Depth: infinity"}, t);
    // Without an answer nothing is known about the server, so this is "not tested" rather than
    // "no". No outcome here blocks, since the tree can be listed folder by folder instead.
    if (!status) {
      add("depth-infinity listing", NOT_TESTED, status.error().message);
    } else if (*status == 207) {
      add("depth-infinity listing", YES, "the whole tree is listed with one request");
    } else {
      add("depth-infinity listing", answer_with(NO, *status),
          "the tree is listed folder by folder, one request per folder");
    }
  }

  void http_version() {
    if (http_major_ >= 2) {
      add("HTTP/2", YES, "requests travel over HTTP/" + std::to_string(http_major_));
    } else {
      add("HTTP/2", NO, "requests travel over HTTP/1.1, one at a time on each connection");
    }
  }

  const SyncConfig& config_;
  WebDavClient client_;
  ServerReport report_;
  int http_major_ = 0;
  // Whether the listed tags are strong; empty until base_folder() has read a listing.
  std::optional<bool> listed_strong_;
};

}  // namespace

ServerReport check_server(const SyncConfig& config) { return Checker(config).run(); }

}  // namespace velto
