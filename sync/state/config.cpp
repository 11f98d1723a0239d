/*
 * Turns a JSON configuration file into a checked record and back again. Loading goes key by key: a
 * known key is type-checked and stored, an unknown one gives a warning and is set aside as text,
 * and the first error ends the load without a record. Saving writes required keys and settings
 * that differ from their defaults, then puts the set-aside keys back. The two directions share the
 * key list and the name tables, so a new setting has to be added to the list, the loading loop and
 * the writer together.
 */
#include "sync/state/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/core/files.h"
#include "sync/core/json.h"
#include "sync/core/text.h"

namespace velto {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Built during static initialisation, so initialisers of globals in other source files cannot rely
// on it being ready.
const std::string CONNECTIONS_RANGE =
    "connections must be an integer from 1 to " + std::to_string(MAX_CONNECTIONS);

// 0 is refused here although the record uses it for "let the pass choose"; a caller that accepts
// the automatic setting has to allow 0 before asking.
bool connections_in_range(std::uint64_t connections) {
  return connections >= 1 && connections <= MAX_CONNECTIONS;
}

namespace {

// Every key the file may hold, in the order they are written.
constexpr std::string_view KEYS[] = {
    "serverUrl",        "email",          "password",  "localDir",
    "remoteBase",       "intervalMs",     "excludes",  "uploadLimitBps",
    "downloadLimitBps", "paused",         "caFile",    "maxDeletePercent",
    "connections",      "listing",        "trashDays", "passwordCommand",
    "detectMoves",      "stallTimeoutMs", "http"};

// How deep an unknown key's value may nest to be kept for a rewrite of the file.
constexpr std::size_t MAX_KEPT_NESTING = 64;

// Whether `value` nests at most `levels` arrays and objects deep; looked at without recursion.
bool nesting_within(const ordered_json& value, std::size_t levels) {
  // The value itself is at depth 0, and an empty array or object still counts as a level. With
  // `levels` 1, [1] passes, while [[1]] fails because the inner array is met at depth 1.
  std::vector<std::pair<const ordered_json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    // Copied out, not referenced: pop_back destroys the element, and the pushes below may move the
    // vector's storage.
    const auto [at, depth] = pending.back();
    pending.pop_back();
    if (!at->is_structured()) continue;
    if (depth >= levels) return false;
    for (const auto& item : *at) pending.emplace_back(&item, depth + 1);
  }
  return true;
}

// The platform's per-user configuration folder, when it names one.
std::optional<fs::path> config_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is not a location anyone meant; the base-directory rules ignore it.
  if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) return fs::path(xdg);
  // Reached when XDG_CONFIG_HOME is unset, empty or relative.
  if (auto home = home_folder()) return *home / ".config";
  return std::nullopt;
}

Result<std::string> read_string(const ordered_json& value, const std::string& key) {
  if (!value.is_string()) return fail(key + " must be a string");
  return value.get<std::string>();
}

// The message names only the key; load_config_file puts the file's path in front. The same holds
// for the other read_ helpers.
Result<std::uint64_t> read_unsigned(const ordered_json& value, const std::string& key) {
  const auto number = json_uint64(value);
  if (!number) return fail(key + " must be an integer from 0 to 18446744073709551615");
  return *number;
}

Result<std::vector<std::string>> read_string_list(const ordered_json& value,
                                                  const std::string& key) {
  if (!value.is_array()) return fail(key + " must be an array of strings");
  std::vector<std::string> out;
  for (const auto& item : value) {
    // One item of another type rejects the whole list, so no exclude is dropped silently. An empty
    // array is valid.
    if (!item.is_string()) return fail(key + " must be an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Used for both reading and writing, so a name saved here can be loaded again. The error text in
// read_listing repeats the names and has to be kept in step by hand.
constexpr std::pair<TreeListing, std::string_view> LISTING_NAMES[] = {
    {TreeListing::Auto, "auto"},
    {TreeListing::Infinity, "infinity"},
    {TreeListing::Folders, "folders"},
};

std::string_view listing_name(TreeListing listing) {
  for (const auto& [value, name] : LISTING_NAMES) {
    if (value == listing) return name;
  }
  return "auto";
}

Result<TreeListing> read_listing(const ordered_json& value) {
  if (value.is_string()) {
    for (const auto& [listing, name] : LISTING_NAMES) {
      // Compared exactly: "Auto" is an error, not a spelling of "auto".
      if (value.get<std::string>() == name) return listing;
    }
  }
  return fail("listing must be \"auto\", \"infinity\" or \"folders\"");
}

// The versions are JSON strings: a bare number 2 in the file fails the is_string test in
// read_http.
constexpr std::pair<HttpVersion, std::string_view> HTTP_NAMES[] = {
    {HttpVersion::Auto, "auto"},
    {HttpVersion::One, "1.1"},
    {HttpVersion::Two, "2"},
};

std::string_view http_name(HttpVersion http) {
  for (const auto& [value, name] : HTTP_NAMES) {
    if (value == http) return name;
  }
  return "auto";
}

Result<HttpVersion> read_http(const ordered_json& value) {
  if (value.is_string()) {
    for (const auto& [http, name] : HTTP_NAMES) {
      if (value.get<std::string>() == name) return http;
    }
  }
  return fail("http must be \"auto\", \"1.1\" or \"2\"");
}

}  // namespace

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  // Asked only when HOME is unset or empty. The entry lives in storage that a later getpwuid call
  // may overwrite, so the path is copied out at once.
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

fs::path default_config_path() {
  // With neither a configuration nor a home folder known, the path is relative and depends on the
  // working directory.
  const fs::path folder = config_folder().value_or(fs::path(".config"));
  return folder / "velto-sync" / "config.json";
}

Result<std::optional<LoadedConfig>> load_config_file(const fs::path& path) {
  std::error_code ec;
  // Only "not found" counts as no file; this includes a symbolic link whose target is gone, since
  // status follows links. Another failure, such as a denied folder, falls through to read_file,
  // which reports it.
  if (fs::status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
  Result<std::string> text = read_file(path);
  if (!text) return std::unexpected(text.error());
  Result<ordered_json> doc = parse_json_strict(*text);
  if (!doc) return fail(path.string() + ": " + doc.error().message);
  if (!doc->is_object()) return fail(path.string() + ": the configuration must be a JSON object");

  LoadedConfig loaded;
  SyncConfig& config = loaded.config;
  std::vector<std::string> seen, unknown;
  for (const auto& [key, value] : doc->items()) {
    if (std::find(std::begin(KEYS), std::end(KEYS), key) == std::end(KEYS)) {
      if (std::find(unknown.begin(), unknown.end(), key) != unknown.end()) continue;
      // Recorded before the nesting check, so when the first value is too deep to keep, a later
      // repeat of the key does not take its place.
      unknown.push_back(key);
      // Writing a value out recurses once per level: one nested deeper than anyone writes by
      // hand is not kept.
      if (nesting_within(value, MAX_KEPT_NESTING)) {
        // Compact text on one line. The replace handler swaps invalid UTF-8 for a substitute
        // character where the default one would throw.
        loaded.unknown.emplace_back(
            key, value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
      }
      loaded.warnings.push_back(path.string() + ": unknown key " + quoted(key) +
                                " is skipped (did you mean " + quoted(nearest_word(key, KEYS)) +
                                "?)");
      continue;
    }
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      // Two values for one setting leave no way to tell which was meant, so neither is picked.
      return fail(path.string() + ": duplicate key " + quoted(key));
    }
    seen.push_back(key);

    // Starts out as success. The branches for listing, http, excludes and the booleans return
    // their errors themselves and leave it alone, so the test at the end of the loop passes for
    // them.
    Result<void> filled;
    const auto set_text = [&](std::string& field) -> Result<void> {
      auto v = read_string(value, key);
      if (!v) return std::unexpected(v.error());
      field = std::move(*v);
      return {};
    };
    const auto set_number = [&](std::uint64_t& field) -> Result<void> {
      auto v = read_unsigned(value, key);
      if (!v) return std::unexpected(v.error());
      field = *v;
      return {};
    };
    // Each name in KEYS needs a branch in this chain; one without would be accepted and then
    // ignored, with no warning.
    if (key == "serverUrl") filled = set_text(config.serverUrl);
    if (key == "email") filled = set_text(config.email);
    if (key == "password") filled = set_text(config.password);
    if (key == "passwordCommand") filled = set_text(config.passwordCommand);
    if (key == "localDir") filled = set_text(config.localDir);
    if (key == "remoteBase") filled = set_text(config.remoteBase);
    if (key == "caFile") filled = set_text(config.caFile);
    if (key == "intervalMs") filled = set_number(config.intervalMs);
    if (key == "uploadLimitBps") filled = set_number(config.uploadLimitBps);
    if (key == "downloadLimitBps") filled = set_number(config.downloadLimitBps);
    if (key == "maxDeletePercent") {
      filled = set_number(config.maxDeletePercent);
      // Tested after storing, which does no harm: a failure discards the whole record. 1 and 100
      // pass, 0 and 101 do not.
      if (filled && (config.maxDeletePercent < 1 || config.maxDeletePercent > 100)) {
        filled = fail("maxDeletePercent must be an integer from 1 to 100");
      }
    }
    if (key == "connections") filled = set_number(config.connections);
    if (key == "listing") {
      Result<TreeListing> listing = read_listing(value);
      if (!listing) return fail(path.string() + ": " + listing.error().message);
      config.listing = *listing;
    }
    if (key == "http") {
      Result<HttpVersion> http = read_http(value);
      if (!http) return fail(path.string() + ": " + http.error().message);
      config.http = *http;
    }
    if (key == "trashDays") filled = set_number(config.trashDays);
    if (key == "stallTimeoutMs") filled = set_number(config.stallTimeoutMs);
    if (key == "excludes") {
      auto list = read_string_list(value, key);
      if (!list) return fail(path.string() + ": " + list.error().message);
      config.excludes = std::move(*list);
    }
    if (key == "paused" || key == "detectMoves") {
      if (!value.is_boolean()) return fail(path.string() + ": " + key + " must be true or false");
      (key == "paused" ? config.paused : config.detectMoves) = value.get<bool>();
    }
    if (!filled) return fail(path.string() + ": " + filled.error().message);
  }
  // Done after the loop so that a missing key and an explicit 0 end up alike. A later save then
  // writes 30000 out, even if the file never held the key.
  if (config.intervalMs == 0) config.intervalMs = DEFAULT_INTERVAL_MS;
  const auto has = [&](std::string_view key) {
    return std::find(seen.begin(), seen.end(), key) != seen.end();
  };
  // Looks at which keys were present, so an empty password beside a command still warns. An empty
  // passwordCommand counts as not set, the same test the writer uses.
  if (has("password") && has("passwordCommand") && !config.passwordCommand.empty()) {
    loaded.warnings.push_back(path.string() +
                              ": both password and passwordCommand are set; passwordCommand is "
                              "used");
  }
  return loaded;
}

Result<SyncConfig> load_config(const fs::path& path) {
  Result<std::optional<LoadedConfig>> loaded = load_config_file(path);
  if (!loaded) return std::unexpected(loaded.error());
  // The outer Result carries failures and the inner optional a missing file; here the missing file
  // becomes a failure too, worded as the system's "no such file" error.
  if (!*loaded) return std::unexpected(io_error(path, ENOENT));
  return std::move((*loaded)->config);
}

std::string config_to_json_text(const SyncConfig& config,
                                const std::vector<std::pair<std::string, std::string>>& unknown) {
  // Insertion order is the order in the file. Settings equal to their default are left out, so
  // changing a default constant also changes what existing files without that key mean.
  ordered_json out = ordered_json::object();
  out["serverUrl"] = config.serverUrl;
  out["email"] = config.email;
  // Never both: the command replaces the password, which is then not stored at all.
  if (config.passwordCommand.empty()) out["password"] = config.password;
  out["localDir"] = config.localDir;
  if (!config.remoteBase.empty()) out["remoteBase"] = config.remoteBase;
  if (config.intervalMs != 0) out["intervalMs"] = config.intervalMs;
  if (!config.excludes.empty()) out["excludes"] = config.excludes;
  if (config.uploadLimitBps != 0) out["uploadLimitBps"] = config.uploadLimitBps;
  if (config.downloadLimitBps != 0) out["downloadLimitBps"] = config.downloadLimitBps;
  if (config.paused) out["paused"] = true;
  if (!config.caFile.empty()) out["caFile"] = config.caFile;
  if (config.maxDeletePercent != DEFAULT_MAX_DELETE_PERCENT) {
    out["maxDeletePercent"] = config.maxDeletePercent;
  }
  if (config.connections != DEFAULT_CONNECTIONS) out["connections"] = config.connections;
  if (config.listing != TreeListing::Auto) out["listing"] = listing_name(config.listing);
  if (config.trashDays != DEFAULT_TRASH_DAYS) out["trashDays"] = config.trashDays;
  if (!config.passwordCommand.empty()) out["passwordCommand"] = config.passwordCommand;
  if (!config.detectMoves) out["detectMoves"] = false;
  if (config.stallTimeoutMs != 0) out["stallTimeoutMs"] = config.stallTimeoutMs;
  if (config.http != HttpVersion::Auto) out["http"] = http_name(config.http);
  for (const auto& [key, text] : unknown) {
    // Read from a file that parsed, so it parses again; a known key is the record's to write.
    if (out.contains(key) || std::find(std::begin(KEYS), std::end(KEYS), key) != std::end(KEYS)) {
      continue;
    }
    Result<ordered_json> value = parse_json_strict(text);
    if (value) out[key] = std::move(*value);
  }
  return dump_json(out);
}

// The record is not checked here: a maxDeletePercent of 0 would be written and then refused by the
// next load. Leaving `unknown` at its default drops the extra keys the old file held.
Result<void> save_config(const fs::path& path, const SyncConfig& config,
                         const std::vector<std::pair<std::string, std::string>>& unknown) {
  // The file holds the password in the clear: owner-only from the moment it exists, and
  // replaced whole so a crash mid-write never loses the account's settings.
  return write_file_atomically(path, config_to_json_text(config, unknown),
                               fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace velto
