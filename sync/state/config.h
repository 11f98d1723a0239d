#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/error.h"
#include "sync/core/records.h"

namespace velto {

inline constexpr std::uint64_t DEFAULT_MAX_DELETE_PERCENT = 50;
// Days the trash keeps what the sync removed from the local folder, unless configured
// otherwise; 0 turns the trash off.
inline constexpr std::uint64_t DEFAULT_TRASH_DAYS = 30;
// Requests a pass sends at once unless configured otherwise: 0, as many as the server's
// round trip calls for. At most MAX_CONNECTIONS.
inline constexpr std::uint64_t DEFAULT_CONNECTIONS = 0;
inline constexpr std::uint64_t MAX_CONNECTIONS = 16;
// "connections must be an integer from 1 to 16": what a value outside the range is told.
extern const std::string CONNECTIONS_RANGE;
// Whether a pass may use `connections` connections.
bool connections_in_range(std::uint64_t connections);

// The persisted configuration; field names are its JSON keys, in file order.
struct SyncConfig {
  std::string serverUrl;
  std::string email;
  std::string password;
  std::string localDir;
  std::string remoteBase;
  std::uint64_t intervalMs = 0;
  std::vector<std::string> excludes;
  std::uint64_t uploadLimitBps = 0;
  std::uint64_t downloadLimitBps = 0;
  bool paused = false;
  // A PEM file of the authorities that vouch for the server, in place of the system's; "" for
  // the system's.
  std::string caFile;
  // A pass stops before deleting more than this share of the synchronised files on one
  // side (100 lets every deletion through).
  std::uint64_t maxDeletePercent = DEFAULT_MAX_DELETE_PERCENT;
  // Requests a pass sends at once, 1 to MAX_CONNECTIONS; 0 lets each pass choose from the
  // quickest answers of the server.
  std::uint64_t connections = DEFAULT_CONNECTIONS;
  // How the server's tree is listed; "auto", "infinity" or "folders" in the file.
  TreeListing listing = TreeListing::Auto;
  // Days a file the sync deletes or replaces locally is kept in the trash; 0: not kept.
  std::uint64_t trashDays = DEFAULT_TRASH_DAYS;
  // A command line whose first line of output is the password, run in place of storing one;
  // "" for `password`. Written instead of `password` when set.
  std::string passwordCommand{};
  // A file or folder moved or renamed on one side is moved on the other, instead of sent
  // again and deleted where it was.
  bool detectMoves = true;
  // Milliseconds a request may move no byte before it is dropped and sent again; 0 for
  // DEFAULT_STALL_TIMEOUT_MS. Never more than the request time-out (600 s).
  std::uint64_t stallTimeoutMs = 0;
  // Which HTTP requests over https travel by; "auto", "1.1" or "2" in the file.
  HttpVersion http = HttpVersion::Auto;
  friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

inline constexpr std::uint64_t DEFAULT_INTERVAL_MS = 30000;
inline constexpr std::uint64_t DEFAULT_STALL_TIMEOUT_MS = 60000;

// The user's home folder, when the platform names one.
std::optional<std::filesystem::path> home_folder();

// <configuration folder>/velto-sync/config.json; composes a path and creates nothing.
std::filesystem::path default_config_path();

// What a configuration file held: its record, and a line for each unknown key, which is
// skipped: "{path}: unknown key "maxDeletePct" is skipped (did you mean "maxDeletePercent"?)",
// and for a password given both ways: "{path}: both password and passwordCommand are set;
// passwordCommand is used".
struct LoadedConfig {
  SyncConfig config;
  std::vector<std::string> warnings;
  // The unknown keys, each with its value as JSON text (the first of a repeated key), in file
  // order: what a rewrite of the file keeps. A value nested more than 64 levels deep is not.
  std::vector<std::pair<std::string, std::string>> unknown;
};

// Reads the file strictly: a known key twice, a wrong type, null, a number that is not an
// integer within 0..2^64-1, trailing data or a byte-order mark is an error; unknown keys are
// skipped. intervalMs 0 becomes 30000; maxDeletePercent must be 1 to 100; listing must be one of
// its three names, http one of its three. connections is taken as any such integer: its range is
// for the caller to check. Nothing when there is no file (nor folder) at `path`; any other
// failure reads "{path}: {what is wrong}", with the line and column of a JSON syntax error.
[[nodiscard]] Result<std::optional<LoadedConfig>> load_config_file(
    const std::filesystem::path& path);

// As load_config_file, with a missing file an error too and the warnings dropped.
[[nodiscard]] Result<SyncConfig> load_config(const std::filesystem::path& path);

// Writes the file in the house layout (passwordCommand, when set, in place of password, so
// that the two never stand side by side), readable by its owner only, replacing any old file
// atomically; missing folders are created. The `unknown` keys of a file read before (as
// LoadedConfig holds them) follow the known ones, unchanged.
[[nodiscard]] Result<void> save_config(
    const std::filesystem::path& path, const SyncConfig& config,
    const std::vector<std::pair<std::string, std::string>>& unknown = {});

// The configuration as JSON text, exactly as save_config writes it.
std::string config_to_json_text(
    const SyncConfig& config, const std::vector<std::pair<std::string, std::string>>& unknown = {});

}  // namespace velto
