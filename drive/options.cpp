/*
 * Turns command-line words into typed options by way of one table. split_args cuts the words into
 * a command and a map of flag texts without judging them; read_options then walks FLAGS and, for
 * the flags its command reads, runs the setter that parses the text into a field of Options. A
 * setter stores the value, fails the whole read, or notes a line for a value it drops. The lookup
 * functions use the same table, so help and parsing cannot list different flags. read_options
 * passes over flags the command does not read without a word; known_flags and reads_flag let a
 * caller find them.
 */
#include "drive/options.h"

#include <limits>
#include <utility>

#include "sync/core/text.h"
#include "sync/state/config.h"

namespace velto {

namespace {

// A bare "--" counts too, as a flag with an empty name. A single dash does not, so "-5" is taken
// as a value.
bool is_flag_word(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

// Gives each command its own bit, so that a set of commands fits in one unsigned: a command
// numbered 3 becomes 8. The enum's values must stay below the number of bits in an unsigned, since
// a larger shift is undefined.
constexpr unsigned bit(Command command) { return 1u << static_cast<unsigned>(command); }

// The commands that resolve a configuration, and so read the flags that override it.
constexpr unsigned RESOLVING = bit(Command::Run) | bit(Command::Watch) | bit(Command::Status) |
                               bit(Command::Conflicts) | bit(Command::Resolve) |
                               bit(Command::History) | bit(Command::Trash) | bit(Command::Restore);
// Login and check stay out of RESOLVING, so the table can give them the account and folder flags
// without those that tune a pass, such as --interval.
constexpr unsigned LOGIN = bit(Command::Login);
constexpr unsigned CHECK = bit(Command::Check);
// The commands that can print JSON for scripts.
constexpr unsigned JSON = bit(Command::Run) | bit(Command::Watch) | bit(Command::Status) |
                          bit(Command::Conflicts) | bit(Command::History) | bit(Command::Trash);

// Caps typed in KiB/s become bytes per second; beyond what 64 bits hold they saturate.
std::uint64_t kib_to_bytes(std::uint64_t kib) {
  // The largest count whose product still fits: (2^54 - 1) * 1024 is 2^64 - 1024. One more would
  // wrap round to 0, which means unlimited.
  constexpr std::uint64_t LARGEST_EXACT = (std::uint64_t{1} << 54) - 1;
  if (kib > LARGEST_EXACT) return std::numeric_limits<std::uint64_t>::max();
  return kib * 1024;
}

// Stores one flag's value in the options, or says why it cannot be used. `ignored` takes a
// line for a value that is dropped.
using Setter = Result<void> (*)(Options& options, std::string_view name, const std::string& value,
                                std::vector<std::string>& ignored);

// The field is a template argument, so each one gets a plain function that fits the Setter pointer
// and can stand in the constexpr table. The text is stored unchecked, and an empty one still
// counts as given.
template <std::optional<std::string> Options::*FIELD>
Result<void> text(Options& options, std::string_view, const std::string& value,
                  std::vector<std::string>&) {
  options.*FIELD = value;
  return {};
}

// A number that does not parse leaves the flag out, as if it had not been given, and says so.
std::string not_a_number(std::string_view name, const std::string& value) {
  // split_args stores "true" for a flag with no value after it, so here that text means the number
  // is missing, and the message asks for one instead of quoting a word the user did not type.
  if (value == "true") {
    return "--" + std::string(name) + " needs a whole number after it; the flag is ignored";
  }
  return "--" + std::string(name) + " takes a whole number, not " + quoted(value) +
         "; the flag is ignored";
}

// Returns success even when the text does not parse: the field stays unset, the line goes to
// `ignored`, and the other flags are still read.
template <std::optional<std::uint64_t> Options::*FIELD>
Result<void> number(Options& options, std::string_view name, const std::string& value,
                    std::vector<std::string>& ignored) {
  if (const std::optional<std::uint64_t> n = parse_unsigned(value)) {
    options.*FIELD = *n;
  } else {
    ignored.push_back(not_a_number(name, value));
  }
  return {};
}

// A cap that does not parse leaves the configuration's cap in force; which one that is, the
// command says once it has read the configuration.
template <std::optional<std::uint64_t> Options::*FIELD, bool UPLOAD>
Result<void> cap(Options& options, std::string_view name, const std::string& value,
                 std::vector<std::string>&) {
  // "512" becomes 524288 bytes per second. A value that fails goes to ignored_caps and not to
  // `ignored`, with UPLOAD telling the direction, because ignored_cap_line can finish the sentence
  // only when the configured cap is known.
  if (const std::optional<std::uint64_t> n = parse_unsigned(value)) {
    options.*FIELD = kib_to_bytes(*n);
  } else {
    options.ignored_caps.push_back(Options::IgnoredCap{UPLOAD, not_a_number(name, value)});
  }
  return {};
}

// A flag that is its own yes: a value would read as if "false" could be said.
template <bool Options::*FIELD>
Result<void> yes(Options& options, std::string_view name, const std::string& value,
                 std::vector<std::string>&) {
  // "true" is what split_args stores for a flag standing alone. In "run --dry-run now" the word
  // "now" is taken as the flag's value, and the command fails here instead of dropping it.
  if (value != "true") return fail("--" + std::string(name) + " takes no value");
  options.*FIELD = true;
  return {};
}

Result<void> excludes(Options& options, std::string_view, const std::string& value,
                      std::vector<std::string>&) {
  options.excludes = split_excludes(value);
  return {};
}

// Unlike number, a bad value here fails the read instead of being left out. The message puts the
// dashes directly before CONNECTIONS_RANGE, so that text has to begin with the flag's name.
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
  // The order of the tests matters: front() on an empty string is undefined, so emptiness is ruled
  // out first.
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
  // "photos.json" would read photos.json.json: the file name was meant, and its name is asked.
  constexpr std::string_view SUFFIX = ".json";
  // The size test leaves at least one character before the suffix for the message to suggest:
  // "photos.json" gives "photos", and the user reads that --instance photos reads photos.json.
  if (value.size() > SUFFIX.size() && value.ends_with(SUFFIX)) {
    const std::string bare = value.substr(0, value.size() - SUFFIX.size());
    return fail("--" + std::string(name) + " takes the name of a configuration, not its file: " +
                "--" + std::string(name) + " " + bare + " reads " + value);
  }
  options.instance = value;
  return {};
}

// One row of the table below. The texts are views, and flag_named, flags_read_by and known_flags
// hand them out, so they must point at string literals, which live as long as the program.
struct Flag {
  std::string_view name;
  std::string_view takes;  // the value as the help names it; "" for a flag that takes none
  unsigned read_by;        // the commands that read it
  Setter set;
  std::string_view about;  // what it does, as a command's help says it
};

// Every flag of the program.
constexpr Flag FLAGS[] = {
    {"config", "FILE", RESOLVING | LOGIN | CHECK, text<&Options::config>,
     "the configuration file (default: $XDG_CONFIG_HOME/velto-sync/config.json)"},
    {"instance", "NAME", RESOLVING | LOGIN | CHECK, instance,
     "the configuration NAME.json beside the default one (velto-drive@NAME.service)"},
    {"server", "URL", RESOLVING | LOGIN | CHECK, text<&Options::server>,
     "the server: scheme, host and port, as in https://dav.example.com"},
    {"email", "E", RESOLVING | LOGIN | CHECK, text<&Options::email>,
     "the account's e-mail address"},
    {"password", "P", RESOLVING | LOGIN | CHECK, text<&Options::password>,
     "the account's password"},
    {"password-command", "CMD", RESOLVING | LOGIN | CHECK, text<&Options::password_command>,
     "the password is the first line CMD prints (login stores CMD, not the password)"},
    {"dir", "PATH", RESOLVING | LOGIN | CHECK, text<&Options::dir>, "the local folder"},
    {"remote-base", "SUB", RESOLVING | LOGIN | CHECK, text<&Options::remote_base>,
     "the folder of the account to keep in agreement (default: the whole drive)"},
    {"ca-file", "PATH", RESOLVING | LOGIN | CHECK, text<&Options::ca_file>,
     "trust only the certificate authorities in this PEM file (login stores it)"},
    {"interval", "MS", RESOLVING, number<&Options::interval_ms>,
     "watch: milliseconds from the end of one pass to the next (default 30000)"},
    {"exclude", "\"a,b,c\"", RESOLVING, excludes,
     "comma-separated exclude patterns (e.g. \"*.tmp,node_modules\")"},
    {"up-limit", "KBPS", RESOLVING, cap<&Options::upload_limit_bps, true>,
     "upload bandwidth cap in KiB/s (0 = unlimited)"},
    {"down-limit", "KBPS", RESOLVING, cap<&Options::download_limit_bps, false>,
     "download bandwidth cap in KiB/s (0 = unlimited)"},
    {"connections", "N", RESOLVING, connections,
     "requests sent at once, 1-16 (default: as many as the server's answer time calls for)"},
    {"path", "PATH", bit(Command::Resolve) | bit(Command::Restore), text<&Options::path>,
     "the path, as conflicts or trash shows it"},
    {"keep", "local|remote|both", bit(Command::Resolve), text<&Options::keep>,
     "the version to keep: the local one, the server's, or both side by side"},
    {"limit", "N", bit(Command::History), number<&Options::limit>,
     "show the newest N entries (default 50)"},
    {"dry-run", "", bit(Command::Run), yes<&Options::dry_run>,
     "show what the pass would do, and change nothing"},
    {"allow-mass-delete", "", bit(Command::Run), yes<&Options::allow_mass_delete>,
     "let this one pass delete more than maxDeletePercent allows"},
    {"at", "TIME", bit(Command::Restore), text<&Options::at>,
     "the newest version whose time, as trash shows it, starts with TIME"},
    {"json", "", JSON, yes<&Options::json>, "JSON for scripts on standard output"},
};

// Takes the name without its dashes and matches it exactly. The pointer leads into the static
// table, so it stays valid; null means no such flag.
const Flag* find_flag(std::string_view name) {
  for (const Flag& flag : FLAGS) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

}  // namespace

// Needs at least one word, the command, because front() on an empty list is undefined. A flag
// given twice keeps its last value: "--dir a --dir b" leaves "b". Unknown names are kept in the
// map as they are.
Arguments split_args(const std::vector<std::string>& args) {
  Arguments out;
  out.command = args.front();
  for (std::size_t i = 1; i < args.size();) {
    // A word that neither is a flag nor follows one as its value is skipped without a message.
    if (!is_flag_word(args[i])) {
      ++i;
      continue;
    }
    std::string name = args[i].substr(2);
    // The next word is the value unless it looks like a flag itself. "--dry-run --limit 5" gives
    // dry-run "true" and limit "5"; a value that starts with "--" cannot be given this way.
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

// Accepts decimal digits with at most one leading plus. An empty text, a lone "+", a minus sign, a
// space or a number beyond 64 bits gives nothing, never a partial or wrapped value.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap unnoticed. The largest
    // value ends in 5: after 1844674407370955161 a digit 5 still passes, while a 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "*.tmp, ,node_modules" gives two patterns, since each piece is trimmed and blank ones are
// dropped. There is no escape for a comma, so a pattern cannot contain one.
std::vector<std::string> split_excludes(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // Without another comma, npos itself serves as the length, which substr reads as the rest of
    // the text.
    const std::string_view piece =
        trim_unicode(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    // Checked after the piece is stored, or the last pattern would be lost. After a trailing comma
    // `start` equals the size, which substr allows, and the empty piece is dropped.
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

// Matches the whole word, case included; a word not in the table gives nothing, and the caller
// decides what to say.
std::optional<Command> command_named(std::string_view word) {
  for (const auto& [name, command] : COMMANDS) {
    if (name == word) return command;
  }
  return std::nullopt;
}

// In table order. The views point at literals, so they outlive the vector.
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

// Hands out only the name, the value's name and the description; which commands read the flag and
// how it is stored stay inside this table.
std::optional<FlagShape> flag_named(std::string_view name) {
  const Flag* flag = find_flag(name);
  if (flag == nullptr) return std::nullopt;
  return FlagShape{flag->name, flag->takes, flag->about};
}

// False both for an unknown flag and for a known one that this command does not read; flag_named
// tells the two apart.
bool reads_flag(Command command, std::string_view name) {
  const Flag* flag = find_flag(name);
  return flag != nullptr && (flag->read_by & bit(command)) != 0;
}

// Keeps the order of FLAGS, so moving a row there moves it in this list as well.
std::vector<FlagShape> flags_read_by(Command command) {
  std::vector<FlagShape> out;
  for (const Flag& flag : FLAGS) {
    if ((flag.read_by & bit(command)) != 0) out.push_back({flag.name, flag.takes, flag.about});
  }
  return out;
}

// Completes a line that the cap setter began. `cap_bps` is the configured cap in bytes per second
// for the direction in `ignored`: 524288 reads "512 KiB/s", and 0 reads "unlimited".
std::string ignored_cap_line(const Options::IgnoredCap& ignored, std::uint64_t cap_bps) {
  const std::string holds = cap_bps == 0 ? "unlimited" : std::to_string(cap_bps / 1024) + " KiB/s";
  return ignored.line + ", and the configuration's " + (ignored.upload ? "upload" : "download") +
         " cap holds: " + holds;
}

// Walks the table and not the map, so when several values are bad the error shown is that of the
// first in table order, however the user ordered them. The first setter that fails ends the read,
// and no options are returned.
Result<ReadOptions> read_options(Command command, const FlagMap& flags) {
  ReadOptions out;
  for (const Flag& flag : FLAGS) {
    if ((flag.read_by & bit(command)) == 0) continue;
    const auto given = flags.find(std::string(flag.name));
    if (given == flags.end()) continue;
    Result<void> set = flag.set(out.options, flag.name, given->second, out.ignored);
    if (!set) return std::unexpected(set.error());
  }
  // Checked after the loop, because a setter knows only its own flag. Presence decides, not
  // content: an empty --password beside --password-command is refused too.
  if (out.options.password && out.options.password_command) {
    return fail("--password and --password-command both give the password; give one");
  }
  // Past this point at most one of the two is set, so code that picks the configuration file need
  // not rank them.
  if (out.options.config && out.options.instance) {
    return fail("--config and --instance both name the configuration file; give one");
  }
  return out;
}

}  // namespace velto
