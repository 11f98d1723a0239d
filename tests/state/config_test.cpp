/*
 * Drives the sync configuration through real files in a temporary folder: JSON is written by hand
 * or by save_config, then loaded and compared by field, by exact text or by exact error message.
 * load_config_file has three outcomes, an error, a success holding nothing when there is no file,
 * and a success holding the config with its warnings, while load_config turns the missing file
 * into an error. Many tests save, inspect the text and load again, so a member left out at its
 * default has to come back as that default. Tests that touch files own a TempDir each, and
 * ScopedEnv guards the process-wide environment.
 */
#include "sync/state/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "tests/support/check.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, which is how a test stands in for a user who
  // never set it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer be valid once setenv or unsetenv has run.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again rather than left empty, since code
  // reading the environment can tell the two apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The string literals passed in
  // this file do.
  const char* name_;
  // Empty means the variable was not set, while a held empty string means it was set to nothing.
  std::optional<std::string> old_;
};

// Gives the nine permission bits without the file type, so the result compares directly with an
// octal mode such as 0600.
unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a stat that fails yields mode 0 and the comparison fails instead of reading
  // indeterminate memory.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The first half varies the interval alone and checks that the other fields stay at their
// defaults. The second half fills in many fields at once and compares the whole struct.
TEST(Config, LoadsEveryFieldAndDefaultsTheInterval) {
  TempDir dir;
  struct Case {
    std::string_view json;
    std::uint64_t interval;
  };
  // A missing interval and an explicit 0 both load as 30000, so 0 cannot be used to ask for no
  // wait. The last case is the largest 64-bit unsigned value, surrounded by the white space JSON
  // allows on both sides.
  const Case cases[] = {
      {"{}", 30000},
      {R"({"intervalMs": 0})", 30000},
      {R"({"intervalMs": 1500})", 1500},
      {" \t\r\n{\"intervalMs\": 18446744073709551615}\n\n", 18446744073709551615u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    write_text(dir / "c.json", c.json);
    auto config = load_config(dir / "c.json");
    ASSERT_OK(config);
    EXPECT_EQ(config->intervalMs, c.interval);
    EXPECT_EQ(config->serverUrl, "");
    EXPECT_TRUE(config->excludes.empty());
    EXPECT_FALSE(config->paused);
  }

  write_text(dir / "full.json", R"({
  "serverUrl": "https://dav.example.org",
  "email": "ann@example.org",
  "password": "p\u00e4ss \"q\"",
  "localDir": "/home/ann/Drive",
  "remoteBase": "Docs/Work",
  "intervalMs": 1500,
  "excludes": ["*.tmp", "node_modules"],
  "uploadLimitBps": 1024,
  "downloadLimitBps": 2048,
  "paused": true,
  "caFile": "/home/ann/certs/home ca.pem",
  "somethingNew": {"nested": [1, 2, null]},
  "somethingNew": 7
})");
  auto config = load_config(dir / "full.json");
  ASSERT_OK(config);
  // Filled by position, so the values follow the declaration order of SyncConfig. Members declared
  // after caFile are not named here and keep their defaults, and a member inserted earlier would
  // shift each value behind it.
  const SyncConfig want{"https://dav.example.org",
                        "ann@example.org",
                        "päss \"q\"",
                        "/home/ann/Drive",
                        "Docs/Work",
                        1500,
                        {"*.tmp", "node_modules"},
                        1024,
                        2048,
                        true,
                        "/home/ann/certs/home ca.pem"};
  EXPECT_EQ(*config, want);
}

// A wrong value is refused outright; it is not converted, clamped or replaced by the default.
TEST(Config, RefusesWhatIsNotAStrictConfiguration) {
  TempDir dir;
  // Several cases sit just past a limit: 18446744073709551616 is one more than 64 bits can hold,
  // and 0 and 101 lie on either side of the range 1 to 100. 1e3 is a whole number in value but is
  // refused for its written form. The rest cover repeated known keys, wrong types, text after the
  // document, a byte-order mark, a top level that is no object, and input cut short.
  const std::string_view cases[] = {
      R"({"serverUrl": "a", "serverUrl": "b"})",
      R"({"paused": "true"})",
      R"({"paused": null})",
      R"({"email": null})",
      R"({"intervalMs": -1})",
      R"({"intervalMs": 1.5})",
      R"({"intervalMs": 1e3})",
      R"({"intervalMs": 18446744073709551616})",
      R"({"excludes": "a,b"})",
      R"({"excludes": ["a", 1]})",
      R"({"maxDeletePercent": 0})",
      R"({"maxDeletePercent": 101})",
      R"({"maxDeletePercent": "50"})",
      R"({"caFile": ["/a.pem"]})",
      R"({"caFile": null})",
      R"({} {})",
      R"({} x)",
      "\xEF\xBB\xBF{}",
      "[]",
      "null",
      "",
      R"({"email": "a")",
  };
  for (const std::string_view json : cases) {
    SCOPED_TRACE(json);
    write_text(dir / "c.json", json);
    EXPECT_FALSE(load_config(dir / "c.json"));
  }
  // A missing file is a failure for load_config, because its result has no way to say that nothing
  // was there.
  EXPECT_FALSE(load_config(dir / "missing.json"));
  EXPECT_FALSE(load_config(dir.path()));  // a folder
}

// Messages are compared whole, so a change of wording, including the parser's own, shows up here.
// Each starts with the path of the file, then a colon.
TEST(Config, AFileThatCannotBeUsedIsNamedWithWhatIsWrongInIt) {
  TempDir dir;
  const std::string file = (dir / "c.json").string();
  struct Case {
    std::string_view json;
    std::string error;
  };
  const Case cases[] = {
      {"{\n  \"serverUrl\": \"s\",\n}",
       file + ": parse error at line 3, column 1: syntax error while parsing object key - "
              "unexpected '}'; expected string literal"},
      {"{\"email\": \"a\"",
       file + ": parse error at line 1, column 14: syntax error while parsing object - "
              "unexpected end of input; expected '}'"},
      {"\xEF\xBB\xBF{}", file + ": a byte-order mark is not JSON"},
      {R"({"serverUrl": "a", "serverUrl": "b"})", file + ": duplicate key \"serverUrl\""},
      {R"({"intervalMs": 1.5})",
       file + ": intervalMs must be an integer from 0 to 18446744073709551615"},
      {R"({"maxDeletePercent": 0})", file + ": maxDeletePercent must be an integer from 1 to 100"},
      {"[]", file + ": the configuration must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    write_text(dir / "c.json", c.json);
    const auto loaded = load_config_file(dir / "c.json");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.error);
  }
  // Reading a folder fails with the system's own text, and unlike a missing file it is an error
  // here as well.
  const auto folder = load_config_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, dir.path().string() + ": Is a directory");
}

// Having no file is an ordinary state, so callers of load_config_file can tell it from a file that
// is broken.
TEST(Config, AMissingFileIsNoFileAndNoError) {
  TempDir dir;
  write_text(dir / "plain", "a file where a folder would be");
  // The three paths lack the file, its folder, and a usable folder, since "plain" is a regular
  // file. The system reports that last one differently, yet it must count as missing too and give
  // the same message from load_config.
  const fs::path missing[] = {dir / "missing.json", dir / "no" / "config.json",
                              dir / "plain" / "config.json"};
  for (const fs::path& path : missing) {
    SCOPED_TRACE(path);
    const auto loaded = load_config_file(path);
    ASSERT_OK(loaded);
    // The load succeeded, so this looks one level further in and finds that no configuration is
    // held.
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(load_config(path).error().message, path.string() + ": No such file or directory");
  }
}

// A mistyped key must not stop the load, but it must not pass silently either, because the setting
// the user meant is not in effect.
TEST(Config, UnknownKeysLoadWithAWarningNamingTheNearestKnownKey) {
  TempDir dir;
  const std::string file = (dir / "c.json").string();
  // serverURL differs from the known key only in letter case and is still unknown, so serverUrl
  // keeps "s" and the object value is skipped unread. maxDeletePct comes twice with different
  // values, and neither reaches maxDeletePercent.
  write_text(dir / "c.json", R"({"serverUrl": "s", "maxDeletePct": 5, "serverURL": {"a": 1},
                                 "maxDeletePct": 7, "intervalMs": 1500, "futureKey": [1]})");
  const auto loaded = load_config_file(dir / "c.json");
  ASSERT_OK(loaded);
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->config.serverUrl, "s");
  EXPECT_EQ((*loaded)->config.intervalMs, 1500u);
  EXPECT_EQ((*loaded)->config.maxDeletePercent, DEFAULT_MAX_DELETE_PERCENT);
  // One line per key, however often it appears.
  EXPECT_EQ((*loaded)->warnings,
            (std::vector<std::string>{
                // Warnings follow the order in which the keys first appear. A suggestion is given
                // even for futureKey, which has little in common with its nearest match.
                file + ": unknown key \"maxDeletePct\" is skipped (did you mean "
                       "\"maxDeletePercent\"?)",
                file + ": unknown key \"serverURL\" is skipped (did you mean \"serverUrl\"?)",
                file + ": unknown key \"futureKey\" is skipped (did you mean \"paused\"?)",
            }));

  // Every key a saved file holds is known.
  SyncConfig full;
  full.serverUrl = "s";
  full.remoteBase = "b";
  full.intervalMs = 1;
  full.excludes = {"x"};
  full.uploadLimitBps = full.downloadLimitBps = 1;
  full.paused = true;
  full.caFile = "/ca.pem";
  full.maxDeletePercent = 10;
  full.connections = 2;
  // The password stays empty on purpose: with a command set it would not be written, and the
  // comparison after loading would fail.
  full.passwordCommand = "pass show dav";
  ASSERT_OK(save_config(dir / "full.json", full));
  const auto saved = load_config_file(dir / "full.json");
  ASSERT_OK(saved);
  ASSERT_TRUE(*saved);
  EXPECT_EQ((*saved)->config, full);
  EXPECT_TRUE((*saved)->warnings.empty());
}

// A percentage equal to the default is left out of the text, so a file that never mentioned it
// does not gain the key by being saved.
TEST(Config, MaxDeletePercentDefaultsTo50AndIsWrittenOnlyWhenSet) {
  TempDir dir;
  write_text(dir / "c.json", R"({"serverUrl": "s"})");
  Result<SyncConfig> plain = load_config(dir / "c.json");
  ASSERT_OK(plain);
  EXPECT_EQ(plain->maxDeletePercent, 50u);
  EXPECT_EQ(config_to_json_text(*plain).find("maxDeletePercent"), std::string::npos);

  // Starting from a loaded config means the interval already holds its default of 30000. That lets
  // the whole struct compare equal after the round trip.
  SyncConfig all_through = *plain;
  all_through.maxDeletePercent = 100;
  ASSERT_OK(save_config(dir / "c.json", all_through));
  // The new line and indent in front and the closing brace behind pin the key down as the last
  // member, not just as present somewhere.
  EXPECT_NE(read_text(dir / "c.json").find("\n  \"maxDeletePercent\": 100\n}"), std::string::npos);
  Result<SyncConfig> back = load_config(dir / "c.json");
  ASSERT_OK(back);
  EXPECT_EQ(*back, all_through);
}

// The text is compared byte for byte: two-space indent, a fixed member order and no new line after
// the closing brace.
TEST(Config, SavesTheExactLayoutWithOptionalMembersLeftOut) {
  TempDir dir;
  SyncConfig config;
  config.serverUrl = "https://dav.example.org";
  config.email = "ann@example.org";
  config.password = "tab\there \"quoted\" \x01 ü";
  config.localDir = "/home/ann/Drive";
  config.intervalMs = 30000;
  // The folder velto-sync does not exist yet, so saving has to create it.
  ASSERT_OK(save_config(dir / "velto-sync" / "config.json", config));
  EXPECT_EQ(read_text(dir / "velto-sync" / "config.json"),
            "{\n"
            "  \"serverUrl\": \"https://dav.example.org\",\n"
            "  \"email\": \"ann@example.org\",\n"
            "  \"password\": \"tab\\there \\\"quoted\\\" \\u0001 ü\",\n"
            "  \"localDir\": \"/home/ann/Drive\",\n"
            "  \"intervalMs\": 30000\n"
            "}");

  // The same config now gets the members that were missing from the first text, which shows where
  // each one belongs in the order.
  config.remoteBase = "Docs";
  config.excludes = {"*.tmp", "node_modules"};
  config.uploadLimitBps = 524288;
  // The largest 64-bit unsigned value has to keep all its digits; passing through a double would
  // round it.
  config.downloadLimitBps = 18446744073709551615u;
  config.paused = true;
  config.caFile = "/home/ann/certs/home \"ca\".pem";
  // An interval of 0 counts as not set, so the key disappears from the text below.
  config.intervalMs = 0;
  ASSERT_OK(save_config(dir / "c.json", config));
  EXPECT_EQ(read_text(dir / "c.json"),
            "{\n"
            "  \"serverUrl\": \"https://dav.example.org\",\n"
            "  \"email\": \"ann@example.org\",\n"
            "  \"password\": \"tab\\there \\\"quoted\\\" \\u0001 ü\",\n"
            "  \"localDir\": \"/home/ann/Drive\",\n"
            "  \"remoteBase\": \"Docs\",\n"
            "  \"excludes\": [\n"
            "    \"*.tmp\",\n"
            "    \"node_modules\"\n"
            "  ],\n"
            "  \"uploadLimitBps\": 524288,\n"
            "  \"downloadLimitBps\": 18446744073709551615,\n"
            "  \"paused\": true,\n"
            "  \"caFile\": \"/home/ann/certs/home \\\"ca\\\".pem\"\n"
            "}");
  auto back = load_config(dir / "c.json");
  ASSERT_OK(back);
  // The file holds no interval, so loading supplied 30000 and the expected value has to follow
  // before the two are compared.
  config.intervalMs = 30000;
  EXPECT_EQ(*back, config);
}

// Guards against a secret printed by the command ending up in the file, where it would be stored
// in plain text and could go stale.
TEST(Config, APasswordCommandIsWrittenInPlaceOfThePasswordNeverBesideIt) {
  TempDir dir;
  SyncConfig config;
  config.serverUrl = "s";
  config.email = "e";
  config.password = "what the command printed";
  config.localDir = "/d";
  // Holds both kinds of quotes: the single ones pass through unchanged and the double ones are
  // escaped in the JSON, so the command must survive the round trip exactly.
  config.passwordCommand = "pass show 'dav/ann \"x\"'";
  ASSERT_OK(save_config(dir / "c.json", config));
  EXPECT_EQ(read_text(dir / "c.json"),
            "{\n"
            "  \"serverUrl\": \"s\",\n"
            "  \"email\": \"e\",\n"
            "  \"localDir\": \"/d\",\n"
            "  \"passwordCommand\": \"pass show 'dav/ann \\\"x\\\"'\"\n"
            "}");
  auto back = load_config(dir / "c.json");
  ASSERT_OK(back);
  EXPECT_EQ(back->passwordCommand, config.passwordCommand);
  // Loading does not run the command, so the password stays empty.
  EXPECT_EQ(back->password, "");

  // Written by hand with both: the command is used, and the file says so.
  const std::string file = (dir / "both.json").string();
  // Having both is accepted with a warning instead of refused, so a hand-edited file still loads.
  write_text(dir / "both.json", R"({"password": "p", "passwordCommand": "pass show dav"})");
  const auto both = load_config_file(dir / "both.json");
  ASSERT_OK(both);
  ASSERT_TRUE(*both);
  EXPECT_EQ((*both)->config.passwordCommand, "pass show dav");
  EXPECT_EQ((*both)->warnings,
            (std::vector<std::string>{
                file + ": both password and passwordCommand are set; passwordCommand is used"}));
}

// The count follows the rule for optional members: the default is not written and comes back on
// loading.
TEST(Config, ConnectionsAreWrittenOnlyWhenNotTheDefault) {
  TempDir dir;
  SyncConfig config;
  config.serverUrl = "s";
  config.email = "e";
  config.connections = 8;
  ASSERT_OK(save_config(dir / "c.json", config));
  // After every member there was before it.
  EXPECT_TRUE(read_text(dir / "c.json").ends_with("  \"localDir\": \"\",\n  \"connections\": 8\n}"))
      << read_text(dir / "c.json");
  auto back = load_config(dir / "c.json");
  ASSERT_OK(back);
  EXPECT_EQ(back->connections, 8u);

  // Saved over the file that still lists 8, so this also shows that a value returned to its
  // default removes the old key.
  config.connections = DEFAULT_CONNECTIONS;
  ASSERT_OK(save_config(dir / "c.json", config));
  EXPECT_EQ(read_text(dir / "c.json").find("connections"), std::string::npos);
  back = load_config(dir / "c.json");
  ASSERT_OK(back);
  EXPECT_EQ(back->connections, DEFAULT_CONNECTIONS);

  // A number in quotes is a string and is refused. The range in the message starts at 0, so the
  // loader itself sets no narrower limit on the count.
  write_text(dir / "c.json", R"({"connections": "8"})");
  const auto text = load_config(dir / "c.json");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            (dir / "c.json").string() +
                ": connections must be an integer from 0 to 18446744073709551615");
}

// Each value goes through save, text and load, and then the names the loader must refuse are tried
// one by one.
TEST(Config, ListingIsOneOfThreeNamesAndWrittenOnlyWhenNotAuto) {
  TempDir dir;
  struct Case {
    TreeListing listing;
    std::string_view written;  // the file's last member, "" when none is written
  };
  const Case cases[] = {
      {TreeListing::Auto, ""},
      {TreeListing::Infinity, R"("listing": "infinity")"},
      {TreeListing::Folders, R"("listing": "folders")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    SyncConfig config;
    config.serverUrl = "s";
    // Loading turns a missing interval into the default, so it is set beforehand; otherwise the
    // whole-struct comparison would fail for a reason that has nothing to do with the listing.
    config.intervalMs = DEFAULT_INTERVAL_MS;
    config.listing = c.listing;
    ASSERT_OK(save_config(dir / "c.json", config));
    const std::string text = read_text(dir / "c.json");
    if (c.written.empty()) {
      EXPECT_EQ(text.find("listing"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(text.ends_with("  " + std::string(c.written) + "\n}")) << text;
    }
    auto back = load_config(dir / "c.json");
    ASSERT_OK(back);
    EXPECT_EQ(*back, config);
  }
  // The name "auto" is not written by a save but is still accepted from a file edited by hand.
  write_text(dir / "c.json", R"({"listing": "auto"})");
  auto named = load_config(dir / "c.json");
  ASSERT_OK(named);
  EXPECT_EQ(named->listing, TreeListing::Auto);
  // Each entry is spliced in as raw JSON, so strings bring their own quotes. Letter case counts,
  // and an empty string is refused instead of being taken for the default.
  for (const std::string_view bad : {R"("Infinity")", R"("")", "1", "null", R"(["folders"])"}) {
    SCOPED_TRACE(bad);
    write_text(dir / "c.json", R"({"listing": )" + std::string(bad) + "}");
    const auto refused = load_config(dir / "c.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              (dir / "c.json").string() + R"(: listing must be "auto", "infinity" or "folders")");
  }
}

// The protocol choice is stored as text, not as a number, and obeys the same rules as the listing.
TEST(Config, HttpIsOneOfThreeNamesAndWrittenOnlyWhenNotAuto) {
  TempDir dir;
  struct Case {
    HttpVersion http;
    std::string_view written;  // the file's last member, "" when none is written
  };
  const Case cases[] = {
      {HttpVersion::Auto, ""},
      {HttpVersion::One, R"("http": "1.1")"},
      {HttpVersion::Two, R"("http": "2")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    SyncConfig config;
    config.serverUrl = "s";
    config.intervalMs = DEFAULT_INTERVAL_MS;
    config.http = c.http;
    ASSERT_OK(save_config(dir / "c.json", config));
    const std::string text = read_text(dir / "c.json");
    if (c.written.empty()) {
      // The quotes limit the search to the key itself, as those four letters could also occur
      // inside a value such as a URL.
      EXPECT_EQ(text.find("\"http\""), std::string::npos) << text;
    } else {
      EXPECT_TRUE(text.ends_with("  " + std::string(c.written) + "\n}")) << text;
    }
    auto back = load_config(dir / "c.json");
    ASSERT_OK(back);
    EXPECT_EQ(*back, config);
  }
  write_text(dir / "c.json", R"({"http": "auto"})");
  auto named = load_config(dir / "c.json");
  ASSERT_OK(named);
  EXPECT_EQ(named->http, HttpVersion::Auto);
  // Near misses are not interpreted: "1" does not stand for "1.1", "2.0" does not stand for "2",
  // and the bare number 2 is refused although the string "2" is valid.
  for (const std::string_view bad : {R"("1")", R"("2.0")", R"("h2")", "2", "null"}) {
    SCOPED_TRACE(bad);
    write_text(dir / "c.json", R"({"http": )" + std::string(bad) + "}");
    const auto refused = load_config(dir / "c.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              (dir / "c.json").string() + R"(: http must be "auto", "1.1" or "2")");
  }
}

// This setting is on by default, so the value worth writing is false, the opposite of paused.
TEST(Config, DetectMovesIsOnUnlessTurnedOffAndWrittenOnlyWhenOff) {
  TempDir dir;
  struct Case {
    std::string_view json;
    std::optional<bool> want;  // nothing: the file is refused
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"detectMoves": true})", true},
      {R"({"detectMoves": false})", false},
      {R"({"detectMoves": "false"})", std::nullopt},
      {R"({"detectMoves": 0})", std::nullopt},
      {R"({"detectMoves": null})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    write_text(dir / "c.json", c.json);
    const auto config = load_config(dir / "c.json");
    // Stops the test if the outcome is not the expected one, which makes it sound to read *c.want
    // in the branch below.
    ASSERT_EQ(config.has_value(), c.want.has_value());
    if (config) {
      EXPECT_EQ(config->detectMoves, *c.want);
    } else {
      EXPECT_EQ(config.error().message,
                (dir / "c.json").string() + ": detectMoves must be true or false");
    }
  }

  SyncConfig config;
  config.serverUrl = "s";
  config.detectMoves = false;
  ASSERT_OK(save_config(dir / "c.json", config));
  EXPECT_TRUE(read_text(dir / "c.json").ends_with("  \"detectMoves\": false\n}"))
      << read_text(dir / "c.json");
  auto back = load_config(dir / "c.json");
  ASSERT_OK(back);
  EXPECT_FALSE(back->detectMoves);
  // Turning the setting on again must drop the key, leaving no explicit true in the file.
  config.detectMoves = true;
  ASSERT_OK(save_config(dir / "c.json", config));
  EXPECT_EQ(read_text(dir / "c.json").find("detectMoves"), std::string::npos);
}

// The file can hold a password, so a save must narrow the permissions even when an older file was
// readable by others.
TEST(Config, SavedFileIsOwnerOnlyAndReplacesAWiderOne) {
  TempDir dir;
  const fs::path path = dir / "deep" / "er" / "config.json";
  // The old text is longer than the new. If a save wrote over it without cutting it off, the tail
  // would remain and the last character would not be the closing brace.
  write_text(path, "old contents that are longer than the new ones will be, by far");
  ::chmod(path.c_str(), 0644);
  SyncConfig config;
  config.serverUrl = "s";
  ASSERT_OK(save_config(path, config));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_text(path).back(), '}');
  // No temporary file is left beside it.
  int files = 0;
  // Counts the entries of the folder; a leftover temporary file would make it two.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

// A regular file stands where a parent folder is needed, so the failure comes before any
// configuration is written. The message has to contain the path so that the user can find the
// obstacle.
TEST(Config, SaveReportsAFolderThatCannotBeCreated) {
  TempDir dir;
  write_text(dir / "blocker", "a file where a folder should be");
  auto saved = save_config(dir / "blocker" / "velto-sync" / "config.json", SyncConfig{});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("blocker"), std::string::npos);
}

// Each block sets both variables and restores them at its closing brace, so no case sees the
// values of the one before.
TEST(Config, DefaultPathFollowsTheConfigurationFolderRules) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(default_config_path(), fs::path("/x/conf/velto-sync/config.json"));
  }
  {
    // With the variable unset, the path falls back to .config under the home folder.
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(default_config_path(), fs::path("/home/ann/.config/velto-sync/config.json"));
  }
  {
    // A relative value is passed over as if it were unset; following it would make the location
    // depend on the current directory.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/conf");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(default_config_path(), fs::path("/home/ann/.config/velto-sync/config.json"));
  }
}

}  // namespace
}  // namespace velto
