// The progress line as a user meets it: on a terminal while a long transfer runs, never in a
// pipe or a log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "drive/progress_line.h"
#include "sync/state/partials.h"
#include "tests/support/binary_fixture.h"
#include "tests/support/check.h"
#include "tests/support/trees.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

TEST(ProgressText, SaysWhatIsDoneTheRateAndTheTimeLeft) {
  struct Case {
    std::uint64_t files_done, files_total, bytes_done, bytes_total;
    double rate;
    const char* want;
  };
  const Case cases[] = {
      {0, 3, 0, 1536, 0, "0/3 files · 0 B of 1.5 KiB · 0 B/s · … left"},
      {1, 10, 5u << 20, 20u << 20, 1u << 20,
       "1/10 files · 5.0 MiB of 20.0 MiB · 1.0 MiB/s · 15 s left"},
      {7, 9, 1ull << 30, 3ull << 30, 10u << 20,
       "7/9 files · 1.0 GiB of 3.0 GiB · 10.0 MiB/s · 3 min 25 s left"},
      {0, 1, 0, 40ull << 30, 4096, "0/1 files · 0 B of 40.0 GiB · 4.0 KiB/s · 2912 h 42 min left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(progress_text(c.files_done, c.files_total, c.bytes_done, c.bytes_total, c.rate),
              c.want);
  }
}

using ProgressE2eTest = BinarySuite;

TEST_F(ProgressE2eTest, ALongTransferShowsALineOnATerminalAndNothingInAPipe) {
  const std::string big(1536 * 1024, 'b');
  const std::string lines =
      "• Scanning…\n"
      "• Applying 1 change(s)…\n"
      "  download     big.bin\n"
      "• Idle\n"
      "✓ Done — ↑0 ↓1 +dir(0/0) −local 0 −remote 0 conflicts 0\n";
  server_->put_file("big.bin", big);

  // 512 KiB/s: three seconds, long enough for the line to show.
  RunOptions terminal = options();
  terminal.stderr_is_terminal = true;
  const RunResult shown = run_binary({"run", "--down-limit", "512"}, terminal);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, lines);
  EXPECT_NE(shown.err.find("\r0/1 files · "), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find(" of 1.5 MiB · "), std::string::npos) << shown.err;
  // Drawn in place and cleared at the end: the terminal is left as it was.
  EXPECT_TRUE(shown.err.ends_with("\r\033[K")) << shown.err;
  EXPECT_EQ(shown.err.find('\n'), std::string::npos) << shown.err;
  EXPECT_EQ(read_text(local("big.bin")), big);

  fs::remove(local("big.bin"));
  server_->put_file("big.bin", big + "again");
  const RunResult piped = run({"run", "--down-limit", "512"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
}

TEST_F(ProgressE2eTest, ADownloadThatGoesOnFromWhereItWasCutOffSaysSoOnATerminalOnly) {
  route_through_proxy();
  std::string big;
  for (int i = 0; big.size() < 3 * RESUME_MIN; ++i) big += std::to_string(i) + ",";
  // A new file `name` on the server whose download a pass cuts off after 1.5 MiB (and finds
  // no connection when it asks again); the bytes kept for the next pass to go on from.
  const auto cut_once = [&](const std::string& name) {
    server_->put_settled_file(name, big);
    proxy_->set_rule([cut = false](const ProxiedRequest& r) mutable {
      if (r.method != "GET") return Fault{};
      if (cut) return Fault{Fault::CloseAtOnce};
      cut = true;
      return Fault{Fault::CutResponse, 3 * RESUME_MIN / 2};
    });
    const RunResult first = run();
    proxy_->set_rule(nullptr);
    EXPECT_EQ(first.status, 1) << first.out;
    EXPECT_FALSE(fs::exists(local(name)));
    return kept_partial_bytes(local_dir(), name);
  };

  ASSERT_GE(cut_once("one.bin"), RESUME_MIN);
  RunOptions terminal = options();
  terminal.stdout_is_terminal = true;
  const RunResult shown = run_binary({"run"}, terminal);
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("\r\n  download     one.bin (resumed at 1 MiB)\r\n"), std::string::npos)
      << shown.out;
  EXPECT_EQ(read_text(local("one.bin")), big);

  // Scripts get the bytes it went on from; a pipe keeps the line as it was.
  const std::uint64_t held = cut_once("two.bin");
  ASSERT_GE(held, RESUME_MIN);
  const RunResult json = run({"run", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"kind\":\"download\",\"path\":\"two.bin\",\"resumedAt\":" +
                          std::to_string(held) + "}\n"),
            std::string::npos)
      << json.out;
  ASSERT_GE(cut_once("three.bin"), RESUME_MIN);
  const RunResult piped = run();
  EXPECT_EQ(piped.status, 0);
  EXPECT_NE(piped.out.find("\n  download     three.bin\n"), std::string::npos) << piped.out;
  EXPECT_EQ(read_text(local("three.bin")), big);
}

}  // namespace
}  // namespace velto::test
