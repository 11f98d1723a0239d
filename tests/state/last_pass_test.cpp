/*
 * Checks the stored record of one pass from both sides: the exact JSON text that saving produces,
 * and what loading makes of text written by hand. Both work on the file that last_pass_path names
 * for a folder, and loading answers with a state, Held, Damaged or Missing, beside the value. A
 * temporary folder per case keeps one record from being read as another's.
 */
#include "sync/state/last_pass.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

TEST(LastPass, IsWrittenInFieldOrderWithStoppedOnlyWhenItStopped) {
  TempDir tmp;
  const LastPass plain{1714555800250, 40, 12, 0, ""};
  ASSERT_OK(save_last_pass(tmp.path(), plain));
  EXPECT_EQ(read_text(last_pass_path(tmp.path())),
            "{\n"
            "  \"tsMs\": 1714555800250,\n"
            "  \"durationMs\": 40,\n"
            "  \"operations\": 12,\n"
            "  \"errors\": 0\n"
            "}");
  EXPECT_EQ(load_last_pass(tmp.path()).state, Stored::Held);
  EXPECT_EQ(load_last_pass(tmp.path()).value, plain);

  // The quotes in the message must be escaped on disk and come back plain, and the comma after
  // errors is there only because stopped follows it.
  const LastPass stopped{5, 1, 0, 5, "the pass stopped \"early\""};
  ASSERT_OK(save_last_pass(tmp.path(), stopped));
  EXPECT_TRUE(
      read_text(last_pass_path(tmp.path()))
          .ends_with("  \"errors\": 5,\n  \"stopped\": \"the pass stopped \\\"early\\\"\"\n}"));
  EXPECT_EQ(load_last_pass(tmp.path()).value, stopped);
}

TEST(LastPass, ReadsWhatAnotherBuildWroteAndRefusesWhatIsNoRecord) {
  struct Case {
    std::string_view text;
    Stored state;
    LastPass value;
  };
  const Case cases[] = {
      // Fewer keys, or keys this build does not know: still a record.
      {R"({"tsMs": 7})", Stored::Held, {7, 0, 0, 0, ""}},
      {R"({"tsMs": 7, "errors": 2, "bytesMoved": 100, "kinds": {"upload": 1}})",
       Stored::Held,
       {7, 0, 0, 2, ""}},
      {R"({"errors": 2})", Stored::Damaged, {}},
      {R"({"tsMs": "7"})", Stored::Damaged, {}},
      {R"({"tsMs": 7, "tsMs": 8})", Stored::Damaged, {}},
      {R"({"tsMs": 7.5})", Stored::Damaged, {}},
      {R"([{"tsMs": 7}])", Stored::Damaged, {}},
      {"{\"tsMs\": 7", Stored::Damaged, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir tmp;
    write_text(last_pass_path(tmp.path()), c.text);
    const Loaded<LastPass> loaded = load_last_pass(tmp.path());
    EXPECT_EQ(loaded.state, c.state);
    // Refused text must leave no trace in the value: {"errors": 2} loads as a default LastPass,
    // not as one that already took the 2.
    EXPECT_EQ(loaded.value, c.value);
  }
  // A folder without a record is Missing, kept apart from Damaged.
  TempDir none;
  EXPECT_EQ(load_last_pass(none.path()).state, Stored::Missing);
}

}  // namespace
}  // namespace velto
