#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/error.h"
#include "sync/transport/webdav.h"

namespace velto::test {

// What the fixtures share to run the WebDAV servers they start as child processes.

// The user a server runs as when the tests run as root.
inline constexpr std::string_view SERVER_USER = "www-data";
// How long a server may take to answer its first request.
inline constexpr std::chrono::seconds STARTUP_LIMIT{30};

// The full path of an installed program, looked up in the usual system folders; "" when it is
// not installed.
std::string find_program(std::string_view name);
// The whole file; "" when it cannot be read (logs that may never have been written).
std::string read_all(const std::filesystem::path& path);
// Runs a program with its output in `log`; returns its exit status (-1 when it did not run).
int run_program(const std::vector<std::string>& args, const std::filesystem::path& log);

// The account a server process runs as, when it is not us.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};
// SERVER_USER when we are root and it exists; nothing otherwise.
std::optional<Account> server_user();
// Gives `account` every file and folder from just below `top` down to `path`, so that a server
// running as that account may change them later; a failed change fails the test.
void give_path(const std::filesystem::path& top, const std::filesystem::path& path,
               const Account& account);

// Starts `args` in its own process group with its output in `log`, as `account` when given.
// The child gets SIGTERM when we die, so no server outlives a crashed test. -1 when fork failed.
pid_t spawn_server(const std::vector<std::string>& args, const std::filesystem::path& log,
                   const std::optional<Account>& account = std::nullopt);

// Waits up to STARTUP_LIMIT until a client made by `client` passes `check_auth` (a PROPFIND).
// When the server `pid` ends first it is reaped and `pid` becomes -1. The error names the
// server by `name` and quotes its `logs`.
[[nodiscard]] Result<void> wait_until_answering(pid_t& pid, std::string_view name,
                                                const std::function<WebDavClient()>& client,
                                                const std::vector<std::filesystem::path>& logs);
// SIGTERM to `pid`, then after a while SIGKILL to its whole process group; reaps it.
void stop_server(pid_t pid);

// The same changes on disk for every server, as another client would make them; a failure
// fails the test.
void make_folders(const std::filesystem::path& path);
void remove_tree(const std::filesystem::path& path);
// Removes everything inside `folder`, keeping the folder.
void empty_folder(const std::filesystem::path& folder);

}  // namespace velto::test
