/*
 * Learns how a server treats files by writing one small file to it, sending requests about that
 * file and judging the answers. One FileProbes object serves one run: run() makes the folder and
 * the file, calls the probes in a fixed order and deletes what was made, then take() hands the
 * findings over. The answer to the first PUT supplies the tag and the time flag that later probes
 * start from, and the probes of tags and times share one cached listing. When the folder or file
 * cannot be made, the same reason is given for every probe.
 */
#include "sync/engine/file_probes.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

#include "sync/core/text.h"
#include "sync/transport/http.h"
#include "sync/transport/http_date.h"
#include "sync/transport/multistatus.h"
#include "sync/transport/ratelimit.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace {

// What the test file holds; the Range probe asks for RANGE_FIRST..RANGE_LAST of it.
constexpr std::string_view TEST_CONTENT = "velto-drive check\n";
// Both ends are inclusive, as in an HTTP byte range: 6 to 9 of the test content is the four bytes
// "driv".
constexpr std::size_t RANGE_FIRST = 6;
constexpr std::size_t RANGE_LAST = 9;
// The time the test file is sent with: long past, so no server could give it by chance.
constexpr std::int64_t TEST_MTIME_S = 1'546'300'800;  // 2019-01-01T00:00:00Z

// The names must match those the probes pass to add(), since not_tested() reports from this list
// when no probe ran.
constexpr std::string_view FILE_PROBES[] = {"entity tags", "MOVE", "conditional requests",
                                            "Range downloads", "upload times"};

bool success(long status) { return status >= 200 && status < 300; }
bool keep_multistatus(long status) { return status == 207; }
bool keep_any(long) { return true; }

// A name no other check can have picked: the test file never meets an earlier one.
std::string test_file_name() {
  // The values of random_device span a multiple of 16, so each of the twelve hex digits is equally
  // likely.
  std::random_device random;
  std::string name = "check-";
  constexpr std::string_view HEX = "0123456789abcdef";
  for (int i = 0; i < 12; ++i) name += HEX[random() % 16];
  return name;
}

// A body of one text, sent from memory.
struct Body {
  // A view, so the text must outlive the transfer; `at` counts the bytes already handed out and
  // never passes the end of the text.
  std::string_view text;
  std::size_t at = 0;
};

// Meant for one run: findings are appended, and the cached listing belongs to the first file asked
// for. The client is held by reference and must outlive the object.
class FileProbes {
 public:
  FileProbes(WebDavClient& client, std::optional<bool> listed_strong)
      : client_(client), listed_strong_(listed_strong) {}

  // The probes on a test file of their own, made and deleted again.
  void run() {
    const std::string folder(CHECK_FOLDER);
    // 201 means the folder was made now, 405 that the path is already taken, as by a folder left
    // from before; both let the check go on. Another status, say 409, ends it with every probe
    // "not tested".
    const std::optional<long> made = send("MKCOL", folder, true, {});
    if (!made || (*made != 201 && *made != 405)) {
      not_tested("the test folder " + quoted(folder) + " could not be made" +
                 (made ? " (MKCOL: " + std::to_string(*made) + ")" : ""));
      return;
    }
    // After a 405 the folder was there before this run, so only the test file may be deleted at
    // the end.
    const bool own_folder = *made == 201;
    const std::string file = folder + "/" + test_file_name();
    std::string etag;
    bool time_kept = false;
    const std::optional<long> created =
        put(file, TEST_CONTENT, {"If-None-Match: *"}, &etag, &time_kept);
    if (!created || !success(*created)) {
      not_tested("the test file could not be written" +
                 (created ? " (PUT: " + std::to_string(*created) + ")" : ""));
      // Needed even after a failed PUT: one that got no answer may still have written the file.
      clean_up(own_folder, file);
      return;
    }
    entity_tags(file);
    // Before the conditional writes, which write the file anew.
    upload_times(file, time_kept);
    conditional(file, etag);
    range(file);
    // The move comes last because the other probes use the first name; its result tells clean_up
    // which name the file now has.
    const std::string moved = file + "-moved";
    clean_up(own_folder, move(file, moved) ? moved : file);
  }

  FileFindings take() { return std::move(out_); }

 private:
  // Sends `content` to `rel` with `headers`, dated TEST_MTIME_S as every upload is dated; the
  // status, or nothing when no answer came. `etag` and `time_kept` take what the answer says.
  std::optional<long> put(const std::string& rel, std::string_view content,
                          std::vector<std::string> headers, std::string* etag = nullptr,
                          bool* time_kept = nullptr) {
    headers.push_back(mtime_header(TEST_MTIME_S));
    Body body{content};
    // Hands out the text piece by piece: with a buffer of 8 bytes the 18 bytes of the test content
    // go as 8, 8 and 2, and then 0 is returned.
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
    // Reached with any status, refusals included; without an answer both outputs stay as the
    // caller set them.
    if (etag != nullptr) *etag = t.etag;
    if (time_kept != nullptr) *time_kept = t.mtime_accepted;
    return *status;
  }

  std::optional<long> send(std::string_view method, const std::string& rel, bool folder,
                           const std::vector<std::string>& headers) {
    Transfer t;
    Result<long> status = client_.probe(method, rel, folder, headers, t);
    if (!status) return std::nullopt;
    return *status;
  }

  // A verdict from the base folder's listing wins and saves the request here. Otherwise the test
  // file is judged, and the caveat in `judged` is added only to a weak result. No listing, or one
  // without a tag, counts as "no".
  void entity_tags(const std::string& file) {
    std::optional<bool> strong = listed_strong_;
    std::string judged;
    if (!strong) {
      if (const auto& listed = test_file_listing(file)) strong = strong_tags(*listed);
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

  // The test file as a PROPFIND of depth 0 lists it, asked for once; nothing without a listing.
  const std::optional<std::vector<MultistatusResponse>>& test_file_listing(
      const std::string& file) {
    // The flag is separate from the result so that a failed request is remembered too and not
    // repeated for the second probe.
    if (!test_file_asked_) {
      test_file_asked_ = true;
      std::string body;
      Transfer t;
      t.keep_body = keep_multistatus;
      t.sink = Sink::Text;
      t.text = &body;
      Result<long> status = client_.probe("PROPFIND", file, false, {"Depth: 0"}, t);
      if (status && *status == 207) test_file_listed_ = scan_multistatus(body);
    }
    return test_file_listed_;
  }

  // Whether the time the test file was sent with stayed: the answer said so, or the listing
  // gives it.
  void upload_times(const std::string& file, bool accepted) {
    bool kept = accepted;
    if (!kept) {
      const auto& listed = test_file_listing(file);
      if (!listed) {
        add("upload times", NOT_TESTED, "the test file could not be listed");
        return;
      }
      for (const MultistatusResponse& item : *listed) {
        // Compared to the exact second; folders are skipped, and a listing without a matching file
        // leaves the answer at "no".
        kept = kept || (!item.is_dir && http_date_seconds(item.lastmodified) == TEST_MTIME_S);
      }
    }
    if (kept) {
      add("upload times", YES,
          "a file keeps its time on the server, and other machines download it with that time");
    } else {
      add("upload times", NO,
          "the server dates a file by its upload, and other machines download it with that date");
    }
  }

  bool move(const std::string& from, const std::string& to) {
    // "Overwrite: F" tells the server to refuse the move if the destination exists, rather than
    // replace what is there.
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
    // This write and the next should both be refused with 412. A server that ignores the
    // conditions rewrites the file with the same content, so the Range probe that follows still
    // finds the bytes it expects.
    const std::optional<long> over = put(file, TEST_CONTENT, {"If-None-Match: *"});
    const std::optional<long> other =
        put(file, TEST_CONTENT, {"If-Match: \"velto-drive-check-no-such-tag\""});
    // Stands in for a success when there is no strong tag to send, so that the two refusals alone
    // decide. If-Match compares strongly, so a weak tag could never match.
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
    // Reports the first probe that went wrong, in the order sent: 201, 412, 204 gives "no (201)",
    // while 412, 412, 412 gives "no (412)" for the refused write with the file's own tag.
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

  // The test file goes, and the folder with it when the check made it.
  void clean_up(bool own_folder, const std::string& file) {
    // Deleting a WebDAV folder takes its contents along, so one request is enough in either case.
    const std::string gone = own_folder ? std::string(CHECK_FOLDER) : file;
    const std::optional<long> status = send("DELETE", gone, own_folder, {});
    // 404 counts as done, since nothing is left to delete.
    if (status && (success(*status) || *status == 404)) return;
    out_.warnings.push_back("the test " + std::string(own_folder ? "folder " : "file ") +
                            client_.url(gone) + " could not be deleted" +
                            (status ? " (DELETE: " + std::to_string(*status) + ")" : "") +
                            "; passes leave it alone, and it can be deleted by hand");
  }

  void add(std::string_view name, std::string_view answer, std::string meaning) {
    out_.findings.push_back(Finding{std::string(name), std::string(answer), std::move(meaning)});
  }
  void not_tested(const std::string& why) {
    for (const std::string_view name : FILE_PROBES) add(name, NOT_TESTED, why);
  }

  WebDavClient& client_;
  FileFindings out_;
  // Empty when the base folder's listing settled nothing, which makes entity_tags() judge the test
  // file.
  std::optional<bool> listed_strong_;
  bool test_file_asked_ = false;
  std::optional<std::vector<MultistatusResponse>> test_file_listed_;
};

}  // namespace

std::string answer_with(std::string_view answer, long status) {
  return std::string(answer) + " (" + std::to_string(status) + ")";
}

// One strong tag settles it, whatever the others are: a weak tag followed by a strong one gives
// true, weak tags alone give false. Folders and files without a tag are passed over, so a list of
// only those gives nothing.
std::optional<bool> strong_tags(const std::vector<MultistatusResponse>& items) {
  std::optional<bool> strong;
  for (const MultistatusResponse& item : items) {
    if (item.is_dir || item.etag.empty()) continue;
    if (!item.etag.starts_with("W/")) return true;
    strong = false;
  }
  return strong;
}

FileFindings probe_with_test_file(WebDavClient& client, std::optional<bool> listed_strong) {
  FileProbes probes(client, listed_strong);
  probes.run();
  return probes.take();
}

}  // namespace velto
