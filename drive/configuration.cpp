/*
 * Turns a configuration file and command-line flags into the one SyncConfig that a command works
 * with. read_config_file picks and loads the file, resolve_config lays the flags over it, fills
 * gaps, makes paths absolute and checks the result, and take_password then runs a password command
 * if one is set. That last step is separate, so commands that need no password never start the
 * command. Problems come back as messages and the caller decides whether to stop.
 */
#include "drive/configuration.h"

#include <utility>

#include "drive/password_command.h"
#include "sync/core/files.h"
#include "sync/core/text.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace fs = std::filesystem;

// A returned text is the problem and nullopt means the file could be read. The contents are not
// examined here.
std::optional<std::string> unreadable_ca_file(const std::string& path) {
  const Result<std::string> text = read_file(path);
  if (!text) return "cannot read the CA file " + text.error().message;
  return std::nullopt;
}

std::optional<std::string> unsafe_remote_base(const std::string& base) {
  for (const std::string& segment : split_clean(base)) {
    // True for a segment made up only of dots, such as "." or "..", which could lead out of the
    // base folder. A name like ".photos" has another character and passes.
    if (segment.find_first_not_of('.') == std::string::npos) {
      return "remote base " + quoted(base) + " may not contain a \"" + segment + "\" segment";
    }
  }
  return std::nullopt;
}

std::string absolute_folder(const std::string& folder) {
  std::error_code ec;
  // Works on the path alone, so the folder need not exist yet: started in /srv, "data" becomes
  // "/srv/data". If the current folder cannot be determined, the text is returned as it was.
  const fs::path absolute = fs::absolute(fs::path(folder), ec);
  if (ec) return folder;
  return to_valid_utf8(absolute.string());
}

fs::path instance_config_path(const std::string& name) {
  // The name "photos" gives photos.json in the same folder as the default configuration file.
  return default_config_path().parent_path() / (name + ".json");
}

Result<void> take_password(SyncConfig& config) {
  if (config.passwordCommand.empty()) return {};
  Result<std::string> password =
      run_password_command(config.passwordCommand, password_command_timeout());
  // Leaves `config` untouched on failure; on success the printed password replaces the one held.
  if (!password) return std::unexpected(password.error());
  config.password = std::move(*password);
  return {};
}

Result<ConfigFile> read_config_file(const Options& options) {
  ConfigFile file;
  // --config wins when --instance is given as well.
  file.path = options.config     ? fs::path(*options.config)
              : options.instance ? instance_config_path(*options.instance)
                                 : default_config_path();
  Result<std::optional<LoadedConfig>> loaded = load_config_file(file.path);
  if (!loaded) return std::unexpected(loaded.error());
  // Stays empty when there is no such file. That is not an error here, since the flags alone may
  // be enough for resolve_config.
  file.loaded = std::move(*loaded);
  return file;
}

Result<SyncConfig> resolve_config(const Options& options, const ConfigFile& file,
                                  bool password_required) {
  SyncConfig config = file.loaded ? file.loaded->config : SyncConfig{};
  // Flags count by being present, not by their content, so an empty value also replaces what the
  // file holds.
  if (options.server) config.serverUrl = *options.server;
  if (options.email) config.email = *options.email;
  // A password given one way replaces the other way for this run.
  if (options.password) {
    config.password = *options.password;
    config.passwordCommand.clear();
  }
  if (options.password_command) {
    config.passwordCommand = *options.password_command;
    config.password.clear();
  }
  if (options.dir) config.localDir = *options.dir;
  if (options.remote_base) config.remoteBase = *options.remote_base;
  if (options.interval_ms) config.intervalMs = *options.interval_ms;
  if (options.excludes) config.excludes = *options.excludes;
  if (options.upload_limit_bps) config.uploadLimitBps = *options.upload_limit_bps;
  if (options.download_limit_bps) config.downloadLimitBps = *options.download_limit_bps;
  if (options.ca_file) config.caFile = *options.ca_file;
  // Runs after the flags are applied, so an interval of 0 from either source becomes the default.
  if (config.intervalMs == 0) config.intervalMs = DEFAULT_INTERVAL_MS;
  if (options.connections) {
    config.connections = *options.connections;
  } else if (config.connections != DEFAULT_CONNECTIONS &&
             !connections_in_range(config.connections)) {
    // DEFAULT_CONNECTIONS asks for as many as the server's answer time calls for.
    return fail(file.path.string() + ": " + CONNECTIONS_RANGE);
  }

  if (config.localDir.empty()) {
    std::error_code ec;
    // If the current folder cannot be read, localDir stays empty and no error is raised at this
    // point.
    const fs::path cwd = fs::current_path(ec);
    if (!ec) config.localDir = to_valid_utf8(cwd.string());
  } else {
    config.localDir = absolute_folder(config.localDir);
  }
  if (!config.caFile.empty()) config.caFile = absolute_folder(config.caFile);

  // Without its file, the likely cause is a file name or instance name mistyped: it is named.
  std::string missing_file;
  if (!file.loaded) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(file.path, ec);
    missing_file = "; there is no configuration file " + (ec ? file.path : absolute).string();
  }
  if (config.serverUrl.empty() || config.email.empty()) {
    return fail("missing --server / --email (or run `velto-drive login` first)" + missing_file);
  }
  // A password command satisfies this check without being run, so its failure shows up only in
  // take_password.
  if (password_required && config.password.empty() && config.passwordCommand.empty()) {
    return fail("no password — pass --password or run `velto-drive login`" + missing_file);
  }
  if (auto message = unsafe_remote_base(config.remoteBase)) return fail(*message);
  if (!config.caFile.empty()) {
    if (auto message = unreadable_ca_file(config.caFile)) return fail(*message);
  }
  return config;
}

}  // namespace velto
