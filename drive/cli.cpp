#include "drive/cli.h"

#include <unistd.h>

#include <limits>

#include "drive/commands.h"
#include "drive/version.h"
#include "sync/core/files.h"
#include "sync/core/text.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace fs = std::filesystem;

const std::string_view HELP_TEXT =
    "velto-drive — Velto Drive desktop sync (headless CLI)\n"
    "\n"
    "Usage:\n"
    "  velto-drive               watch headless when a config exists, else show this help\n"
    "  velto-drive login     [--server URL --email E --password P --dir PATH] [--remote-base "
    "SUB] [--config FILE]\n"
    "  velto-drive run       [--config FILE] [--server/--email/--password/--dir/--remote-base "
    "overrides]\n"
    "  velto-drive watch     [--interval MS] [--config FILE]\n"
    "  velto-drive status    [--config FILE]\n"
    "  velto-drive conflicts [--config FILE]                     list unresolved conflicts\n"
    "  velto-drive resolve   --path PATH --keep local|remote|both   settle one conflict\n"
    "  velto-drive history   [--limit N] [--config FILE]         recent sync activity\n"
    "\n"
    "Options that apply to run/watch (persisted into the config):\n"
    "  --exclude \"a,b,c\"     selective sync: comma-separated exclude patterns (e.g. "
    "\"*.tmp,node_modules\")\n"
    "  --up-limit KBPS        upload bandwidth cap in KiB/s (0 = unlimited)\n"
    "  --down-limit KBPS      download bandwidth cap in KiB/s (0 = unlimited)\n"
    "\n"
    "Config defaults to `$XDG_CONFIG_HOME/velto-sync/config.json`. DAV uses HTTP Basic auth.\n"
    "For a tray app with the same sync built in, install Velto Desktop.\n"
    "\n"
    "More options:\n"
    "  velto-drive --version  print the program's name and version\n"
    "  --allow-mass-delete    run: let this one pass delete more than maxDeletePercent allows\n"
    "  --dry-run              run: show what the pass would do, and change nothing\n"
    "  --ca-file PATH         trust only the certificate authorities in this PEM file (login "
    "stores it)\n"

    "  --connections N        run/watch: requests sent at once, 1-16 (default: by round trip)";

namespace {

constexpr std::string_view HEADLESS_BANNER =
    "• Velto Drive (headless sync). For a tray app, install Velto Desktop.\n";

bool is_flag_word(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

// Caps typed in KiB/s become bytes per second; beyond what 64 bits hold they saturate.
std::uint64_t kib_to_bytes(std::uint64_t kib) {
  constexpr std::uint64_t LARGEST_EXACT = (std::uint64_t{1} << 54) - 1;
  if (kib > LARGEST_EXACT) return std::numeric_limits<std::uint64_t>::max();
  return kib * 1024;
}

void print_help() { std::cout << HELP_TEXT << '\n'; }

}  // namespace

std::optional<std::string> unreadable_ca_file(const std::string& path) {
  const Result<std::string> text = read_file(path);
  if (!text) return "cannot read the CA file " + text.error().message;
  return std::nullopt;
}

std::optional<std::string> unsafe_remote_base(const std::string& base) {
  for (const std::string& segment : split_clean(base)) {
    if (segment.find_first_not_of('.') == std::string::npos) {
      return "remote base " + quoted(base) + " may not contain a \"" + segment + "\" segment";
    }
  }
  return std::nullopt;
}

Arguments split_args(const std::vector<std::string>& args) {
  Arguments out;
  out.command = args.front();
  for (std::size_t i = 1; i < args.size();) {
    if (!is_flag_word(args[i])) {
      ++i;
      continue;
    }
    std::string name = args[i].substr(2);
    if (i + 1 < args.size() && !is_flag_word(args[i + 1])) {
      out.flags.insert_or_assign(std::move(name), args[i + 1]);
      i += 2;
    } else {
      out.flags.insert_or_assign(std::move(name), "true");
      i += 1;
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string> split_excludes(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        trim_unicode(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string absolute_folder(const std::string& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(folder), ec);
  if (ec) return folder;
  return to_valid_utf8(absolute.string());
}

Result<std::pair<SyncConfig, fs::path>> resolve_config(const FlagMap& flags,
                                                       bool password_required) {
  const auto flag = [&](const char* name) -> const std::string* {
    const auto it = flags.find(name);
    return it == flags.end() ? nullptr : &it->second;
  };

  const fs::path path = flag("config") ? fs::path(*flag("config")) : default_config_path();
  SyncConfig config = load_config(path).value_or(SyncConfig{});

  if (auto v = flag("server")) config.serverUrl = *v;
  if (auto v = flag("email")) config.email = *v;
  if (auto v = flag("password")) config.password = *v;
  if (auto v = flag("dir")) config.localDir = *v;
  if (auto v = flag("remote-base")) config.remoteBase = *v;
  if (auto v = flag("interval")) {
    if (auto n = parse_unsigned(*v)) config.intervalMs = *n;
  }
  if (auto v = flag("exclude")) config.excludes = split_excludes(*v);
  if (auto v = flag("up-limit")) {
    if (auto n = parse_unsigned(*v)) config.uploadLimitBps = kib_to_bytes(*n);
  }
  if (auto v = flag("down-limit")) {
    if (auto n = parse_unsigned(*v)) config.downloadLimitBps = kib_to_bytes(*n);
  }
  if (auto v = flag("ca-file")) config.caFile = *v;
  if (config.intervalMs == 0) config.intervalMs = DEFAULT_INTERVAL_MS;
  const std::string connections_range =
      "connections must be an integer from 1 to " + std::to_string(MAX_CONNECTIONS);
  if (auto v = flag("connections")) {
    const std::optional<std::uint64_t> n = parse_unsigned(*v);
    if (!n || *n < 1 || *n > MAX_CONNECTIONS) {
      return fail("--" + connections_range + ", not " + quoted(*v));
    }
    config.connections = *n;
  } else if (config.connections > MAX_CONNECTIONS) {
    return fail(path.string() + ": " + connections_range);
  }

  if (config.localDir.empty()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) config.localDir = to_valid_utf8(cwd.string());
  } else {
    config.localDir = absolute_folder(config.localDir);
  }
  if (!config.caFile.empty()) config.caFile = absolute_folder(config.caFile);

  if (config.serverUrl.empty() || config.email.empty()) {
    return fail("missing --server / --email (or run `velto-drive login` first)");
  }
  if (password_required && config.password.empty()) {
    return fail("no password — pass --password or run `velto-drive login`");
  }
  if (auto message = unsafe_remote_base(config.remoteBase)) return fail(*message);
  if (!config.caFile.empty()) {
    if (auto message = unreadable_ca_file(config.caFile)) return fail(*message);
  }
  return std::make_pair(std::move(config), path);
}

int run_cli(const std::vector<std::string>& args) {
  // Progress must show at once when the output is a pipe or a log.
  std::cout << std::unitbuf;

  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!is_valid_utf8(args[i])) {
      fatal<void>(fail("argument " + std::to_string(i + 1) + " is not valid UTF-8"));
    }
  }

  if (args.empty()) {
    auto resolved = resolve_config({}, true);
    if (!resolved) {
      print_help();
      return 0;
    }
    std::cerr << HEADLESS_BANNER;
    run_watch(resolved->first);
  }

  const Arguments parsed = split_args(args);
  const std::string& command = parsed.command;
  if (command == "run") {
    run(parsed.flags);
  } else if (command == "watch") {
    watch(parsed.flags);
  } else if (command == "login") {
    cmd_login(parsed.flags);
  } else if (command == "status") {
    status(parsed.flags);
  } else if (command == "conflicts") {
    conflicts(parsed.flags);
  } else if (command == "resolve") {
    resolve(parsed.flags);
  } else if (command == "history") {
    history(parsed.flags);
  } else if (command == "help" || command == "--help" || command == "-h") {
    print_help();
  } else if (command == "version" || command == "--version") {
    std::cout << "velto-drive " << VERSION << '\n';
  } else {
    std::cerr << "unknown command: " << command << '\n';
    print_help();
    return 2;
  }
  return 0;
}

}  // namespace velto
