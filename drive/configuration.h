#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "drive/options.h"
#include "sync/core/error.h"
#include "sync/state/config.h"

namespace velto {

// The configuration file of an instance: "<name>.json" beside the default configuration file.
std::filesystem::path instance_config_path(const std::string& name);

// The configuration file a command reads: the one --config names, the one of --instance, or
// the default one.
struct ConfigFile {
  std::filesystem::path path;
  std::optional<LoadedConfig> loaded;  // nothing when there is no file
};

// Reads the file. Fails, with its path and what is wrong, when it exists but cannot be used:
// such a file is neither taken as empty nor ever written over.
[[nodiscard]] Result<ConfigFile> read_config_file(const Options& options);

// The configuration a command works with: the file's record (an empty one without a file)
// under the options, with the defaults filled in and checked. A password required may come
// from a passwordCommand, which is not run here (take_password runs it). Writes nothing. When
// the account or the password is missing and there is no file, the message names the file
// with its full path.
[[nodiscard]] Result<SyncConfig> resolve_config(const Options& options, const ConfigFile& file,
                                                bool password_required);

// Fills in the password from the configuration's passwordCommand, when it has one: runs it
// (run_password_command) and fails with its message.
[[nodiscard]] Result<void> take_password(SyncConfig& config);

// The absolute form of a folder or file typed by the user, against the working directory,
// without following links; unchanged when the working directory cannot be read.
std::string absolute_folder(const std::string& folder);

// Why the CA file at `path` cannot be used (it cannot be read), or nothing when it can.
std::optional<std::string> unreadable_ca_file(const std::string& path);

// Why a remote base cannot be used (a "..", or dots-only, segment would climb out of the
// account folder), or nothing when it is fine.
std::optional<std::string> unsafe_remote_base(const std::string& base);

}  // namespace velto
