#include "sync/state/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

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
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Config, LoadsEveryFieldAndDefaultsTheInterval) {
  TempDir dir;
  struct Case {
    std::string_view json;
    std::uint64_t interval;
  };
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

TEST(Config, RefusesWhatIsNotAStrictConfiguration) {
  TempDir dir;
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
  EXPECT_FALSE(load_config(dir / "missing.json"));
  EXPECT_FALSE(load_config(dir.path()));  // a folder
}

TEST(Config, MaxDeletePercentDefaultsTo50AndIsWrittenOnlyWhenSet) {
  TempDir dir;
  write_text(dir / "c.json", R"({"serverUrl": "s"})");
  Result<SyncConfig> plain = load_config(dir / "c.json");
  ASSERT_OK(plain);
  EXPECT_EQ(plain->maxDeletePercent, 50u);
  EXPECT_EQ(config_to_json_text(*plain).find("maxDeletePercent"), std::string::npos);

  SyncConfig all_through = *plain;
  all_through.maxDeletePercent = 100;
  ASSERT_OK(save_config(dir / "c.json", all_through));
  EXPECT_NE(read_text(dir / "c.json").find("\n  \"maxDeletePercent\": 100\n}"), std::string::npos);
  Result<SyncConfig> back = load_config(dir / "c.json");
  ASSERT_OK(back);
  EXPECT_EQ(*back, all_through);
}

TEST(Config, SavesTheExactLayoutWithOptionalMembersLeftOut) {
  TempDir dir;
  SyncConfig config;
  config.serverUrl = "https://dav.example.org";
  config.email = "ann@example.org";
  config.password = "tab\there \"quoted\" \x01 ü";
  config.localDir = "/home/ann/Drive";
  config.intervalMs = 30000;
  ASSERT_OK(save_config(dir / "velto-sync" / "config.json", config));
  EXPECT_EQ(read_text(dir / "velto-sync" / "config.json"),
            "{\n"
            "  \"serverUrl\": \"https://dav.example.org\",\n"
            "  \"email\": \"ann@example.org\",\n"
            "  \"password\": \"tab\\there \\\"quoted\\\" \\u0001 ü\",\n"
            "  \"localDir\": \"/home/ann/Drive\",\n"
            "  \"intervalMs\": 30000\n"
            "}");

  config.remoteBase = "Docs";
  config.excludes = {"*.tmp", "node_modules"};
  config.uploadLimitBps = 524288;
  config.downloadLimitBps = 18446744073709551615u;
  config.paused = true;
  config.caFile = "/home/ann/certs/home \"ca\".pem";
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
  config.intervalMs = 30000;
  EXPECT_EQ(*back, config);
}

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

  config.connections = DEFAULT_CONNECTIONS;
  ASSERT_OK(save_config(dir / "c.json", config));
  EXPECT_EQ(read_text(dir / "c.json").find("connections"), std::string::npos);
  back = load_config(dir / "c.json");
  ASSERT_OK(back);
  EXPECT_EQ(back->connections, DEFAULT_CONNECTIONS);

  write_text(dir / "c.json", R"({"connections": "8"})");
  const auto text = load_config(dir / "c.json");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            (dir / "c.json").string() +
                ": connections must be an integer from 0 to 18446744073709551615");
}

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
  write_text(dir / "c.json", R"({"listing": "auto"})");
  auto named = load_config(dir / "c.json");
  ASSERT_OK(named);
  EXPECT_EQ(named->listing, TreeListing::Auto);
  for (const std::string_view bad : {R"("Infinity")", R"("")", "1", "null", R"(["folders"])"}) {
    SCOPED_TRACE(bad);
    write_text(dir / "c.json", R"({"listing": )" + std::string(bad) + "}");
    const auto refused = load_config(dir / "c.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              (dir / "c.json").string() + R"(: listing must be "auto", "infinity" or "folders")");
  }
}

TEST(Config, SavedFileIsOwnerOnlyAndReplacesAWiderOne) {
  TempDir dir;
  const fs::path path = dir / "deep" / "er" / "config.json";
  write_text(path, "old contents that are longer than the new ones will be, by far");
  ::chmod(path.c_str(), 0644);
  SyncConfig config;
  config.serverUrl = "s";
  ASSERT_OK(save_config(path, config));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_text(path).back(), '}');
  // No temporary file is left beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(Config, SaveReportsAFolderThatCannotBeCreated) {
  TempDir dir;
  write_text(dir / "blocker", "a file where a folder should be");
  auto saved = save_config(dir / "blocker" / "velto-sync" / "config.json", SyncConfig{});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("blocker"), std::string::npos);
}

TEST(Config, DefaultPathFollowsTheConfigurationFolderRules) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(default_config_path(), fs::path("/x/conf/velto-sync/config.json"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(default_config_path(), fs::path("/home/ann/.config/velto-sync/config.json"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/conf");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(default_config_path(), fs::path("/home/ann/.config/velto-sync/config.json"));
  }
}

}  // namespace
}  // namespace velto
