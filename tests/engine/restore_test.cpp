/*
 * Drives restore_from_trash through a local folder whose trash is filled either by a real sync
 * pass or directly by the fixture's helper. The tests compare the returned path, stamp and beside
 * flag with what is then on disk and still in the trash. A restore puts a version back under its
 * own name when that name is free and under a dated name when it is taken, and the version leaves
 * the trash. Requests that cannot be met must fail with a message the user can act on, including
 * while another holder has the state folder open.
 */
#include "sync/engine/restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sync/local/trash.h"
#include "sync/state/state_folder.h"
#include "tests/support/check.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// Counted in milliseconds, so taking off 24 * 3600 * 1000 gives noon of the day before,
// 2024-04-30.
constexpr std::int64_t NOON = 1714564800000;  // 2024-05-01T12:00:00Z

class RestoreTest : public EngineSuite {
 protected:
  // Puts `content` in the trash as the version of `rel` removed at `when`.
  void trashed(std::string_view rel, std::string_view content, std::int64_t when) {
    // Calls share this one path: each writes its own content there before to_trash takes it up
    // under the name `rel`.
    const fs::path scratch = local_dir() / ".velto-sync" / "scratch";
    write_text(scratch, content);
    ASSERT_OK(to_trash(Trash{local_dir(), when, true}, scratch, rel));
  }
};

TEST_F(RestoreTest, AFileDeletedOnTheServerComesBackFromTheTrashAndGoesUpAgain) {
  write_text(local("docs/report.odt"), "my only copy");
  // This pass makes both sides agree on the file. Without it the server would have nothing to
  // remove, and the next pass would see a new local file instead of a deletion.
  pass();
  server_->remove_path("docs/report.odt");
  Recorder recorder;
  pass(recorder);
  EXPECT_EQ(recorder.ops, (std::vector<std::string>{"deleteLocal docs/report.odt"}));
  EXPECT_FALSE(present(local("docs/report.odt")));
  const std::vector<TrashedVersion> kept = list_trash(local_dir());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].path, "docs/report.odt");

  const Result<Restored> restored = restore_from_trash(config(), "docs/report.odt", std::nullopt);
  ASSERT_OK(restored);
  EXPECT_EQ(restored->path, "docs/report.odt");
  // The pass chose the removal time itself, so the stamp is compared with the listing taken
  // earlier, not with a fixed text.
  EXPECT_EQ(restored->stamp, kept[0].stamp);
  EXPECT_FALSE(restored->beside);
  EXPECT_EQ(read_text(local("docs/report.odt")), "my only copy");
  EXPECT_TRUE(list_trash(local_dir()).empty());
  // Nothing of the time's folder is left behind once it is empty.
  EXPECT_TRUE(fs::is_empty(local_dir() / ".velto-sync" / "trash"));

  // The restored file must count as a new local one. If the pass still went by the old agreement,
  // it would delete the file again instead of uploading it.
  Recorder again;
  pass(again);
  EXPECT_EQ(again.ops, (std::vector<std::string>{"upload docs/report.odt"}));
  EXPECT_EQ(on_server("docs/report.odt"), "my only copy");
  expect_up_to_date();
}

TEST_F(RestoreTest, AVersionIsChosenByItsTimeAndNeverReplacesWhatIsThere) {
  fs::create_directories(local_dir());
  trashed("notes.txt", "monday", NOON - 24 * 3600 * 1000);
  trashed("notes.txt", "tuesday", NOON);
  write_text(local("notes.txt"), "what I have now");
  struct Case {
    std::optional<std::string_view> at;
    std::string want_path, want_content;
  };
  // The cases build on each other. A date alone picks monday's version although a newer one
  // exists; once that is gone, the case without a time finds tuesday's.
  const Case cases[] = {
      {"2024-04-30", "notes (restored 2024-04-30T12-00-00.000Z).txt", "monday"},
      {std::nullopt, "notes (restored 2024-05-01T12-00-00.000Z).txt", "tuesday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_path);
    const Result<Restored> restored = restore_from_trash(config(), "notes.txt", c.at);
    ASSERT_OK(restored);
    EXPECT_EQ(restored->path, c.want_path);
    EXPECT_TRUE(restored->beside);
    EXPECT_EQ(read_text(local(c.want_path)), c.want_content);
    EXPECT_EQ(read_text(local("notes.txt")), "what I have now");
  }
  // Both have left the trash: nothing more to restore.
  const Result<Restored> none = restore_from_trash(config(), "notes.txt", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "no version of \"notes.txt\" in the trash (see: velto-drive trash)");
  // The same name beside it again takes a counter.
  trashed("notes.txt", "tuesday again", NOON);
  ASSERT_OK(restore_from_trash(config(), "notes.txt", std::nullopt));
  // The stamp is NOON again and the second case's file still holds the plain dated name, so the 2
  // goes inside the parentheses, ahead of the extension.
  EXPECT_EQ(read_text(local("notes (restored 2024-05-01T12-00-00.000Z 2).txt")), "tuesday again");
}

TEST_F(RestoreTest, AFolderComesBackWithWhatWentWithItAndOnlyInsideTheLocalFolder) {
  fs::create_directories(local_dir());
  trashed("proj (conflict 2024-05-01T09-00-00Z)/a.txt", "a", NOON);
  trashed("proj (conflict 2024-05-01T09-00-00Z)/sub/b.txt", "b", NOON);
  // Only the two files were put in the trash, so the folder is found as the common start of their
  // paths.
  ASSERT_OK(restore_from_trash(config(), "proj (conflict 2024-05-01T09-00-00Z)", std::nullopt));
  EXPECT_EQ(read_text(local("proj (conflict 2024-05-01T09-00-00Z)/sub/b.txt")), "b");
  struct Case {
    std::string_view rel;
    std::optional<std::string_view> at;
    std::string error;
  };
  // The first path is refused for its form, before any talk of versions. The other two are well
  // formed but match nothing, and the message repeats the time if one was given.
  const Case cases[] = {
      {"../outside", std::nullopt,
       "local path \"../outside\": the segment \"..\" would leave the local folder"},
      {"", std::nullopt, "no version of \"\" in the trash (see: velto-drive trash)"},
      {"a.txt", "2023",
       "no version of \"a.txt\" in the trash from \"2023\" (see: velto-drive trash)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const Result<Restored> r = restore_from_trash(config(), c.rel, c.at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(RestoreTest, RefusesToRunWhileAPassHoldsTheFolder) {
  fs::create_directories(local_dir());
  trashed("a.txt", "a", NOON);
  // The open state folder plays the part of a running pass. It has to stay in scope until the
  // restore has been tried.
  Result<StateFolder> pass_running = StateFolder::open(local_dir(), std::nullopt);
  ASSERT_TRUE(pass_running) << pass_running.error().message;
  const Result<Restored> r = restore_from_trash(config(), "a.txt", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("another velto-drive process"), std::string::npos)
      << r.error().message;
  EXPECT_FALSE(present(local("a.txt")));
}

}  // namespace
}  // namespace velto::test
