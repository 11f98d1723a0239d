#include "sync/state/partials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sync/core/files.h"
#include "tests/support/check.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

const std::string HALF(RESUME_MIN + 10, 'h');

class PartialsTest : public ::testing::Test {
 protected:
  std::set<std::string> names_in_folder() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(partials_dir(dir_.path()), ec)) {
      out.insert(entry.path().filename().string());
    }
    return out;
  }
  // A partial as an attempt cut off leaves it: `held` bytes of `rel` fetched under `etag`.
  void leave(std::string_view rel, std::string_view etag, const std::string& held) {
    Partials partials(dir_.path());
    Result<std::optional<HeldPartial>> opened = partials.open(rel, etag, held.size() + 100);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(*opened);
    write_text((*opened)->file.path(), held);
    ASSERT_OK(partials.note(rel, etag));
    partials.after_failure(rel);
  }

  TempDir dir_;
};

TEST_F(PartialsTest, APartialIsNamedByAHashOfItsPathAndStaysInItsFolderWhateverThePath) {
  const std::string hostile[] = {"a.bin",          "../../etc/passwd", "..",
                                 "docs/ä ü/x.bin", "a/b/../../c",      std::string(4000, 'n'),
                                 "back\\slash"};
  std::set<fs::path> bodies;
  for (const std::string& rel : hostile) {
    SCOPED_TRACE(rel.substr(0, 40));
    const PartialPlace place = partial_place(dir_.path(), rel);
    EXPECT_EQ(place.body.parent_path(), partials_dir(dir_.path()));
    EXPECT_EQ(place.record.parent_path(), partials_dir(dir_.path()));
    EXPECT_TRUE(std::regex_match(place.body.filename().string(), std::regex("[0-9a-f]{16}\\.part")))
        << place.body;
    EXPECT_EQ(place.record.stem(), place.body.stem());
    EXPECT_EQ(place.record.extension(), ".json");
    EXPECT_EQ(partial_place(dir_.path(), rel).body, place.body);  // the same in every run
    bodies.insert(place.body);
  }
  EXPECT_EQ(bodies.size(), std::size(hostile));
  EXPECT_EQ(partials_dir("/home/u/Drive"), fs::path("/home/u/Drive/.velto-sync/partial"));
}

TEST_F(PartialsTest, OnlyTheBytesOfTheListedVersionOfThatPathAreGoneOnWith) {
  struct Case {
    const char* name;
    std::string kept_for;  // the path the partial was written for
    std::string kept_tag;
    std::string held;
    std::uint64_t size;  // as listed now
    std::uint64_t expect_held;
  };
  const Case cases[] = {
      {"the same version", "a.bin", "v1", HALF, 3 * RESUME_MIN, HALF.size()},
      {"another version", "a.bin", "v0", HALF, 3 * RESUME_MIN, 0},
      {"too little to be worth it", "a.bin", "v1", std::string(RESUME_MIN - 1, 'h'), 3 * RESUME_MIN,
       0},
      {"as long as the whole file", "a.bin", "v1", HALF, HALF.size(), 0},
      {"longer than the whole file", "a.bin", "v1", HALF, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(partials_dir(dir_.path()));
    leave(c.kept_for, c.kept_tag, c.held);
    Partials partials(dir_.path());
    Result<std::optional<HeldPartial>> opened = partials.open("a.bin", "v1", c.size);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(*opened);
    EXPECT_EQ((*opened)->held, c.expect_held);
    EXPECT_EQ(fs::file_size((*opened)->file.path()), c.expect_held);
    // Bytes that are not gone on with lose their record at once.
    EXPECT_EQ(present(partial_place(dir_.path(), "a.bin").record), c.expect_held > 0);
    partials.release("a.bin");
    EXPECT_EQ(names_in_folder(), std::set<std::string>{});
  }
}

TEST_F(PartialsTest, ARecordOfAnotherPathUnderTheSameNameIsNeverTaken) {
  // Two paths that hash alike are told apart by the record: written here by hand, as the
  // hash makes such pairs too rarely to find.
  leave("a.bin", "v1", HALF);
  const PartialPlace place = partial_place(dir_.path(), "a.bin");
  write_text(place.record, R"({"path": "other.bin", "etag": "v1"})");
  Partials partials(dir_.path());
  Result<std::optional<HeldPartial>> opened = partials.open("a.bin", "v1", 3 * RESUME_MIN);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(*opened);
  EXPECT_EQ((*opened)->held, 0u);
  // While one download holds the place, another gets none and uses a temporary file.
  Result<std::optional<HeldPartial>> second = partials.open("a.bin", "v1", 3 * RESUME_MIN);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(*second);
  partials.release("a.bin");
  Result<std::optional<HeldPartial>> again = partials.open("a.bin", "v1", 3 * RESUME_MIN);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(*again);
}

TEST_F(PartialsTest, AFailedAttemptKeepsOnlyEnoughBytesFetchedUnderANotedTag) {
  struct Case {
    const char* name;
    std::string etag;  // noted as the answer began; "" when it named none that can be sent
    std::size_t bytes;
    bool kept;
  };
  const Case cases[] = {
      {"a strong tag and enough bytes", "v1", RESUME_MIN, true},
      {"no tag to ask for the rest with", "", 2 * RESUME_MIN, false},
      {"too few bytes", "v1", RESUME_MIN - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Partials partials(dir_.path());
    Result<std::optional<HeldPartial>> opened = partials.open("a.bin", "v1", 3 * RESUME_MIN);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(*opened);
    ASSERT_OK(partials.note("a.bin", c.etag));
    write_text((*opened)->file.path(), std::string(c.bytes, 'x'));
    partials.after_failure("a.bin");
    opened->reset();  // the descriptor goes; the file stays or went with the failure
    const std::set<std::string> expected =
        c.kept ? std::set<std::string>{partial_place(dir_.path(), "a.bin").body.filename(),
                                       partial_place(dir_.path(), "a.bin").record.filename()}
               : std::set<std::string>{};
    EXPECT_EQ(names_in_folder(), expected);
    fs::remove_all(partials_dir(dir_.path()));
  }
  // The folder is its owner's alone, as it holds the beginnings of the user's files.
  Partials partials(dir_.path());
  ASSERT_OK(partials.open("b.bin", "v1", 3 * RESUME_MIN));
  struct stat st {};
  ASSERT_EQ(::stat(partials_dir(dir_.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PartialsTest, OnlyThePartialsOfPlannedDownloadsOfTheSameVersionStay) {
  leave("kept.bin", "v1", HALF);
  leave("changed.bin", "v1", HALF);
  leave("not planned.bin", "v1", HALF);
  leave("dir/deep.bin", "v7", HALF);
  // Halves and strays: a body without its record, a record without its body, a record
  // under a name that is not its path's, and a file the store never makes.
  write_text(partial_place(dir_.path(), "lost record.bin").body, HALF);
  write_text(partial_place(dir_.path(), "lost body.bin").record,
             R"({"path": "lost body.bin", "etag": "v1"})");
  write_text(partials_dir(dir_.path()) / "0000000000000000.json",
             R"({"path": "misnamed.bin", "etag": "v1"})");
  write_text(partials_dir(dir_.path()) / "stray.txt", "?");
  write_text(partials_dir(dir_.path()) / "0123456789abcdef.json.tmp-AbCdEf", "{");

  keep_only_partials(dir_.path(), {{"kept.bin", "v1"},
                                   {"changed.bin", "v2"},
                                   {"dir/deep.bin", "v7"},
                                   {"lost record.bin", "v1"},
                                   {"lost body.bin", "v1"},
                                   {"misnamed.bin", "v1"}});
  std::set<std::string> expected;
  for (const char* rel : {"kept.bin", "dir/deep.bin"}) {
    expected.insert(partial_place(dir_.path(), rel).body.filename());
    expected.insert(partial_place(dir_.path(), rel).record.filename());
  }
  EXPECT_EQ(names_in_folder(), expected);
  EXPECT_EQ(read_text(partial_place(dir_.path(), "kept.bin").body), HALF);

  keep_only_partials(dir_.path(), {});
  EXPECT_EQ(names_in_folder(), std::set<std::string>{});
  EXPECT_TRUE(fs::is_directory(partials_dir(dir_.path())));
  // Without a folder there is nothing to do, and nothing is made.
  fs::remove_all(partials_dir(dir_.path()));
  keep_only_partials(dir_.path(), {{"kept.bin", "v1"}});
  EXPECT_FALSE(present(partials_dir(dir_.path())));
}

}  // namespace
}  // namespace velto::test
