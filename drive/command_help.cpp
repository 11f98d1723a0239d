/*
 * Builds the text that explains one command. A fixed table holds the wording that differs between
 * commands, while the flags come from flags_read_by, so the help lists the flags tied to that
 * command. command_help finds the table row, then puts together the headline, usage line, flag
 * lines and example, with flag_column keeping the descriptions in one column.
 */
#include "drive/command_help.h"

#include <string_view>

namespace velto {

namespace {

struct CommandHelp {
  Command command;
  std::string_view word;
  std::string_view does;
  std::string_view example;
  std::string_view path;  // what --path is to this command, when it reads it
};

// The first row doubles as the fallback in command_help, so its place matters. An empty last field
// means that the command uses the general description of --path, if it reads that flag.
constexpr CommandHelp COMMAND_HELP[] = {
    {Command::Run, "run", "one sync pass: a line per change, then a summary",
     "velto-drive run --dry-run", ""},
    {Command::Watch, "watch",
     "a pass every interval, and soon after local changes, until it is stopped",
     "velto-drive watch --interval 60000", ""},
    {Command::Login, "login",
     "set up the account and the local folder, check them with the server, write the "
     "configuration",
     "velto-drive login --server https://dav.example.com --email ann@example.org --dir "
     "~/VeltoDrive",
     ""},
    {Command::Status, "status",
     "the configuration, open conflicts, the trash, the last pass and a sign-in check",
     "velto-drive status --instance photos", ""},
    {Command::Conflicts, "conflicts", "list the unresolved conflicts", "velto-drive conflicts", ""},
    {Command::Resolve, "resolve",
     "settle one conflict: keep the local version, the server's, or both",
     "velto-drive resolve --path notes.txt --keep local",
     "the conflicted path, as velto-drive conflicts lists it"},
    {Command::History, "history", "recent sync activity, oldest first, with its times",
     "velto-drive history --limit 20", ""},
    {Command::Trash, "trash",
     "list what the sync removed or replaced here and keeps (newest first)",
     "velto-drive trash --json", ""},
    {Command::Restore, "restore", "put a version from the trash back, never over anything",
     "velto-drive restore --path docs/report.odt --at 2024-05-01",
     "the path to put back, as velto-drive trash lists it"},
    {Command::Check, "check",
     "sign in and report what the server offers; makes and deletes one small test file under "
     "the base folder",
     "velto-drive check --instance photos", ""},
};

// The flag and its value as the help names them, padded to line up what they do.
std::string flag_column(std::string_view flag) {
  constexpr std::size_t WIDTH = 26;
  std::string out = "  " + std::string(flag);
  // Widths count bytes. "  -h, --help" is 12 long and gets 14 spaces, so its description starts
  // after 26. Text of 25 or more gets a single space, which keeps flag and description apart at
  // the cost of the alignment.
  out += out.size() + 1 < WIDTH ? std::string(WIDTH - out.size(), ' ') : std::string(" ");
  return out;
}

}  // namespace

std::string command_help(Command command) {
  // Starting at the first row means the pointer is never null, even for a command without a row of
  // its own.
  const CommandHelp* help = &COMMAND_HELP[0];
  for (const CommandHelp& entry : COMMAND_HELP) {
    if (entry.command == command) help = &entry;
  }
  std::string out = "velto-drive " + std::string(help->word) + " — " + std::string(help->does) +
                    "\n\nUsage: velto-drive " + std::string(help->word) + " [FLAGS]\n\nFlags:\n";
  for (const FlagShape& flag : flags_read_by(command)) {
    std::string shape = "--" + std::string(flag.name);
    if (!flag.takes.empty()) shape += " " + std::string(flag.takes);
    // One --path flag serves several commands, so a row's own wording wins over the general one:
    // for restore it speaks of the trash, for resolve of the conflict list.
    const std::string_view about =
        flag.name == "path" && !help->path.empty() ? help->path : flag.about;
    out += flag_column(shape) + std::string(about) + "\n";
  }
  out += flag_column("-h, --help") + "this help\n";
  out += "\nExample:\n  " + std::string(help->example) + "\n";
  return out;
}

}  // namespace velto
