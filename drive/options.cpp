#include "drive/options.h"

#include <limits>
#include <utility>

#include "sync/core/text.h"
#include "sync/state/config.h"

namespace velto {

namespace {

bool is_flag_word(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

constexpr unsigned bit(Command command) { return 1u << static_cast<unsigned>(command); }

// The commands that resolve a configuration, and so read the flags that override it.
constexpr unsigned RESOLVING = bit(Command::Run) | bit(Command::Watch) | bit(Command::Status) |
                               bit(Command::Conflicts) | bit(Command::Resolve) |
                               bit(Command::History) | bit(Command::Trash) | bit(Command::Restore);
constexpr unsigned LOGIN = bit(Command::Login);
constexpr unsigned CHECK = bit(Command::Check);
// The commands that can print JSON for scripts.
constexpr unsigned JSON = bit(Command::Run) | bit(Command::Watch) | bit(Command::Status) |
                          bit(Command::Conflicts) | bit(Command::History);

// Caps typed in KiB/s become bytes per second; beyond what 64 bits hold they saturate.
std::uint64_t kib_to_bytes(std::uint64_t kib) {
  constexpr std::uint64_t LARGEST_EXACT = (std::uint64_t{1} << 54) - 1;
  if (kib > LARGEST_EXACT) return std::numeric_limits<std::uint64_t>::max();
  return kib * 1024;
}

std::uint64_t as_typed(std::uint64_t n) { return n; }

// Stores one flag's value in the options, or says why it cannot be used. `ignored` takes a
// line for a value that is dropped.
using Setter = Result<void> (*)(Options& options, std::string_view name, const std::string& value,
                                std::vector<std::string>& ignored);

template <std::optional<std::string> Options::*FIELD>
Result<void> text(Options& options, std::string_view, const std::string& value,
                  std::vector<std::string>&) {
  options.*FIELD = value;
  return {};
}

// A number that does not parse leaves the flag out, as if it had not been given, and says so.
template <std::optional<std::uint64_t> Options::*FIELD,
          std::uint64_t (*CONVERT)(std::uint64_t) = as_typed>
Result<void> number(Options& options, std::string_view name, const std::string& value,
                    std::vector<std::string>& ignored) {
  if (const std::optional<std::uint64_t> n = parse_unsigned(value)) {
    options.*FIELD = CONVERT(*n);
  } else if (value == "true") {
    ignored.push_back("--" + std::string(name) +
                      " needs a whole number after it; the flag is ignored");
  } else {
    ignored.push_back("--" + std::string(name) + " takes a whole number, not " + quoted(value) +
                      "; the flag is ignored");
  }
  return {};
}

// A flag that is its own yes: a value would read as if "false" could be said.
template <bool Options::*FIELD>
Result<void> yes(Options& options, std::string_view name, const std::string& value,
                 std::vector<std::string>&) {
  if (value != "true") return fail("--" + std::string(name) + " takes no value");
  options.*FIELD = true;
  return {};
}

Result<void> excludes(Options& options, std::string_view, const std::string& value,
                      std::vector<std::string>&) {
  options.excludes = split_excludes(value);
  return {};
}

Result<void> connections(Options& options, std::string_view, const std::string& value,
                         std::vector<std::string>&) {
  const std::optional<std::uint64_t> n = parse_unsigned(value);
  if (!n || !connections_in_range(*n)) {
    return fail("--" + CONNECTIONS_RANGE + ", not " + quoted(value));
  }
  options.connections = *n;
  return {};
}

// An instance name becomes a file name beside the default configuration, and a systemd unit
// instance: letters, digits, ".", "_" and "-", not starting with ".", so it can neither name
// another folder nor a hidden file.
Result<void> instance(Options& options, std::string_view name, const std::string& value,
                      std::vector<std::string>&) {
  const bool plain =
      !value.empty() && value.front() != '.' &&
      value.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos;
  if (!plain) {
    return fail("--" + std::string(name) +
                " takes a name of letters, digits, \".\", \"_\" and \"-\" that does not start "
                "with \".\", not " +
                quoted(value));
  }
  options.instance = value;
  return {};
}

struct Flag {
  std::string_view name;
  std::string_view takes;  // the value as the help names it; "" for a flag that takes none
  unsigned read_by;        // the commands that read it
  Setter set;
};

// Every flag of the program.
constexpr Flag FLAGS[] = {
    {"config", "FILE", RESOLVING | LOGIN | CHECK, text<&Options::config>},
    {"instance", "NAME", RESOLVING | LOGIN | CHECK, instance},
    {"server", "URL", RESOLVING | LOGIN | CHECK, text<&Options::server>},
    {"email", "E", RESOLVING | LOGIN | CHECK, text<&Options::email>},
    {"password", "P", RESOLVING | LOGIN | CHECK, text<&Options::password>},
    {"password-command", "CMD", RESOLVING | LOGIN | CHECK, text<&Options::password_command>},
    {"dir", "PATH", RESOLVING | LOGIN | CHECK, text<&Options::dir>},
    {"remote-base", "SUB", RESOLVING | LOGIN | CHECK, text<&Options::remote_base>},
    {"ca-file", "PATH", RESOLVING | LOGIN | CHECK, text<&Options::ca_file>},
    {"interval", "MS", RESOLVING, number<&Options::interval_ms>},
    {"exclude", "\"a,b,c\"", RESOLVING, excludes},
    {"up-limit", "KBPS", RESOLVING, number<&Options::upload_limit_bps, kib_to_bytes>},
    {"down-limit", "KBPS", RESOLVING, number<&Options::download_limit_bps, kib_to_bytes>},
    {"connections", "N", RESOLVING, connections},
    {"path", "PATH", bit(Command::Resolve) | bit(Command::Restore), text<&Options::path>},
    {"keep", "local|remote|both", bit(Command::Resolve), text<&Options::keep>},
    {"limit", "N", bit(Command::History), number<&Options::limit>},
    {"dry-run", "", bit(Command::Run), yes<&Options::dry_run>},
    {"allow-mass-delete", "", bit(Command::Run), yes<&Options::allow_mass_delete>},
    {"at", "TIME", bit(Command::Restore), text<&Options::at>},
    {"json", "", JSON, yes<&Options::json>},
    {"all", "", bit(Command::Resolve), yes<&Options::all>},
};

const Flag* find_flag(std::string_view name) {
  for (const Flag& flag : FLAGS) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// The flag as a message shows it: as typed, or quoted when it holds what a terminal would not
// show plainly.
std::string shown(const std::string& word) {
  const std::string in_quotes = quoted(word);
  return in_quotes == "\"" + word + "\"" ? word : in_quotes;
}

}  // namespace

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

namespace {

// Every command that reads flags, by its word.
constexpr std::pair<std::string_view, Command> COMMANDS[] = {
    {"run", Command::Run},         {"watch", Command::Watch},         {"login", Command::Login},
    {"status", Command::Status},   {"conflicts", Command::Conflicts}, {"resolve", Command::Resolve},
    {"history", Command::History}, {"trash", Command::Trash},         {"restore", Command::Restore},
    {"check", Command::Check},
};

}  // namespace

std::optional<Command> command_named(std::string_view word) {
  for (const auto& [name, command] : COMMANDS) {
    if (name == word) return command;
  }
  return std::nullopt;
}

std::vector<std::string_view> command_words() {
  std::vector<std::string_view> words;
  for (const auto& entry : COMMANDS) words.push_back(entry.first);
  return words;
}

std::vector<std::string_view> known_flags() {
  std::vector<std::string_view> names;
  for (const Flag& flag : FLAGS) names.push_back(flag.name);
  return names;
}

std::optional<std::string> unknown_flag(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!is_flag_word(args[i])) continue;
    const std::string name = args[i].substr(2);
    if (find_flag(name) != nullptr) continue;
    // "--server=URL": the name is the part before "=", and the value is a word of its own.
    const std::size_t equals = name.find('=');
    const std::string base = name.substr(0, equals);
    std::string typed = "--" + base;
    if (equals != std::string::npos) typed += "=…";
    const Flag& nearest = *find_flag(nearest_word(base, known_flags()));
    std::string suggestion = "--" + std::string(nearest.name);
    if (equals != std::string::npos && !nearest.takes.empty()) {
      suggestion += " " + std::string(nearest.takes);
    }
    return "unknown flag: " + shown(typed) + " (did you mean " + suggestion + "?)";
  }
  return std::nullopt;
}

Result<ReadOptions> read_options(Command command, const FlagMap& flags) {
  ReadOptions out;
  for (const Flag& flag : FLAGS) {
    if ((flag.read_by & bit(command)) == 0) continue;
    const auto given = flags.find(std::string(flag.name));
    if (given == flags.end()) continue;
    Result<void> set = flag.set(out.options, flag.name, given->second, out.ignored);
    if (!set) return std::unexpected(set.error());
  }
  if (out.options.password && out.options.password_command) {
    return fail("--password and --password-command both give the password; give one");
  }
  if (out.options.config && out.options.instance) {
    return fail("--config and --instance both name the configuration file; give one");
  }
  return out;
}

}  // namespace velto
