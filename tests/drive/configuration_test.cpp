/*
 * Checks how the settings of one run come out of command-line flags and a JSON configuration file:
 * which source wins, what a bad value does, and how a refusal is worded. The tests go through the
 * local resolve_config, which chains read_options, read_config_file and velto::resolve_config and
 * stops at the first error. The fixture moves the process into a temp folder so that relative
 * paths resolve there, and write_config keeps the file's text so that expect_file_untouched can
 * show that resolving wrote nothing back. The current folder belongs to the whole process, so
 * these tests cannot run beside others in threads of one process.
 */
#include "drive/configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "drive/options.h"
#include "sync/state/config.h"
#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

// The flags as `run` reads them, the file they name, and the configuration they resolve to,
// with the file's path.
Result<std::pair<SyncConfig, fs::path>> resolve_config(const FlagMap& flags,
                                                       bool password_required) {
  // The lines in read->ignored are dropped here, so a flag that did not parse shows only through
  // the value that stays in force.
  Result<ReadOptions> read = read_options(Command::Run, flags);
  if (!read) return std::unexpected(read.error());
  Result<ConfigFile> file = read_config_file(read->options);
  if (!file) return std::unexpected(file.error());
  // The qualifier picks the function under test, which takes options and a file, over this helper
  // of the same name.
  Result<SyncConfig> config = velto::resolve_config(read->options, *file, password_required);
  if (!config) return std::unexpected(config.error());
  return std::make_pair(std::move(*config), file->path);
}

// Runs resolve_config from inside a temp folder with a configuration file there.
class ResolveConfigTest : public ::testing::Test {
 protected:
  // old_cwd_ is read before the move and cwd_ after it. The system may name the folder differently
  // from dir_.path(), for instance when that runs through a symlink, so the paths expected for
  // relative names are built from cwd_.
  void SetUp() override {
    std::error_code ec;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    cwd_ = fs::current_path();
  }
  // Goes back before the fixture's members, dir_ among them, are destroyed, so the temp folder
  // does not stay the current folder for the next test.
  void TearDown() override { fs::current_path(old_cwd_); }

  // The text is read back from disk, so later comparisons are with what save_config really wrote.
  // A second call replaces both the file and the text to compare with.
  void write_config(const SyncConfig& config) {
    ASSERT_OK(save_config(dir_ / "config.json", config));
    saved_ = read_text(dir_ / "config.json");
  }
  // Works on a copy, so a case's flags stay as written and its trace shows them without the path.
  // The file need not exist yet: the first test calls this before it writes one.
  FlagMap with_config(FlagMap flags) {
    flags["config"] = (dir_ / "config.json").string();
    return flags;
  }
  // Checks nothing until write_config has stored some text, as an empty saved_ stands for no file.
  void expect_file_untouched() {
    if (!saved_.empty()) {
      EXPECT_EQ(read_text(dir_ / "config.json"), saved_);
    }
  }

  TempDir dir_;
  fs::path old_cwd_, cwd_;
  std::string saved_;
};

// The account is checked before the password: with nothing given, the message speaks only of
// server and email, though the password is missing too. The words about the missing file go with
// either message while there is none, and fall away once write_config has run.
TEST_F(ResolveConfigTest, ReportsWhatIsMissingInOrder) {
  auto none = resolve_config(with_config({}), true);
  ASSERT_FALSE(none);
  // Without its file, the file looked for is named.
  EXPECT_EQ(none.error().message,
            "missing --server / --email (or run `velto-drive login` first); there is no "
            "configuration file " +
                (dir_ / "config.json").string());
  auto password = resolve_config(with_config({{"server", "s"}, {"email", "e"}}), true);
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().message,
            "no password — pass --password or run `velto-drive login`; there is no "
            "configuration file " +
                (dir_ / "config.json").string());

  SyncConfig config;
  config.serverUrl = "https://dav.example.org";
  config.email = "ann@example.org";
  write_config(config);
  // The same file passes here and fails below with true, so a missing password is an error only
  // for a caller that requires one.
  EXPECT_TRUE(resolve_config(with_config({}), false));
  auto no_password = resolve_config(with_config({}), true);
  ASSERT_FALSE(no_password);
  EXPECT_EQ(no_password.error().message,
            "no password — pass --password or run `velto-drive login`");
  EXPECT_TRUE(resolve_config(with_config({{"password", "pw"}}), true));

  // An empty flag still counts as given. It replaces the server from the file, and the result is
  // refused as missing instead of falling back on the stored value.
  auto cleared = resolve_config(with_config({{"server", ""}}), false);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message,
            "missing --server / --email (or run `velto-drive login` first)");
  expect_file_untouched();
}

TEST_F(ResolveConfigTest, FlagsOverrideTheFileForThisRunOnly) {
  SyncConfig config;
  config.serverUrl = "https://a.example.org";
  config.email = "ann@example.org";
  // Stored because the cases below resolve with password_required set and give no password flag.
  config.password = "pw";
  config.intervalMs = 1500;
  config.excludes = {"old"};
  config.uploadLimitBps = 4096;
  write_config(config);

  struct Case {
    FlagMap flags;
    std::uint64_t interval;
    std::vector<std::string> excludes;
    // The flags count in units of 1024 bytes: 512 gives 524288. The largest number that fits is
    // 2^54 - 1 = 18014398509481983, which gives 2^64 - 1024. One more would be 2^64, so the result
    // stops at 2^64 - 1 instead of wrapping to 0, which would mean no limit.
    std::uint64_t up, down;
  };
  // Text that is not a whole number leaves the file's value, so "1.5" keeps 1500, while 0 does
  // parse and gives 30000, the interval used when nothing sets one. An exclude flag replaces the
  // stored list and does not add to it: an empty one drops "old" and leaves no patterns.
  const Case cases[] = {
      {{}, 1500, {"old"}, 4096, 0},
      {{{"interval", "0"}}, 30000, {"old"}, 4096, 0},
      {{{"interval", "250"}}, 250, {"old"}, 4096, 0},
      {{{"interval", "1.5"}}, 1500, {"old"}, 4096, 0},
      {{{"interval", "-5"}}, 1500, {"old"}, 4096, 0},
      {{{"interval", "10s"}}, 1500, {"old"}, 4096, 0},
      {{{"interval", "true"}}, 1500, {"old"}, 4096, 0},
      {{{"exclude", " *.tmp , , node_modules "}}, 1500, {"*.tmp", "node_modules"}, 4096, 0},
      {{{"exclude", ""}}, 1500, {}, 4096, 0},
      {{{"exclude", "true"}}, 1500, {"true"}, 4096, 0},
      {{{"up-limit", "512"}}, 1500, {"old"}, 524288, 0},
      {{{"up-limit", "0"}}, 1500, {"old"}, 0, 0},
      {{{"up-limit", "+8"}, {"down-limit", "x"}}, 1500, {"old"}, 8192, 0},
      {{{"down-limit", "18014398509481983"}}, 1500, {"old"}, 4096, 18446744073709550592u},
      {{{"down-limit", "18014398509481984"}}, 1500, {"old"}, 4096, 18446744073709551615u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    auto resolved = resolve_config(with_config(c.flags), true);
    ASSERT_OK(resolved);
    EXPECT_EQ(resolved->first.intervalMs, c.interval);
    EXPECT_EQ(resolved->first.excludes, c.excludes);
    EXPECT_EQ(resolved->first.uploadLimitBps, c.up);
    EXPECT_EQ(resolved->first.downloadLimitBps, c.down);
    // The path comes back as it was given in the flag, so it is compared with dir_ and not with
    // cwd_.
    EXPECT_EQ(resolved->second, dir_ / "config.json");
  }

  // For a text flag "true" is a value like any other and replaces the stored server, where an
  // interval of "true" was dropped above.
  auto texts = resolve_config(with_config({{"server", "true"},
                                           {"email", "bob@example.org"},
                                           {"password", "other"},
                                           {"remote-base", "Photos/2024"}}),
                              true);
  ASSERT_OK(texts);
  EXPECT_EQ(texts->first.serverUrl, "true");  // taken as typed, not normalised
  EXPECT_EQ(texts->first.email, "bob@example.org");
  EXPECT_EQ(texts->first.password, "other");
  EXPECT_EQ(texts->first.remoteBase, "Photos/2024");
  expect_file_untouched();
}

TEST_F(ResolveConfigTest, LocalFolderIsMadeAbsoluteWithoutFollowingLinks) {
  SyncConfig config;
  config.serverUrl = "s";
  config.email = "e";
  write_config(config);
  fs::create_directory(cwd_ / "real");
  fs::create_directory_symlink(cwd_ / "real", cwd_ / "link");

  struct Case {
    FlagMap flags;
    fs::path want;
  };
  // With no flag the current folder is used, as the saved configuration sets none. Nothing creates
  // "sub", so a folder need not exist to be resolved. Following the link would give cwd_ / "real",
  // which is why the target has another name.
  const Case cases[] = {
      {{}, cwd_},
      {{{"dir", "sub"}}, cwd_ / "sub"},
      {{{"dir", "link"}}, cwd_ / "link"},
      {{{"dir", "/abs/olute"}}, "/abs/olute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    auto resolved = resolve_config(with_config(c.flags), false);
    ASSERT_OK(resolved);
    EXPECT_EQ(resolved->first.localDir, c.want.string());
  }
}

TEST_F(ResolveConfigTest, CaFileIsMadeAbsoluteAndMustBeReadable) {
  SyncConfig config;
  config.serverUrl = "s";
  config.email = "e";
  config.caFile = "certs/stored.pem";
  write_config(config);
  // The folder certs matters as well as the file in it: a case below names the folder itself as
  // the CA file.
  test::write_text(cwd_ / "certs" / "stored.pem", "stored");
  test::write_text(cwd_ / "given.pem", "given");

  struct Case {
    FlagMap flags;
    std::string want;  // the resolved caFile, or the error
    bool resolves;
  };
  // A relative path is made absolute whether it comes from the file or the flag, and before the
  // file is opened, so the errors show the full path. The files hold plain words and still
  // resolve: what counts here is that they can be read, not that they hold certificates.
  const Case cases[] = {
      {{}, (cwd_ / "certs" / "stored.pem").string(), true},
      {{{"ca-file", "given.pem"}}, (cwd_ / "given.pem").string(), true},
      {{{"ca-file", ""}}, "", true},  // back to the system's authorities
      {{{"ca-file", "none.pem"}},
       "cannot read the CA file " + (cwd_ / "none.pem").string() + ": No such file or directory",
       false},
      {{{"ca-file", "certs"}},
       "cannot read the CA file " + (cwd_ / "certs").string() + ": Is a directory",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    auto resolved = resolve_config(with_config(c.flags), false);
    if (c.resolves) {
      ASSERT_OK(resolved);
      EXPECT_EQ(resolved->first.caFile, c.want);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message, c.want);
    }
  }
  expect_file_untouched();
}

TEST_F(ResolveConfigTest, AFileThatCannotBeUsedIsRefusedWithItsPathAndWhy) {
  const std::string file = (dir_ / "config.json").string();
  struct Case {
    std::string_view text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"serverUrl": "s", "email": "e", "email": "f"})", file + ": duplicate key \"email\""},
      {"{\n  \"serverUrl\": \"s\",\n}",
       file + ": parse error at line 3, column 1: syntax error while parsing object key - "
              "unexpected '}'; expected string literal"},
      {R"({"serverUrl": "s", "email": "e", "paused": "yes"})",
       file + ": paused must be true or false"},
      {"[]", file + ": the configuration must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_text(dir_ / "config.json", c.text);
    // Flags that would make up for the file do not make it usable.
    auto resolved = resolve_config(with_config({{"server", "s"}, {"email", "e"}}), false);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message, c.error);
    // Compared with the case's own text, because write_config is not used here and
    // expect_file_untouched would have nothing to compare.
    EXPECT_EQ(read_text(dir_ / "config.json"), c.text);
  }

  // A folder in the file's place is refused, where a path with nothing there counts as an empty
  // file.
  fs::create_directory(dir_ / "folder.json");
  auto folder = resolve_config({{"config", (dir_ / "folder.json").string()}}, false);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, (dir_ / "folder.json").string() + ": Is a directory");
}

TEST_F(ResolveConfigTest, AMissingFileCountsAsEmpty) {
  // The second path lacks its parent folders too, and must be treated the same way.
  for (const fs::path& missing : {dir_ / "none.json", dir_ / "no" / "such" / "config.json"}) {
    SCOPED_TRACE(missing);
    auto none = resolve_config({{"config", missing.string()}}, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              "missing --server / --email (or run `velto-drive login` first); there is no "
              "configuration file " +
                  missing.string());
    auto with_flags =
        resolve_config({{"config", missing.string()}, {"server", "s"}, {"email", "e"}}, false);
    ASSERT_OK(with_flags);
    EXPECT_EQ(with_flags->first.intervalMs, 30000u);
    // Resolving does not create the file, even when the flags make it succeed.
    EXPECT_FALSE(fs::exists(missing));
  }
}

TEST_F(ResolveConfigTest, ConnectionsAreAnIntegerFromOneToSixteen) {
  SyncConfig config;
  config.serverUrl = "s";
  config.email = "e";
  write_config(config);
  const std::string range = "connections must be an integer from 1 to 16";
  struct Case {
    FlagMap flags;
    std::uint64_t in_file;
    // 0 is a proper result, as in the first case, so only std::nullopt can stand for a refusal.
    std::optional<std::uint64_t> want;  // nothing: refused with `error`
    std::string error;
  };
  const std::string file = (dir_ / "config.json").string();
  // A bad flag is reported with its text, a bad file value with the file's path. 0 is refused as a
  // flag but accepted from the file. save_config writes 17 and 99 without complaint, so the range
  // is checked on resolving, and only for the value that wins.
  const Case cases[] = {
      {{}, 0, 0, ""},  // chosen by each pass
      {{}, 4, 4, ""},
      {{}, 1, 1, ""},
      {{}, 16, 16, ""},
      {{{"connections", "1"}}, 4, 1, ""},
      {{{"connections", "+16"}}, 4, 16, ""},
      {{{"connections", "8"}}, 99, 8, ""},  // the flag wins over a bad file value
      {{{"connections", "0"}}, 4, std::nullopt, "--" + range + ", not \"0\""},
      {{{"connections", "17"}}, 4, std::nullopt, "--" + range + ", not \"17\""},
      {{{"connections", "four"}}, 4, std::nullopt, "--" + range + ", not \"four\""},
      {{{"connections", "true"}}, 4, std::nullopt, "--" + range + ", not \"true\""},
      {{}, 17, std::nullopt, file + ": " + range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags) + " file " + std::to_string(c.in_file));
    config.connections = c.in_file;
    write_config(config);
    auto resolved = resolve_config(with_config(c.flags), false);
    if (!c.want) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message, c.error);
    } else {
      ASSERT_OK(resolved);
      // The number is compared with the optional itself, which is equal only when it holds that
      // same number.
      EXPECT_EQ(resolved->first.connections, c.want);
    }
    expect_file_untouched();
  }
}

TEST_F(ResolveConfigTest, RefusesARemoteBaseThatClimbsOut) {
  // The rule goes by whole path segments: ".." is refused even with blanks around it, and so is
  // "...".
  const std::string_view bases[] = {"..", "a/../b", " .. /x", "a/..."};
  for (const std::string_view base : bases) {
    SCOPED_TRACE(base);
    auto resolved = resolve_config(
        with_config({{"server", "s"}, {"email", "e"}, {"remote-base", std::string(base)}}), false);
    ASSERT_FALSE(resolved);
    EXPECT_NE(resolved.error().message.find("remote base"), std::string::npos);
  }
  // Dots that are only part of a name, as in ".b" and "c..", do no harm, and neither does a lone
  // "." segment.
  EXPECT_TRUE(resolve_config(
      with_config({{"server", "s"}, {"email", "e"}, {"remote-base", "./a/.b/c../"}}), false));
}

}  // namespace
}  // namespace velto
