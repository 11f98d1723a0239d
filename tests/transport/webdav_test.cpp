#include "sync/transport/webdav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/core/files.h"
#include "sync/core/records.h"
#include "sync/core/text.h"
#include "sync/transport/http.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

using test::CannedResponse;
using test::read_text;
using test::RecordedRequest;
using test::ScriptedServer;
using test::TempDir;
using test::write_text;

constexpr std::string_view EMAIL = "demo+test@example.com";
constexpr std::string_view PASSWORD = "pa ss:wörd";
constexpr std::string_view ROOT = "/dav/files/demo%2Btest%40example.com";

std::string every_byte() {
  std::string out;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
  }
  return out;
}

std::string show(const std::vector<ListedEntry>& entries) {
  std::string out;
  for (const ListedEntry& e : entries) {
    out +=
        e.path + "|" + e.etag + "|" + std::to_string(e.size) + "|" + (e.is_dir ? "d" : "f") + "\n";
  }
  return out;
}

// --- Pure functions ---------------------------------------------------------------------

TEST(NormalizeServerUrl, TrimsDropsTrailingSlashesAndAddsAScheme) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  dav.example.com/ ", "https://dav.example.com"},
      {"http://h:8080//", "http://h:8080"},
      {"https://h/base/dav/", "https://h/base/dav"},
      {"///", ""},
      {" \t\u00A0 ", ""},
      {"https://", "https://https:"},
      {"h/x://y", "h/x://y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_server_url(c.in), c.want);
  }
}

TEST(SplitClean, KeepsOnlyTrimmedRealSegments) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/a//./ b /c/", {"a", "b", "c"}},
      {"x/../y", {"x", "..", "y"}},
      {"", {}},
      {" . / ", {}},
      {"\u2003Docs\u2003/Work", {"Docs", "Work"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_clean(c.in), c.want);
  }
}

TEST(WebDavUrl, EncodesEverySegmentOnItsOwn) {
  const WebDavClient flat("https://h/", std::string(EMAIL), "pw", "");
  const WebDavClient based("https://h", std::string(EMAIL), "pw", " Docs / Work ");
  const std::string root = "https://h" + std::string(ROOT);
  struct Case {
    const WebDavClient* client;
    std::string_view rel, want;
  };
  const Case cases[] = {
      {&flat, "", "/"},
      {&based, "", "/Docs/Work"},
      {&flat, "a b&c.txt", "/a%20b%26c.txt"},
      {&flat, "d/\xC3\xBC.txt", "/d/%C3%BC.txt"},
      {&flat, "d//e/", "/d/e"},
      {&flat, "/", "/"},
      {&flat, "100%/x+y~_-.z", "/100%25/x%2By~_-.z"},
      // Names are sent as they are: a blank at either end is part of the name.
      {&flat, " a.txt /b", "/%20a.txt%20/b"},
      {&based, "sub", "/Docs/Work/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(c.client->url(c.rel), root + std::string(c.want));
  }
  EXPECT_EQ(flat.join_url({}), root + "/");
  EXPECT_EQ(flat.join_url({"", "a/b", ""}), root + "/a%2Fb");
  EXPECT_EQ(based.base_segments(), (std::vector<std::string>{"Docs", "Work"}));
  EXPECT_EQ(flat.server_url(), "https://h");
}

TEST(HrefToPath, KeepsOnlySafePathsBelowTheBase) {
  const WebDavClient client("https://h", std::string(EMAIL), "pw", "Docs");
  struct Case {
    std::string_view href;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/dav/files/x/Docs/a.txt", "a.txt"},
      {"https://other.example:99/dav/files/x/Docs/a.txt", "a.txt"},
      {"/dav/files/x/Docs/", ""},
      {"/dav/files/x/Docs", ""},
      {"/dav/files/x/Docs/sub/", "sub"},
      {"/dav/files/x/Docs//sub//b%20c%2Bd+e", "sub/b c+d+e"},
      {"/dav/files/x/Docs/%C3%BC%c3%bc", "\xC3\xBC\xC3\xBC"},
      {"/dav/files/x/Docs/100%", "100%"},
      {"/dav/files/x/Docs/%zz%4", "%zz%4"},
      {"/dav/files/x/Docs/%20pad%20", " pad "},
      {"/dav/files/x/docs/a.txt", std::nullopt},  // letter case of the base matters
      {"/dav/files/x/Other/a.txt", std::nullopt},
      {"/dav/files/x", std::nullopt},
      {"/files/x/Docs/a.txt", std::nullopt},
      {"/dav/files/x/Docs/a%2Fb", std::nullopt},
      {"/dav/files/x/Docs/a%5cb", "a\\b"},  // a backslash is an ordinary character
      {"/dav/files/x/Docs/sub/a%5C..%5Cb", "sub/a\\..\\b"},
      {"/dav/files/x/Docs/%FF", std::nullopt},
      {"/dav/files/x/Docs/a%01", std::nullopt},
      {"/dav/files/x/Docs/%2E%2E/y", std::nullopt},
      {"/dav/files/x/Docs/../y", std::nullopt},
      {"/dav/files/x/Docs/./y", std::nullopt},
      {"/dav/files/x/Docs/a%00b", std::nullopt},
      {"/dav/files/x/Docs/a\\b", "a\\b"},
      {"/dav/files/x/%2E%2E/a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    EXPECT_EQ(client.href_to_path(c.href), c.want);
  }
}

TEST(HrefToPath, NamesTheEntryWhoseNameKeepsItOutAndWhy) {
  const WebDavClient client("https://h", std::string(EMAIL), "pw", "Docs");
  const std::string base = "/dav/files/x/Docs/";
  struct Case {
    std::string href;
    std::string path;  // "" when nothing below the base is refused
    std::string why;
  };
  const Case cases[] = {
      {base + "sub/a%01b.txt",
       "sub/a\x01"
       "b.txt",
       "holds a control character"},
      {base + "ctl%0A/deeper/x.txt", "ctl\n", "holds a control character"},
      {base + "a%2Fb/x", "a%2Fb", R"(holds "/")"},
      {base + "sub/a%00b", "sub/a%00b", "holds a NUL byte"},
      {base + "%2E%2E", "..", R"(is "..")"},
      {base + "sub/./x", "sub/.", R"(is ".")"},
      {base + "caf%E9.txt", "caf%E9.txt", "is not valid UTF-8"},
      {base + "%EF%BF%BD", "\xEF\xBF\xBD",
       "holds U+FFFD, which stands for bytes that were not UTF-8"},
      {base + std::string(256, 'n'), std::string(256, 'n'), "is longer than 255 bytes"},
      {base + std::string(255, 'n'), "", ""},
      {base + "back%5Cslash", "", ""},
      {"/dav/files/x/Other/a%01", "", ""},  // outside the base: not an entry of the tree
      {"/elsewhere/Docs/a%01", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    UnsyncableEntry refused;
    const std::optional<std::string> path = client.href_to_path(c.href, &refused);
    EXPECT_EQ(refused.path, c.path);
    EXPECT_EQ(refused.why, c.why);
    if (!c.path.empty()) {
      EXPECT_EQ(path, std::nullopt);
    }
  }
}

std::string response(std::string_view href, std::string_view props,
                     std::string_view prefix = "d:") {
  const std::string p(prefix);
  return "<" + p + "response><" + p + "href>" + std::string(href) + "</" + p + "href><" + p +
         "propstat><" + p + "prop>" + std::string(props) + "</" + p + "prop></" + p +
         "propstat></" + p + "response>\n";
}

std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\">\n" +
         responses + "</d:multistatus>\n";
}

TEST(ParseMultistatus, ReadsEntriesAsTheServerListsThem) {
  const WebDavClient client("https://h", std::string(EMAIL), "pw", "Docs");
  const std::string base = "/dav/files/" + std::string(EMAIL) + "/Docs/";
  struct Case {
    std::string name;
    std::string body;
    std::string listed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"own entry dropped, order kept",
       multistatus(response(base, "<d:resourcetype><d:collection/></d:resourcetype>") +
                   response(base + "z.txt",
                            "<d:getetag>\"e1\"</d:getetag>"
                            "<d:getcontentlength>5</d:getcontentlength>") +
                   response(base + "a",
                            "<d:resourcetype><d:collection/></d:resourcetype>"
                            "<d:getetag>\"e2\"</d:getetag>")),
       "", "z.txt|e1|5|f\na|e2|0|d\n"},
      {"collection marker forms",
       multistatus(response(base + "s1", "<D:COLLECTION />", "D:") +
                   response(base + "s2", "<collection/>", "") +
                   response(base + "s3", "<d:collection></d:collection>") +
                   response(base + "s4", "<d:collection>\n </d:collection >") +
                   response(base + "s5", "<d:collection xmlns:d=\"DAV:\"/>") +
                   response(base + "f6", "<d:collectionx/><d:getetag>t</d:getetag>")),
       "", "s1||0|d\ns2||0|d\ns3||0|d\ns4||0|d\ns5||0|d\nf6|t|0|f\n"},
      {"entity tags",
       multistatus(response(base + "a", "<d:getetag>\"\"abc\"\"</d:getetag>") +
                   response(base + "b", "<d:getetag>W/\"abc\"</d:getetag>") +
                   response(base + "c", "<d:getetag>&quot;q&amp;r&quot;</d:getetag>") +
                   response(base + "d", "<d:getetag> t </d:getetag>")),
       "", "a|abc|0|f\nb|W/\"abc|0|f\nc|q&r|0|f\nd| t |0|f\n"},
      {"content lengths",
       multistatus(response(base + "a",
                            "<d:getetag>t</d:getetag><d:getcontentlength>\n 42 "
                            "\n</d:getcontentlength>") +
                   response(base + "b",
                            "<d:getetag>t</d:getetag>"
                            "<d:getcontentlength>+7</d:getcontentlength>") +
                   response(base + "c",
                            "<d:getetag>t</d:getetag>"
                            "<d:getcontentlength>-5</d:getcontentlength>") +
                   response(base + "d",
                            "<d:getetag>t</d:getetag>"
                            "<d:getcontentlength>+</d:getcontentlength>") +
                   response(base + "e",
                            "<d:getetag>t</d:getetag>"
                            "<d:getcontentlength>4x</d:getcontentlength>") +
                   response(base + "f",
                            "<d:getetag>t</d:getetag><d:getcontentlength>"
                            "9223372036854775808</d:getcontentlength>") +
                   response(base + "g",
                            "<d:getetag>t</d:getetag><d:getcontentlength>"
                            "9223372036854775807</d:getcontentlength>") +
                   response(base + "h",
                            "<d:getetag>t</d:getetag>"
                            "<d:getcontentlength></d:getcontentlength>")),
       "",
       "a|t|42|f\nb|t|7|f\nc|t|-5|f\nd|t|0|f\ne|t|0|f\nf|t|0|f\ng|t|9223372036854775807|f\n"
       "h|t|0|f\n"},
      {"a file without a tag gets one from its time and length",
       multistatus(response(base + "a",
                            "<d:getlastmodified>Mon, 01 Jan 2024 00:00:00 "
                            "GMT</d:getlastmodified><d:getcontentlength>3"
                            "</d:getcontentlength>") +
                   response(base + "d", "<d:collection/>")),
       "", "a|lm:Mon, 01 Jan 2024 00:00:00 GMT:3|3|f\nd||0|d\n"},
      {"unusable hrefs are dropped",
       multistatus(response("/elsewhere/Docs/x", "") + response(base + "a%2Fb", "") +
                   response(base + "%2E%2E", "") + response(base + "n%00ul", "") +
                   response(base + "c%01", "") + response(base + "%FF", "") +
                   response("/dav/files/x/docs/lower", "") + response("", "") +
                   response(base + "ok", "<d:getetag>t</d:getetag>")),
       "", "ok|t|0|f\n"},
      {"a backslash is an ordinary character",
       multistatus(response(base + "a%5Cb", "<d:getetag>t</d:getetag>") +
                   response(base + "c%5C", "<d:collection/>")),
       "", "a\\b|t|0|f\nc\\||0|d\n"},
      {"absolute URLs and entity-encoded hrefs",
       multistatus(
           response("https://h/dav/files/x/Docs/a%20b&amp;c.txt", "<d:getetag>t</d:getetag>") +
           response(base + "&#x3b1;&#946;", "<d:getetag>t</d:getetag>")),
       "", "a b&c.txt|t|0|f\n\xCE\xB1\xCE\xB2|t|0|f\n"},
      {"prefixes and letter case of the element names",
       multistatus("<RESPONSE><HREF>" + base + "a</HREF><GETETAG>1</GETETAG></RESPONSE>" +
                   "<ns1:Response><ns1:Href>" + base + "b</ns1:Href></ns1:Response>" +
                   "<d:responsedescription><d:href>" + base + "c</d:href></d:responsedescription>"),
       "", "a|1|0|f\nb|lm::0|0|f\n"},
      {"listing a folder drops its own entry",
       multistatus(response(base + "sub/", "<d:collection/>") +
                   response(base + "sub/x", "<d:getetag>t</d:getetag>")),
       "sub", "sub/x|t|0|f\n"},
      {"no response element", "<d:multistatus xmlns:d=\"DAV:\"></d:multistatus>", "", ""},
      {"not XML at all", "\xFF\xFE garbage <<<>>>", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(parse_multistatus(client, c.body, c.listed)), c.want);
  }
}

TEST(ParseMultistatus, TellsWhichEntriesItLeftOutForTheirNames) {
  const WebDavClient client("https://h", std::string(EMAIL), "pw", "Docs");
  const std::string base = "/dav/files/" + std::string(EMAIL) + "/Docs/";
  const std::string body = multistatus(
      response(base + "sub/", "<d:collection/>") +
      response(base + "sub/ok", "<d:getetag>t</d:getetag>") + response(base + "sub/c%01", "") +
      response(base + "sub/a%2Fb/", "<d:collection/>") + response(base + "sub/caf%e9", "") +
      response("/elsewhere/Docs/sub/x%01", ""));
  std::vector<std::string> left_out;
  EXPECT_EQ(show(parse_multistatus(client, body, "sub", &left_out)), "sub/ok|t|0|f\n");
  EXPECT_EQ(left_out, (std::vector<std::string>{"sub/c\x01", "sub/a%2Fb", "sub/caf%e9"}));
}

TEST(ParseMultistatus, HostileBodiesFinishAndKeepWhatIsUsable) {
  const WebDavClient client("https://h", std::string(EMAIL), "pw", "");
  const std::string good =
      "<d:response><d:href>/dav/files/x/ok</d:href><d:getetag>t</d:getetag></d:response>";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  std::string many_open;
  for (int i = 0; i < 2'000'000; ++i) many_open += "<d:response>";
  std::string open_hrefs = "<d:response>";
  for (int i = 0; i < 2'000'000; ++i) open_hrefs += "<d:href ";
  open_hrefs += "</d:response>";
  std::string open_hrefs2 = "<d:response>";
  for (int i = 0; i < 2'000'000; ++i) open_hrefs2 += "<d:href>";
  open_hrefs2 += "</d:response>";
  std::string long_words = "<" + std::string(20'000'000, 'w') + good;
  std::string big_valid;
  for (int i = 0; i < 400'000; ++i) {
    big_valid += "<d:response><d:href>/dav/files/x/f" + std::to_string(i) +
                 "</d:href><d:getetag>\"t\"</d:getetag><d:resourcetype/></d:response>\n";
  }
  const std::vector<Case> cases = {
      {"unclosed responses after a good one", good + many_open, "ok|t|0|f\n"},
      // The first opening tag runs to the only closing one, and its first href is the good one.
      {"unclosed responses before a good one", many_open + good, "ok|t|0|f\n"},
      {"an element of unclosed href tags", open_hrefs + good, "ok|t|0|f\n"},
      {"an element of open href elements", open_hrefs2 + good, "ok|t|0|f\n"},
      {"one endless word", long_words, "ok|t|0|f\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(parse_multistatus(client, c.body, "")), c.want);
  }
  SCOPED_TRACE("a large real listing");
  ASSERT_GT(big_valid.size(), 30u * 1000 * 1000);
  const std::vector<ListedEntry> entries = parse_multistatus(client, big_valid, "");
  ASSERT_EQ(entries.size(), 400'000u);
  EXPECT_EQ(entries.back().path, "f399999");
}

// --- Against the scripted server ------------------------------------------------------

class ScriptedWebDav : public ::testing::Test {
 protected:
  WebDavClient client(std::string_view base = "Base") {
    return WebDavClient(server_.url(), std::string(EMAIL), std::string(PASSWORD), base);
  }
  static CannedResponse status(int code) {
    CannedResponse r;
    r.status = code;
    return r;
  }
  std::string path(std::string_view tail) const { return std::string(ROOT) + std::string(tail); }

  ScriptedServer server_;
  TempDir dir_;
};

TEST_F(ScriptedWebDav, EachOperationMapsStatusesAsTheTableSays) {
  write_text(dir_ / "src", "hello");
  struct Case {
    std::string op;
    int status;
    std::string want_error;  // empty: success
  };
  // The account's folder, which a failed check names, and where a missing one is expected.
  const std::string root = server_.url() + path("/");
  const std::string layout =
      " (the account's files are expected at <server>/dav/files/<email>/: check the server URL "
      "and the e-mail address)";
  const std::vector<Case> cases = {
      {"check_auth", 207, ""},
      {"check_auth", 200, ""},
      {"check_auth", 401, "authentication failed (bad email or password)"},
      {"check_auth", 403, "access denied for this account at " + root + layout},
      {"check_auth", 404, "server returned 404 for " + root + layout},
      {"check_auth", 405, "server returned 405 for " + root + layout},
      {"check_auth", 409, "server returned 409 for " + root + layout},
      {"check_auth", 500, "server returned 500 for " + root},
      {"check_auth", 301, "server returned 301 for " + root},
      {"mkcol", 201, ""},
      {"mkcol", 405, ""},
      {"mkcol", 409, R"(MKCOL "d/\"q\"": 409)"},
      {"mkcol", 207, R"(MKCOL "d/\"q\"": 207)"},
      {"remove", 200, ""},
      {"remove", 204, ""},
      {"remove", 404, ""},
      {"remove", 207, R"(DELETE "d/\"q\"": 207)"},
      {"remove", 423, R"(DELETE "d/\"q\"": 423)"},
      {"upload", 201, ""},
      {"upload", 204, ""},
      {"upload", 200, R"(PUT "d/\"q\"": 200)"},
      {"upload", 403, R"(PUT "d/\"q\"": 403)"},
      {"download", 200, ""},
      {"download", 206, R"(GET "d/\"q\"": 206)"},
      {"download", 304, R"(GET "d/\"q\"": 304)"},
      {"download", 404, R"(GET "d/\"q\"": 404)"},
      {"move", 201, ""},
      {"move", 204, ""},
      {"move", 412, R"(MOVE "d/\"q\"": 412)"},
      {"move", 409, R"(MOVE "d/\"q\"": 409)"},
      {"move", 207, R"(MOVE "d/\"q\"": 207)"},
      {"move", 404, R"(MOVE "d/\"q\"": 404)"},
      {"list_dir", 404, ""},
      {"list_dir", 401, R"(PROPFIND "d/\"q\"": 401)"},
      {"list_dir", 500, R"(PROPFIND "d/\"q\"": 500)"},
      {"list_dir", 302, R"(PROPFIND "d/\"q\"": 302)"},
  };
  WebDavClient dav = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + std::to_string(c.status));
    CannedResponse r = status(c.status);
    r.body = "some body the client does not need";
    if (c.status / 100 == 3) r.headers = {{"Location", server_.url() + "/elsewhere"}};
    server_.reply(r);
    const std::string rel = "d/\"q\"";
    Result<void> result;
    if (c.op == "check_auth") {
      result = dav.check_auth();
    } else if (c.op == "mkcol") {
      result = dav.mkcol(rel);
    } else if (c.op == "remove") {
      result = dav.remove(rel);
    } else if (c.op == "upload") {
      Result<UploadReceipt> r2 = dav.upload(rel, dir_ / "src", "text/plain");
      if (!r2) result = std::unexpected(r2.error());
    } else if (c.op == "download") {
      Result<DownloadReceipt> r2 = dav.download(rel, dir_ / "dst");
      if (!r2) result = std::unexpected(r2.error());
    } else if (c.op == "move") {
      result = dav.move(rel, "elsewhere");
    } else {
      Result<std::vector<ListedEntry>> r2 = dav.list_dir(rel);
      if (!r2) {
        result = std::unexpected(r2.error());
      } else {
        EXPECT_TRUE(r2->empty());
      }
    }
    if (c.want_error.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.want_error);
    }
  }
  // Redirects are answered, never followed: one request per operation.
  EXPECT_EQ(server_.requests().size(), cases.size());
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(ScriptedWebDav, RequestsHaveTheSpecifiedShape) {
  write_text(dir_ / "src", "hello");
  write_text(dir_ / "empty", "");
  WebDavClient dav = client("Docs/Work");
  server_.set_fallback(status(201));
  ASSERT_OK(dav.ensure_base());
  server_.set_fallback(status(207));
  ASSERT_OK(dav.check_auth());
  ASSERT_OK(dav.list_dir(""));
  ASSERT_OK(dav.list_dir("sub dir"));
  server_.set_fallback(status(201));
  ASSERT_OK(dav.mkcol("new/f"));
  ASSERT_OK(dav.upload("sub dir/a b.txt", dir_ / "src", "text/plain"));
  ASSERT_OK(dav.upload("e", dir_ / "empty", ""));
  server_.set_fallback(status(204));
  ASSERT_OK(dav.remove("gone.txt"));
  ASSERT_OK(dav.remove("gone dir", true));
  server_.set_fallback(status(200));
  ASSERT_OK(dav.download("x", dir_ / "dst"));
  server_.set_fallback(status(201));
  ASSERT_OK(dav.move("old name.txt", "sub dir/new#name.txt"));
  ASSERT_OK(dav.move("old dir", "new dir", true));

  struct Want {
    std::string method, target;
    std::optional<std::string> depth, content_type, body;
  };
  const std::vector<Want> wants = {
      {"MKCOL", path("/Docs/"), {}, {}, ""},
      {"MKCOL", path("/Docs/Work/"), {}, {}, ""},
      {"PROPFIND", path("/"), "0", {}, ""},
      {"PROPFIND", path("/Docs/Work"), "1", "application/xml", ""},
      {"PROPFIND", path("/Docs/Work/sub%20dir"), "1", "application/xml", ""},
      {"MKCOL", path("/Docs/Work/new/f/"), {}, {}, ""},
      {"PUT", path("/Docs/Work/sub%20dir/a%20b.txt"), {}, "text/plain", "hello"},
      {"PUT", path("/Docs/Work/e"), {}, "application/octet-stream", ""},
      {"DELETE", path("/Docs/Work/gone.txt"), {}, {}, ""},
      {"DELETE", path("/Docs/Work/gone%20dir/"), {}, {}, ""},
      {"GET", path("/Docs/Work/x"), {}, {}, ""},
      {"MOVE", path("/Docs/Work/old%20name.txt"), {}, {}, ""},
      {"MOVE", path("/Docs/Work/old%20dir/"), {}, {}, ""},
  };
  // A move's destination is a whole URL, and nothing may be overwritten there.
  const std::string base = server_.url() + path("/Docs/Work/");
  const std::map<std::string, std::string> destinations = {
      {path("/Docs/Work/old%20name.txt"), base + "sub%20dir/new%23name.txt"},
      {path("/Docs/Work/old%20dir/"), base + "new%20dir/"},
  };
  const std::vector<RecordedRequest> got = server_.requests();
  ASSERT_EQ(got.size(), wants.size());
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const Want& w = wants[i];
    const RecordedRequest& r = got[i];
    SCOPED_TRACE(w.method + " " + w.target);
    EXPECT_EQ(r.method, w.method);
    EXPECT_EQ(r.target, w.target);
    EXPECT_EQ(r.header("Authorization"), "Basic ZGVtbyt0ZXN0QGV4YW1wbGUuY29tOnBhIHNzOnfDtnJk");
    EXPECT_EQ(r.header("Depth"), w.depth);
    EXPECT_EQ(r.header("Content-Type"), w.content_type);
    EXPECT_EQ(r.body, w.body);
    if (w.method == "MOVE") {
      EXPECT_EQ(r.header("Destination"), destinations.at(w.target));
      EXPECT_EQ(r.header("Overwrite"), "F");
    } else {
      EXPECT_FALSE(r.header("Destination"));
      EXPECT_FALSE(r.header("Overwrite"));
    }
    EXPECT_FALSE(r.header("Expect"));
    EXPECT_FALSE(r.header("Transfer-Encoding"));
    EXPECT_FALSE(r.header("User-Agent"));
    if (w.method == "PUT") {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(w.body->size()));
    }
  }
  // The whole sequence ran over one kept-alive connection.
  EXPECT_EQ(server_.connections(), 1);
}

TEST(IsStrongTag, TakesOnlyTagsThatCanGoBackAsTheyCame) {
  struct Case {
    std::string_view tag;
    bool strong;
  };
  const Case cases[] = {
      {"5-5f3e1a2b3c4d0", true},
      {"18f18b1cce76135e3", true},
      {"caf\xC3\xA9", true},  // bytes beyond ASCII may stand in a tag
      {"", false},
      {"W/\"5-5f3e", false},  // weak, as a listing leaves it once its quotes are stripped
      {"lm:Mon, 01 Jan 2024 00:00:00 GMT:5", false},  // made up for a server that lists none
      {"a\"b", false},
      {"a b", false},
      {"a\r\nX-Injected: 1", false},
      {std::string_view("a\0b", 3), false},
      {"a\x7f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quoted(c.tag));
    EXPECT_EQ(is_strong_tag(c.tag), c.strong);
  }
}

TEST_F(ScriptedWebDav, ConditionsGoOutAsHeadersAndOnlyAConditionedWriteIsRefusedBy412) {
  write_text(dir_ / "src", "hello");
  enum class Outcome { Written, Refused, Failed };
  struct Case {
    const char* what;
    bool put;  // else DELETE
    Condition condition;
    int status;
    std::optional<std::string> if_match, if_none_match;
    Outcome outcome;
  };
  const Case cases[] = {
      {"PUT, no condition", true, Condition{}, 201, {}, {}, Outcome::Written},
      {"PUT, If-Match", true, Condition::matches("5-abc"), 204, "\"5-abc\"", {}, Outcome::Written},
      {"PUT, If-Match refused",
       true,
       Condition::matches("5-abc"),
       412,
       "\"5-abc\"",
       {},
       Outcome::Refused},
      {"PUT, If-None-Match", true, Condition::absent(), 201, {}, "*", Outcome::Written},
      {"PUT, If-None-Match refused", true, Condition::absent(), 412, {}, "*", Outcome::Refused},
      {"PUT, 412 without a condition", true, Condition{}, 412, {}, {}, Outcome::Failed},
      {"DELETE, If-Match",
       false,
       Condition::matches("5-abc"),
       204,
       "\"5-abc\"",
       {},
       Outcome::Written},
      {"DELETE, If-Match, already gone",
       false,
       Condition::matches("5-abc"),
       404,
       "\"5-abc\"",
       {},
       Outcome::Written},
      {"DELETE, If-Match refused",
       false,
       Condition::matches("5-abc"),
       412,
       "\"5-abc\"",
       {},
       Outcome::Refused},
      {"DELETE, 412 without a condition", false, Condition{}, 412, {}, {}, Outcome::Failed},
  };
  WebDavClient dav = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.reply(status(c.status));
    Outcome outcome = Outcome::Failed;
    std::string error;
    if (c.put) {
      const Result<std::optional<UploadReceipt>> sent =
          dav.upload_if("d/a.txt", dir_ / "src", "text/plain", c.condition);
      if (sent) outcome = sent->has_value() ? Outcome::Written : Outcome::Refused;
      if (!sent) error = sent.error().message;
    } else {
      const Result<bool> removed = dav.remove_if("d/a.txt", c.condition);
      if (removed) outcome = *removed ? Outcome::Written : Outcome::Refused;
      if (!removed) error = removed.error().message;
    }
    EXPECT_EQ(outcome, c.outcome) << error;
    if (outcome == Outcome::Failed) {
      EXPECT_EQ(error, std::string(c.put ? "PUT" : "DELETE") + " \"d/a.txt\": 412");
    }
    const RecordedRequest last = server_.requests().back();
    EXPECT_EQ(last.method, c.put ? "PUT" : "DELETE");
    EXPECT_EQ(last.target, path("/Base/d/a.txt"));
    EXPECT_EQ(last.header("If-Match"), c.if_match);
    EXPECT_EQ(last.header("If-None-Match"), c.if_none_match);
  }
}

TEST_F(ScriptedWebDav, ALookFindsThePathItselfOrNothing) {
  const std::string base = path("/Base/");
  struct Case {
    const char* what;
    CannedResponse answer;
    std::optional<std::string> found;  // "path|tag|d or f"
  };
  const Case cases[] = {
      {"a file", test::dav_listing(base, {"d/a.txt=5-abc"}), "d/a.txt|5-abc|f"},
      {"not there", status(404), std::nullopt},
      {"an answer about another path", test::dav_listing(base, {"d/b.txt=1"}), std::nullopt},
      {"a folder", test::dav_listing(base, {"d/a.txt/"}), "d/a.txt||d"},
  };
  WebDavClient dav = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.reply(c.answer);
    const Result<std::optional<ListedEntry>> seen = dav.look("d/a.txt");
    ASSERT_TRUE(seen) << seen.error().message;
    std::optional<std::string> shown;
    if (*seen) {
      shown = (*seen)->path + "|" + (*seen)->etag + "|" + ((*seen)->is_dir ? "d" : "f");
    }
    EXPECT_EQ(shown, c.found);
    EXPECT_EQ(server_.requests().back().method, "PROPFIND");
    EXPECT_EQ(server_.requests().back().header("Depth"), "0");
  }
  server_.reply(status(500));
  const Result<std::optional<ListedEntry>> failed = dav.look("d/a.txt");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "PROPFIND \"d/a.txt\": 500");
}

TEST_F(ScriptedWebDav, AnEmptyPasswordStillSendsTheColon) {
  WebDavClient dav(server_.url(), std::string(EMAIL), "", "");
  server_.reply(status(207));
  ASSERT_OK(dav.check_auth());
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Authorization"),
            "Basic ZGVtbyt0ZXN0QGV4YW1wbGUuY29tOg==");
}

TEST_F(ScriptedWebDav, EnsureBaseSendsNothingWithoutABaseAndStopsAtTheFirstFailure) {
  WebDavClient flat = client("");
  ASSERT_OK(flat.ensure_base());
  EXPECT_TRUE(server_.requests().empty());

  WebDavClient two = client("Docs/Work");
  server_.reply(status(409));
  const Result<void> result = two.ensure_base();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "MKCOL base: 409 for " + server_.url() + path("/Docs/") +
                " (the account's files are expected at <server>/dav/files/<email>/: check the "
                "server URL and the e-mail address)");
  EXPECT_EQ(server_.requests().size(), 1u);

  server_.reply(status(405));
  server_.reply(status(500));
  const Result<void> second = two.ensure_base();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "MKCOL base: 500 for " + server_.url() + path("/Docs/Work/"));
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(ScriptedWebDav, UnsafePathsFailWithoutARequest) {
  struct Case {
    std::string base, rel, want;
  };
  const Case cases[] = {
      {"", "../x", R"(unsafe path "../x")"},
      {"", "a/./b", R"(unsafe path "a/./b")"},
      {"Docs", "a/..", R"(unsafe path "a/..")"},
      {"a/../b", "x", R"(unsafe remote folder "a/../b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.rel);
    WebDavClient dav = client(c.base);
    for (const Result<void>& r : {dav.mkcol(c.rel), dav.remove(c.rel, true)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
    }
    const auto listed = dav.list_dir(c.rel);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, c.want);
    const auto got = dav.download(c.rel, dir_ / "dst");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
  const Result<void> base = client("a/../b").ensure_base();
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().message, R"(unsafe remote folder "a/../b")");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ScriptedWebDav, UploadStreamsTheFileAndReportsWhatItSent) {
  std::string content;
  for (int i = 0; i < 300'000; ++i) content += static_cast<char>('a' + i % 26);
  write_text(dir_ / "big", content);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "big").c_str(), &st), 0);
  WebDavClient dav = client();
  CannedResponse created = status(201);
  created.headers = {{"ETag", "\"abc-123\""}};
  server_.reply(created);
  const Result<UploadReceipt> receipt = dav.upload("big", dir_ / "big", "application/x-big");
  ASSERT_OK(receipt);
  EXPECT_EQ(receipt->size, content.size());
  EXPECT_EQ(receipt->mtime_ms, to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  EXPECT_EQ(receipt->etag, "abc-123");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body, content);
  EXPECT_EQ(server_.requests()[0].header("Content-Length"), "300000");

  server_.reply(status(204));  // no tag in the answer
  const Result<UploadReceipt> untagged = dav.upload("big", dir_ / "big", "");
  ASSERT_OK(untagged);
  EXPECT_EQ(untagged->etag, "");

  const Result<UploadReceipt> missing = dav.upload("m.txt", dir_ / "no-such-file", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "PUT \"m.txt\": cannot open " +
                                         quoted((dir_ / "no-such-file").string()) +
                                         ": No such file or directory");
}

TEST_F(ScriptedWebDav, AFileShorterThanItsAnnouncedSizeIsNotSent) {
  // Kernel attribute files announce a size of 4096 and deliver a few bytes: a file that
  // shrinks between being opened and being read.
  std::string shrinking;
  for (const char* p : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                        "/sys/power/state", "/sys/kernel/uevent_seqnum"}) {
    struct stat st {};
    if (::stat(p, &st) == 0 && st.st_size == 4096 && ::access(p, R_OK) == 0) {
      shrinking = p;
      break;
    }
  }
  if (shrinking.empty()) GTEST_SKIP() << "no kernel attribute file to read here";
  WebDavClient dav = client();
  server_.set_fallback(status(201));
  const Result<UploadReceipt> receipt = dav.upload("a.txt", shrinking, "");
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().message, "PUT \"a.txt\": file changed while it was being sent");
  EXPECT_TRUE(server_.requests().empty());  // the request never completed
}

TEST_F(ScriptedWebDav, DownloadWritesOnlyA200BodyAndReturnsItsTag) {
  WebDavClient dav = client();
  CannedResponse ok = status(200);
  ok.body = every_byte();
  ok.headers = {{"etag", "W/\"v1\""}};
  server_.reply(ok);
  const Result<DownloadReceipt> got = dav.download("f.bin", dir_ / "dst");
  ASSERT_OK(got);
  EXPECT_EQ(got->etag, "W/\"v1");
  EXPECT_EQ(read_text(dir_ / "dst"), every_byte());

  CannedResponse partial = status(206);
  partial.body = "part of it";
  server_.reply(partial);
  const Result<DownloadReceipt> refused = dav.download("f.bin", dir_ / "dst2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "GET \"f.bin\": 206");
  EXPECT_EQ(read_text(dir_ / "dst2"), "");

  server_.reply(status(200));  // an empty file
  ASSERT_OK(dav.download("e", dir_ / "dst3"));
  EXPECT_EQ(read_text(dir_ / "dst3"), "");
}

TEST_F(ScriptedWebDav, AResumeAppendsOnlyA206OfTheRestUnderItsTagAndElseStartsOver) {
  const std::string old_version = every_byte() + every_byte();  // 1536 bytes
  const std::string new_version(2000, 'n');
  constexpr std::size_t HELD = 1000;
  const std::string range = "bytes 1000-1535/1536";
  const auto answer = [](int code, std::vector<std::pair<std::string, std::string>> headers,
                         std::string body) {
    CannedResponse r = status(code);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  const CannedResponse whole_old = answer(200, {{"ETag", "\"v1\""}}, old_version);
  const std::string rest = old_version.substr(HELD);
  struct Case {
    const char* name;
    std::vector<CannedResponse> answers;
    std::string expect;                // what the file holds in the end
    std::size_t requests;              // 2: the rest was refused, the whole file asked for
    std::vector<std::string> started;  // the tags `started` was told
  };
  const Case cases[] = {
      {"206 for the rest",
       {answer(206, {{"ETag", "\"v1\""}, {"Content-Range", range}}, rest)},
       old_version,
       1,
       {}},
      {"200: another version",
       {answer(200, {{"ETag", "\"v2\""}}, new_version)},
       new_version,
       1,
       {"v2"}},
      {"200 without a tag", {answer(200, {}, new_version)}, new_version, 1, {""}},
      {"412 to If-Range", {status(412), whole_old}, old_version, 2, {"v1"}},
      {"416", {status(416), whole_old}, old_version, 2, {"v1"}},
      {"206 from the start",
       {answer(206, {{"ETag", "\"v1\""}, {"Content-Range", "bytes 0-1535/1536"}}, old_version),
        whole_old},
       old_version,
       2,
       {"v1"}},
      {"206 short of the end",
       {answer(206, {{"ETag", "\"v1\""}, {"Content-Range", "bytes 1000-1199/1536"}},
               rest.substr(0, 200)),
        whole_old},
       old_version,
       2,
       {"v1"}},
      {"206 under another tag",
       {answer(206, {{"ETag", "\"v2\""}, {"Content-Range", "bytes 1000-1999/2000"}},
               new_version.substr(HELD)),
        answer(200, {{"ETag", "\"v2\""}}, new_version)},
       new_version,
       2,
       {"v2"}},
      {"206 without a tag",
       {answer(206, {{"Content-Range", range}}, rest), whole_old},
       old_version,
       2,
       {"v1"}},
      {"206 of an unknown length",
       {answer(206, {{"ETag", "\"v1\""}, {"Content-Range", "bytes 1000-1535/*"}}, rest), whole_old},
       old_version,
       2,
       {"v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    for (const CannedResponse& r : c.answers) server.reply(r);
    WebDavClient dav(server.url(), std::string(EMAIL), std::string(PASSWORD), "Base");
    const fs::path file = dir_ / "held.part";
    write_text(file, old_version.substr(0, HELD));
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::vector<std::string> started;
    const Result<DownloadReceipt> got =
        dav.resume_into("f.bin", fd.get(), file, ResumeFrom{HELD, "v1"},
                        [&](const std::string& etag) { started.push_back(etag); });
    ASSERT_OK(got);
    EXPECT_EQ(read_text(file), c.expect);
    EXPECT_EQ(started, c.started);
    const std::vector<RecordedRequest> sent = server.requests();
    ASSERT_EQ(sent.size(), c.requests);
    EXPECT_EQ(sent[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(sent[0].header("If-Range"), "\"v1\"");
    if (c.requests == 2) {
      EXPECT_EQ(sent[1].header("Range"), std::nullopt);
      EXPECT_EQ(sent[1].header("If-Range"), std::nullopt);
    }
  }

  // Nothing held, or no tag to name it by: one plain GET.
  for (const ResumeFrom& from : {ResumeFrom{0, "v1"}, ResumeFrom{HELD, ""}}) {
    SCOPED_TRACE(from.offset);
    ScriptedServer server;
    server.reply(whole_old);
    WebDavClient dav(server.url(), std::string(EMAIL), std::string(PASSWORD), "Base");
    const fs::path file = dir_ / "fresh.part";
    write_text(file, "");
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_OK(dav.resume_into("f.bin", fd.get(), file, from, {}));
    EXPECT_EQ(read_text(file), old_version);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Range"), std::nullopt);
  }

  // Any other answer fails as a download does, and a 206 that leaves the file at another
  // length than the whole the server named is no download either.
  ScriptedServer server;
  server.reply(status(404));
  CannedResponse short_rest =
      answer(206, {{"ETag", "\"v1\""}, {"Content-Range", "bytes 1000-1535/1536"}}, rest);
  server.reply(short_rest);
  WebDavClient dav(server.url(), std::string(EMAIL), std::string(PASSWORD), "Base");
  const fs::path file = dir_ / "failing.part";
  write_text(file, old_version.substr(0, HELD));
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  const Result<DownloadReceipt> missing =
      dav.resume_into("f.bin", fd.get(), file, ResumeFrom{HELD, "v1"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "GET \"f.bin\": 404");
  write_text(file, old_version + "tail");  // grew behind the download's back
  const Result<DownloadReceipt> longer =
      dav.resume_into("f.bin", fd.get(), file, ResumeFrom{HELD, "v1"}, {});
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message,
            "GET \"f.bin\": the resumed file holds 1540 bytes, not the 1536 the server named");
}

TEST_F(ScriptedWebDav, TransportErrorsAreCurlsOwnWords) {
  WebDavClient dav = client();
  CannedResponse cut = status(200);
  cut.body = std::string(10000, 'x');
  cut.close_after = 100;
  server_.reply(cut);
  const Result<DownloadReceipt> got = dav.download("f", dir_ / "dst");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "transfer closed with 9900 bytes remaining to read");

  CannedResponse cut_listing = cut;
  server_.reply(cut_listing);
  const auto listed = dav.list_dir("");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "transfer closed with 9900 bytes remaining to read");

  // A port nobody listens on.
  int closed_port = 0;
  {
    ScriptedServer gone;
    closed_port = gone.port();
  }
  WebDavClient nowhere("http://127.0.0.1:" + std::to_string(closed_port), std::string(EMAIL),
                       std::string(PASSWORD), "");
  const Result<void> auth = nowhere.check_auth();
  ASSERT_FALSE(auth);
  EXPECT_NE(auth.error().message.find("Failed to connect to 127.0.0.1 port"), std::string::npos)
      << auth.error().message;
  EXPECT_EQ(auth.error().message.find(PASSWORD), std::string::npos);

  WebDavClient file_url("file:///etc", std::string(EMAIL), std::string(PASSWORD), "");
  const Result<void> refused = file_url.check_auth();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.find(PASSWORD), std::string::npos);
}

TEST_F(ScriptedWebDav, AnAnswerCutInABodyNotReadStandsForItsStatusAndElseIsABrokenConnection) {
  WebDavClient dav = client();
  write_text(dir_ / "up", "up");
  // What follows the headers of these answers is not read: their status says what the server
  // did, and a copy sent again would only meet what the first one made.
  CannedResponse created = status(201);
  created.headers = {{"ETag", "\"made\""}};
  created.body = std::string(10000, 'x');
  created.close_after = 100;
  server_.reply(created);
  const Result<UploadReceipt> stored = dav.upload("up", dir_ / "up", "");
  ASSERT_OK(stored);
  EXPECT_EQ(stored->etag, "made");
  server_.reply(created);
  EXPECT_OK(dav.mkcol("box"));

  // A body that is read, cut off, is a connection that broke.
  CannedResponse cut = status(200);
  cut.body = std::string(10000, 'x');
  cut.close_after = 100;
  server_.reply(cut);
  const Result<DownloadReceipt> got = dav.download("f", dir_ / "dst");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, NetFault::Broken);
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(ScriptedWebDav, AServerThatStopsAnsweringTimesOut) {
  WebDavClient dav = client();
  dav.set_timeout_for_testing(std::chrono::milliseconds(300));
  CannedResponse silent;
  silent.stall_before_headers = true;
  server_.reply(silent);
  const Result<void> before_headers = dav.mkcol("x");
  ASSERT_FALSE(before_headers);
  EXPECT_EQ(before_headers.error().message, "Timeout was reached");

  CannedResponse stuck = status(200);
  stuck.body = std::string(1000, 'x');
  stuck.close_after = 10;
  stuck.stall = true;
  server_.reply(stuck);
  const Result<DownloadReceipt> in_body = dav.download("f", dir_ / "dst");
  ASSERT_FALSE(in_body);
  EXPECT_EQ(in_body.error().message, "Timeout was reached");
}

TEST_F(ScriptedWebDav, ThrottledTransfersRespectTheirCaps) {
  // 128 KiB at 64 KiB/s from empty buckets: at least two seconds each way.
  const std::string content(128 * 1024, 'z');
  write_text(dir_ / "src", content);
  WebDavClient dav = client();
  dav.with_limits(64 * 1024, 64 * 1024);
  server_.reply(status(201));
  auto start = std::chrono::steady_clock::now();
  ASSERT_OK(dav.upload("up", dir_ / "src", ""));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 30.0);

  // Fresh buckets: the download one filled up while the upload ran.
  dav.with_limits(64 * 1024, 64 * 1024);
  CannedResponse body = status(200);
  body.body = content;
  server_.reply(body);
  start = std::chrono::steady_clock::now();
  ASSERT_OK(dav.download("down", dir_ / "dst"));
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 30.0);
  EXPECT_EQ(read_text(dir_ / "dst"), content);

  // Listings are never throttled: a second's worth of listing would otherwise wait.
  CannedResponse listing = status(207);
  listing.body = std::string(200 * 1024, ' ');
  server_.reply(listing);
  start = std::chrono::steady_clock::now();
  ASSERT_OK(dav.list_dir(""));
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 2.5);
}

TEST_F(ScriptedWebDav, ListingParsesTheAnswerBody) {
  WebDavClient dav = client("");
  CannedResponse answer = status(200);  // parsed like 207
  answer.body =
      multistatus(response(std::string(ROOT) + "/", "<d:collection/>") +
                  response(std::string(ROOT) + "/a%20b", "<d:getetag>\"1\"</d:getetag>") + "\xFF");
  server_.reply(answer);
  const auto listed = dav.list_dir("");
  ASSERT_OK(listed);
  EXPECT_EQ(show(*listed), "a b|1|0|f\n");
}

TEST_F(ScriptedWebDav, AWholeTreeIsAskedForOnceAndHandedOverEntryByEntry) {
  WebDavClient dav = client("Base");
  const std::string base = std::string(ROOT) + "/Base/";
  CannedResponse answer = status(207);
  answer.body = multistatus(
      response(base, "<d:resourcetype><d:collection/></d:resourcetype>") +
      response(base + "a/", "<d:resourcetype><d:collection/></d:resourcetype>") +
      response(base + "a/f%20g",
               "<d:getetag>\"1\"</d:getetag><d:getcontentlength>3</d:getcontentlength>") +
      response(base + "a/b/", "<d:resourcetype><d:collection/></d:resourcetype>") +
      response("/elsewhere/x", "<d:getetag>\"2\"</d:getetag>"));
  server_.reply(answer);
  std::vector<std::string> taken;
  const Result<TreeAnswer> got =
      dav.list_tree("", [&](ListedEntry&& entry) { taken.push_back(show({entry})); });
  ASSERT_OK(got);
  EXPECT_EQ(got->kind, TreeAnswer::Listed);
  EXPECT_EQ(taken, (std::vector<std::string>{"a||0|d\n", "a/f g|1|3|f\n", "a/b||0|d\n"}));
  const std::vector<test::RecordedRequest> sent = server_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PROPFIND");
  EXPECT_EQ(sent[0].target, std::string(ROOT) + "/Base");
  EXPECT_EQ(sent[0].header("Depth"), "infinity");
  // Only what a listing reads is asked for.
  EXPECT_NE(sent[0].body.find("<d:prop><d:resourcetype/><d:getetag/><d:getcontentlength/>"
                              "<d:getlastmodified/></d:prop>"),
            std::string::npos)
      << sent[0].body;
}

TEST_F(ScriptedWebDav, AWholeTreeListingEndsAsTheServerAnswers) {
  const std::string whole =
      multistatus(response(std::string(ROOT) + "/Base/x", "<d:getetag>\"1\"</d:getetag>"));
  CannedResponse refused = status(403);
  refused.body = "<d:error xmlns:d=\"DAV:\"><d:propfind-finite-depth/></d:error>";
  CannedResponse unended = status(207);
  unended.body = whole.substr(0, whole.rfind("</d:multistatus>"));
  CannedResponse cut = status(207);
  cut.body = whole;
  cut.close_after = whole.size() / 2;
  struct Case {
    const char* name;
    CannedResponse answer;
    TreeAnswer::Kind kind;
    std::string why;  // its start
  };
  const std::string shown = "PROPFIND \"\" (Depth: infinity): ";
  const Case cases[] = {
      {"missing", status(404), TreeAnswer::Missing, ""},
      {"refused", refused, TreeAnswer::Refused, shown + "403"},
      {"another status", status(500), TreeAnswer::Refused, shown + "500"},
      {"no end", unended, TreeAnswer::Refused, shown + "the answer stops before the listing ends"},
      {"cut off", cut, TreeAnswer::Refused, shown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reply(c.answer);
    WebDavClient dav = client("Base");
    const Result<TreeAnswer> got = dav.list_tree("", [](ListedEntry&&) {});
    ASSERT_OK(got);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_TRUE(got->why.starts_with(c.why)) << got->why;
    if (c.kind == TreeAnswer::Refused) {
      EXPECT_GT(got->why.size(), shown.size());
    }
  }
  // No answer at all is the transport's failure, as for any request.
  WebDavClient nobody("http://127.0.0.1:" + std::to_string(test::free_port()), "e", "p", "");
  EXPECT_FALSE(nobody.list_tree("", [](ListedEntry&&) {}));
}

TEST_F(ScriptedWebDav, TheAnswerTimeRunsFromTheWholeRequestToTheAnswer) {
  // Each request is answered only once a second one has come, which the test sends a while
  // later: the time noted must cover that wait, whether the request has a body or not.
  constexpr auto WAIT = std::chrono::milliseconds(300);
  write_text(dir_ / "up.txt", "up");
  const std::vector<std::pair<std::string, std::function<void(WebDavClient&)>>> requests = {
      {"a listing", [](WebDavClient& dav) { static_cast<void>(dav.list_dir("")); }},
      {"a whole-tree listing",
       [](WebDavClient& dav) { static_cast<void>(dav.list_tree("", [](ListedEntry&&) {})); }},
      {"an upload",
       [this](WebDavClient& dav) { static_cast<void>(dav.upload("up.txt", dir_ / "up.txt", "")); }},
  };
  for (const auto& [name, send] : requests) {
    SCOPED_TRACE(name);
    ScriptedServer server;
    CannedResponse held = status(207);
    held.hold_until_requests = 2;
    server.set_fallback(held);
    const auto times = std::make_shared<RoundTrip>();
    WebDavClient dav(server.url(), std::string(EMAIL), std::string(PASSWORD), "");
    dav.share_round_trip(times);
    std::thread first([&, send = send] { send(dav); });
    std::this_thread::sleep_for(WAIT);
    WebDavClient other(server.url(), std::string(EMAIL), std::string(PASSWORD), "");
    static_cast<void>(other.list_dir(""));
    first.join();
    ASSERT_TRUE(times->shortest());
    // Only a lower bound, and a loose one: the first request leaves some time after the wait
    // starts, and a slow machine can only take longer. A time that left out the wait for the
    // answer would be a few milliseconds.
    EXPECT_GE(*times->shortest(), WAIT / 2);
  }
}

// --- Against Apache httpd with mod_dav -------------------------------------------------

class ApacheWebDav : public test::DavSuite {
 protected:
  TempDir dir_;
};

TEST_F(ApacheWebDav, ChecksCredentials) {
  WebDavClient good = server_->client();
  EXPECT_OK(good.check_auth());
  WebDavClient bad(server_->server_url(), server_->email(), "wrong", "");
  const Result<void> refused = bad.check_auth();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "authentication failed (bad email or password)");
  WebDavClient stranger(server_->server_url(), "nobody@example.com", server_->password(), "");
  EXPECT_FALSE(stranger.check_auth());
}

TEST_F(ApacheWebDav, FilesMakeTheRoundTripByteForByte) {
  WebDavClient dav = server_->client("Docs/Work");
  ASSERT_OK(dav.ensure_base());
  ASSERT_OK(dav.ensure_base());  // again: the folders exist (405)
  ASSERT_OK(dav.mkcol("sub"));
  ASSERT_OK(dav.mkcol("sub"));
  write_text(dir_ / "bytes", every_byte());
  write_text(dir_ / "empty", "");
  const Result<UploadReceipt> bytes = dav.upload("sub/all.bin", dir_ / "bytes", "");
  ASSERT_OK(bytes);
  const Result<UploadReceipt> empty = dav.upload("empty.txt", dir_ / "empty", "text/plain");
  ASSERT_OK(empty);
  EXPECT_EQ(read_text(server_->data_path("Docs/Work/sub/all.bin")), every_byte());
  EXPECT_EQ(read_text(server_->data_path("Docs/Work/empty.txt")), "");

  ASSERT_OK(dav.download("sub/all.bin", dir_ / "back"));
  EXPECT_EQ(read_text(dir_ / "back"), every_byte());
  const Result<DownloadReceipt> back_empty = dav.download("empty.txt", dir_ / "back-empty");
  ASSERT_OK(back_empty);
  EXPECT_EQ(read_text(dir_ / "back-empty"), "");

  // An older file gets a strong tag (a file changed within the last second gets a weak
  // one), so listing and download can be compared.
  std::error_code ec;
  std::filesystem::last_write_time(
      server_->data_path("Docs/Work/sub/all.bin"),
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400), ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto top = dav.list_dir("");
  ASSERT_OK(top);
  const auto inner = dav.list_dir("sub");
  ASSERT_OK(inner);
  ASSERT_EQ(inner->size(), 1u);
  const ListedEntry& file = inner->front();
  EXPECT_EQ(file.path, "sub/all.bin");
  EXPECT_EQ(file.size, 768);
  EXPECT_FALSE(file.is_dir);
  EXPECT_FALSE(file.etag.empty());
  EXPECT_EQ(file.etag.find('"'), std::string::npos);
  // What a download reports is what the listing shows.
  const Result<DownloadReceipt> again = dav.download("sub/all.bin", dir_ / "back2");
  ASSERT_OK(again);
  EXPECT_EQ(again->etag, file.etag);
  // Apache answers a PUT without a tag; the receipt says so with an empty one.
  EXPECT_EQ(bytes->etag, "");

  std::vector<std::string> names;
  for (const ListedEntry& e : *top) names.push_back(e.path + (e.is_dir ? "/" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty.txt", "sub/"}));
}

TEST_F(ApacheWebDav, NamesComeBackAsTheyWereSent) {
  WebDavClient dav = server_->client();
  write_text(dir_ / "src", "x");
  const std::vector<std::string> names = {
      "a b&c.txt", "caf\xC3\xA9 \xC3\xB1", "100% + #1?.txt", "it's \"quoted\"",
      " lead.txt", "trail.txt ",           "trail.txt",      "semi;colon=eq,comma",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_OK(dav.upload(name, dir_ / "src", ""));
    EXPECT_TRUE(std::filesystem::exists(server_->data_path(name)));
  }
  ASSERT_OK(dav.mkcol("d\xC3\xBC r"));
  ASSERT_OK(dav.upload("d\xC3\xBC r/in & out", dir_ / "src", ""));
  const auto top = dav.list_dir("");
  ASSERT_OK(top);
  std::vector<std::string> listed;
  for (const ListedEntry& e : *top) listed.push_back(e.path);
  std::vector<std::string> want = names;
  want.push_back("d\xC3\xBC r");
  std::sort(listed.begin(), listed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  const auto inner = dav.list_dir("d\xC3\xBC r");
  ASSERT_OK(inner);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ(inner->front().path, "d\xC3\xBC r/in & out");
}

TEST_F(ApacheWebDav, ListsAwkwardNamesAsTheyAreOnDiskOrTellsWhyItCannot) {
  struct Case {
    std::string name;      // on the server's disk
    std::string listed;    // the entry's path, or "" when it is left out
    std::string left_out;  // how the listing names it then
  };
  const Case cases[] = {
      {"back\\slash.txt", "back\\slash.txt", ""},
      {"\\", "\\", ""},
      {"  spaced  ", "  spaced  ", ""},
      {std::string(255, 'n'), std::string(255, 'n'), ""},
      {"Caf\xC3\xA9", "Caf\xC3\xA9", ""},
      {"Cafe\xCC\x81", "Cafe\xCC\x81", ""},
      {"%41#?&amp;", "%41#?&amp;", ""},
      {"ctl\x01", "", "ctl\x01"},
      {"tab\there", "", "tab\there"},
      {"caf\xE9", "", "caf%e9"},
      {"mark\xEF\xBF\xBD", "", "mark\xEF\xBF\xBD"},
  };
  WebDavClient dav = server_->client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear();
    server_->put_file(c.name, "x");
    server_->put_file(c.name.size() < 250 ? c.name + "-dir/inside" : "other/inside", "x");
    const Result<FolderListing> top = dav.list_folder("");
    ASSERT_OK(top);
    std::vector<std::string> listed;
    for (const ListedEntry& e : top->entries) listed.push_back(e.path);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> left_out = top->unsyncable;
    std::sort(left_out.begin(), left_out.end());
    if (c.listed.empty()) {
      EXPECT_EQ(listed, (std::vector<std::string>{}));
      EXPECT_EQ(left_out, (std::vector<std::string>{c.left_out, c.left_out + "-dir"}));
    } else {
      const std::string folder = c.name.size() < 250 ? c.listed + "-dir" : "other";
      EXPECT_EQ(listed, (std::vector<std::string>{c.listed, folder}));
      EXPECT_EQ(left_out, (std::vector<std::string>{}));
    }
  }
}

TEST_F(ApacheWebDav, DeletesFilesAndFoldersAndToleratesMissingOnes) {
  WebDavClient dav = server_->client();
  server_->put_file("keep.txt", "k");
  server_->put_file("gone.txt", "g");
  server_->put_file("dir/deep/f.txt", "f");
  ASSERT_OK(dav.remove("gone.txt"));
  ASSERT_OK(dav.remove("dir", true));
  ASSERT_OK(dav.remove("never-there.txt"));
  EXPECT_FALSE(std::filesystem::exists(server_->data_path("gone.txt")));
  EXPECT_FALSE(std::filesystem::exists(server_->data_path("dir")));
  const auto top = dav.list_dir("");
  ASSERT_OK(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(top->front().path, "keep.txt");
  // A folder that is not there lists as empty.
  const auto missing = dav.list_dir("nope");
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(ApacheWebDav, MovesKeepTheDataAndNeverOverwriteOrMakeFolders) {
  WebDavClient dav = server_->client();
  server_->put_file("a.txt", "a");
  server_->put_file("taken.txt", "t");
  server_->put_file("dir/deep/f.txt", "f");
  const auto before = dav.list_dir("");
  ASSERT_OK(before);
  const auto tag_of = [](const std::vector<ListedEntry>& listed, const std::string& path) {
    for (const ListedEntry& e : listed) {
      if (e.path == path) return e.etag;
    }
    return std::string("(not listed)");
  };
  const std::uint64_t inode = test::inode_of(server_->data_path("a.txt"));
  ASSERT_OK(dav.move("a.txt", "b.txt"));
  EXPECT_EQ(test::inode_of(server_->data_path("b.txt")), inode);
  EXPECT_FALSE(std::filesystem::exists(server_->data_path("a.txt")));
  const auto after = dav.list_dir("");
  ASSERT_OK(after);
  // The tag comes from the time and size, which the move keeps.
  EXPECT_EQ(tag_of(*after, "b.txt"), tag_of(*before, "a.txt"));

  ASSERT_OK(dav.move("dir", "renamed", true));
  EXPECT_EQ(read_text(server_->data_path("renamed/deep/f.txt")), "f");

  const Result<void> taken = dav.move("b.txt", "taken.txt");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, R"(MOVE "b.txt": 412)");
  // A source that is no longer the version the condition names stays where it is.
  const Result<void> changed = dav.move("b.txt", "c.txt", false, Condition::matches("1-other"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, R"(MOVE "b.txt": 412)");
  EXPECT_FALSE(std::filesystem::exists(server_->data_path("c.txt")));
  // Refused too, though this server answers 500 where a 409 was asked for.
  const Result<void> no_folder = dav.move("b.txt", "missing/b.txt");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().message.starts_with(R"(MOVE "b.txt": )"))
      << no_folder.error().message;
  EXPECT_FALSE(std::filesystem::exists(server_->data_path("missing")));
  EXPECT_EQ(read_text(server_->data_path("b.txt")), "a");
  EXPECT_EQ(read_text(server_->data_path("taken.txt")), "t");
}

TEST_F(ApacheWebDav, AChangeOnTheServerChangesTheTag) {
  WebDavClient dav = server_->client("Base");
  server_->put_file("Base/f.txt", "one");
  const auto before = dav.list_dir("");
  ASSERT_OK(before);
  ASSERT_EQ(before->size(), 1u);
  server_->put_file("Base/f.txt", "three");
  const auto after = dav.list_dir("");
  ASSERT_OK(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().size, 5);
  EXPECT_NE(after->front().etag, before->front().etag);
}

TEST_F(ApacheWebDav, ASecondAccountSeesOnlyItsOwnFolder) {
  server_->set_account("other@example.com", "pw2");
  server_->put_file("mine.txt", "m");
  WebDavClient other(server_->server_url(), "other@example.com", "pw2", "");
  ASSERT_OK(other.check_auth());
  const auto listed = other.list_dir("");
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace velto
