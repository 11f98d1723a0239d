#include "drive/arguments.h"

#include <array>
#include <utility>

#include "sync/core/text.h"

namespace velto {

namespace {

bool is_flag_word(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

// Characters a document, a chat or a keyboard layout puts where a hyphen was typed: hyphen,
// non-breaking hyphen, figure dash, en and em dash, horizontal bar, minus sign, and the small
// and full-width hyphen-minus.
constexpr std::array<std::string_view, 10> DASH_LOOK_ALIKES = {
    "\u2010", "\u2011", "\u2012", "\u2013", "\u2014",
    "\u2015", "\u2212", "\uFE58", "\uFE63", "\uFF0D"};

// The length of the dashes `word` begins with, ASCII hyphens and look-alikes alike.
std::size_t leading_dashes(std::string_view word) {
  std::size_t at = 0;
  for (;;) {
    if (at < word.size() && word[at] == '-') {
      ++at;
      continue;
    }
    bool found = false;
    for (const std::string_view dash : DASH_LOOK_ALIKES) {
      if (word.substr(at).starts_with(dash)) {
        at += dash.size();
        found = true;
        break;
      }
    }
    if (!found) return at;
  }
}

// The word as a message shows it: as typed, or quoted when it holds what a terminal would not
// show plainly.
std::string shown(const std::string& word) {
  const std::string in_quotes = quoted(word);
  return in_quotes == "\"" + word + "\"" ? word : in_quotes;
}

std::string flag_text(std::string_view name) { return "--" + std::string(name); }

// The flag a mistyped name most likely meant: the one of that name, for one letter the flag it
// stands for elsewhere ("-n" for a dry run) or the first of the command's that begins with it,
// else the nearest by spelling.
std::string_view nearest_flag(Command command, std::string_view name) {
  if (const std::optional<FlagShape> flag = flag_named(name)) return flag->name;
  const std::vector<std::string_view> every = known_flags();
  if (name.size() == 1) {
    if (name == "n" && reads_flag(command, "dry-run")) return "dry-run";
    for (const FlagShape& flag : flags_read_by(command)) {
      if (flag.name.starts_with(name)) return flag.name;
    }
    for (const std::string_view flag : every) {
      if (flag.starts_with(name)) return flag;
    }
  }
  return nearest_word(name, every);
}

// "unknown flag: {typed} (did you mean {flag}?)" for the flag-like `word`, whose dashes are
// the first `dashes` bytes. A value after "=" is not shown; the suggestion then names what
// the flag takes, as it is given as a word of its own.
std::string unknown_flag_line(std::string_view word, std::size_t dashes, std::string_view nearest) {
  const std::string_view name = word.substr(dashes);
  const std::size_t equals = name.find('=');
  std::string typed = std::string(word.substr(0, dashes)) + std::string(name.substr(0, equals));
  if (equals != std::string_view::npos) typed += "=…";
  std::string suggestion = flag_text(nearest);
  const std::optional<FlagShape> flag = flag_named(nearest);
  if (equals != std::string_view::npos && flag && !flag->takes.empty()) {
    suggestion += " " + std::string(flag->takes);
  }
  return "unknown flag: " + shown(typed) + " (did you mean " + suggestion + "?)";
}

bool is_help(std::string_view name) { return name == "h" || name == "help"; }

}  // namespace

ArgumentCheck check_arguments(Command command, const std::vector<std::string>& args) {
  ArgumentCheck out;
  const auto problem = [&](std::string line) {
    if (!out.problem) out.problem = std::move(line);
  };
  // The flag whose value the word before this one was, or the flag before it that takes none.
  std::string_view value_of, switch_before;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    const std::string_view after_value = std::exchange(value_of, {});
    const std::string_view after_switch = std::exchange(switch_before, {});
    const std::size_t dashes = leading_dashes(word);
    const std::string_view name = std::string_view(word).substr(dashes);
    if (dashes > 0 && is_help(name)) {
      out.help = true;
      continue;
    }
    if (is_flag_word(word)) {
      const std::string base(name.substr(0, name.find('=')));
      const std::optional<FlagShape> flag = flag_named(word.substr(2));
      // A flag no command knows is the problem, whatever follows it; what does is looked at
      // only for a request for help.
      if (!flag) {
        problem(unknown_flag_line(word, 2, nearest_word(base, known_flags())));
        continue;
      }
      if (flag->takes.empty()) {
        switch_before = flag->name;
      } else if (i + 1 < args.size() && !is_flag_word(args[i + 1])) {
        value_of = flag->name;
        ++i;
      }
      continue;
    }
    // A password with a blank in it, unquoted, goes on in the next word: that word is not shown.
    if (after_value == "password") {
      problem(
          "unexpected argument after the value of --password (a value with blanks goes in "
          "quotes)");
      continue;
    }
    if (dashes > 0 && !name.empty()) {
      problem(
          unknown_flag_line(word, dashes, nearest_flag(command, name.substr(0, name.find('=')))));
      continue;
    }
    if (!after_switch.empty()) {
      problem("unexpected argument: " + shown(word) + " (" + flag_text(after_switch) +
              " takes no value)");
      continue;
    }
    std::vector<std::string_view> names;
    for (const FlagShape& flag : flags_read_by(command)) names.push_back(flag.name);
    problem("unexpected argument: " + shown(word) + " (did you mean " +
            flag_text(nearest_word(word, names)) + "?)");
  }
  return out;
}

std::string unknown_command_line(std::string_view word) {
  const std::string line = "unknown command: " + std::string(word);
  if (word.empty()) return line;
  const std::size_t dashes = leading_dashes(word);
  const std::string_view name = word.substr(dashes);
  if (dashes > 0 && flag_named(name.substr(0, name.find('=')))) {
    return line + " (the command comes first, then its flags: velto-drive COMMAND " +
           flag_text(name.substr(0, name.find('='))) + " …)";
  }
  std::vector<std::string_view> candidates = command_words();
  candidates.push_back("help");
  candidates.push_back("version");
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A word that begins only one of them ("v", "hist") means that one.
  std::string_view nearest;
  std::size_t beginning = 0;
  for (const std::string_view candidate : candidates) {
    if (!lowered.empty() && candidate.starts_with(lowered)) {
      nearest = candidate;
      ++beginning;
    }
  }
  if (beginning != 1) nearest = nearest_word(lowered, candidates);
  return line + " (did you mean " + std::string(nearest) + "?)";
}

}  // namespace velto
