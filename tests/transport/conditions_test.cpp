// What the WebDAV servers people run make of the conditions a write carries: whether their
// listings give tags strong enough to be conditions, and whether they refuse a PUT or a DELETE
// whose condition does not hold (412) or carry it out all the same. The README's table of
// servers says what this finds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "sync/transport/webdav.h"
#include "tests/support/check.h"
#include "tests/support/dav_server.h"
#include "tests/support/other_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// What one server does, as found.
struct Answers {
  bool strong_tags;                // its listings give tags that can be conditions
  bool refuses_put_over_existing;  // PUT with "If-None-Match: *" over a file
  bool refuses_put_other_tag;      // PUT with "If-Match" naming another version
  bool refuses_delete_other_tag;   // DELETE with "If-Match" naming another version
};

template <typename Server>
constexpr Answers ANSWERS = {true, true, true, true};  // Apache httpd with mod_dav
template <>
constexpr Answers ANSWERS<test::LighttpdDav> = {true, true, true, true};
// No tag in its listings, and every condition ignored.
template <>
constexpr Answers ANSWERS<test::NginxDav> = {false, false, false, false};
// Strong tags in its listings, and every condition ignored.
template <>
constexpr Answers ANSWERS<test::RcloneDav> = {true, false, false, false};

template <typename Server>
class ConditionsTest : public test::EachServerSuite<Server> {
 protected:
  using test::EachServerSuite<Server>::server_;

  // A file as another client left it long ago: servers that mark the tag of a file changed
  // within the current second weak give it their usual tag.
  void put_old(std::string_view rel, std::string_view content) const {
    server_->put_file(rel, content);
    const timespec long_ago[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, server_->data_path(rel).c_str(), long_ago, 0), 0);
  }
  // The tag the listing gives the file `rel` of the top folder.
  std::string listed_tag(std::string_view rel) const {
    WebDavClient client = server_->client();
    Result<std::vector<ListedEntry>> listed = client.list_dir("");
    EXPECT_TRUE(listed) << listed.error().message;
    if (!listed) return "";
    for (const ListedEntry& entry : *listed) {
      if (entry.path == rel) return entry.etag;
    }
    ADD_FAILURE() << rel << " is not listed";
    return "";
  }
  // What the server holds at `rel` now, or nothing.
  std::optional<std::string> held(std::string_view rel) const {
    const fs::path path = server_->data_path(rel);
    if (!test::present(path)) return std::nullopt;
    return read_text(path);
  }

  TempDir scratch_;
};

TYPED_TEST_SUITE(ConditionsTest, test::AllServers, test::ServerNames);

TYPED_TEST(ConditionsTest, AnswerConditionsOnPutAndDeleteAsTheReadmeSays) {
  const Answers want = ANSWERS<TypeParam>;
  const fs::path source = this->scratch_ / "new";
  write_text(source, "the new version");

  this->put_old("a.txt", "the old version");
  const std::string tag = this->listed_tag("a.txt");
  EXPECT_EQ(is_strong_tag(tag), want.strong_tags) << tag;

  // The tag a condition names: another one, or the one listed just before the write.
  enum class Names { Nothing, Absence, OtherTag, ListedTag };
  struct Case {
    const char* what;
    bool put;  // else DELETE
    Names names;
    bool refused;
  };
  const Case cases[] = {
      {"PUT over a file, If-None-Match: *", true, Names::Absence, want.refuses_put_over_existing},
      {"PUT, If-Match another tag", true, Names::OtherTag, want.refuses_put_other_tag},
      {"DELETE, If-Match another tag", false, Names::OtherTag, want.refuses_delete_other_tag},
      // Conditions that hold never stop a write, where the listing gives a tag to name.
      {"PUT, If-Match the listed tag", true, Names::ListedTag, false},
      {"DELETE, If-Match the listed tag", false, Names::ListedTag, false},
      {"PUT without a condition", true, Names::Nothing, false},
  };
  WebDavClient client = this->server_->client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.names == Names::ListedTag && !want.strong_tags) continue;
    this->put_old("a.txt", "the old version");
    Condition condition;
    if (c.names == Names::Absence) condition = Condition::absent();
    if (c.names == Names::OtherTag) condition = Condition::matches("0-no-such-version");
    if (c.names == Names::ListedTag) condition = Condition::matches(this->listed_tag("a.txt"));
    bool written = false;
    if (c.put) {
      Result<std::optional<UploadReceipt>> sent =
          client.upload_if("a.txt", source, "text/plain", condition);
      ASSERT_TRUE(sent) << sent.error().message;
      written = sent->has_value();
      EXPECT_EQ(this->held("a.txt"), written ? "the new version" : "the old version");
    } else {
      Result<bool> removed = client.remove_if("a.txt", condition);
      ASSERT_TRUE(removed) << removed.error().message;
      written = *removed;
      EXPECT_EQ(this->held("a.txt").has_value(), !written);
    }
    EXPECT_EQ(written, !c.refused);
  }
  // A file where none was listed is made with "If-None-Match: *" everywhere.
  Result<std::optional<UploadReceipt>> made =
      client.upload_if("b.txt", source, "text/plain", Condition::absent());
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->has_value());
  EXPECT_EQ(this->held("b.txt"), "the new version");
}

}  // namespace
}  // namespace velto
