#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "drive/options.h"
#include "sync/core/error.h"
#include "sync/core/records.h"
#include "sync/state/config.h"

namespace velto {

// How a command that runs a pass or settles a conflict tells its failures on the console.

// The command that signs in again for the configuration `options` name: "velto-drive login",
// with their --instance or --config.
std::string login_command(const Options& options);

// The message of a failure that ends a pass or a resolution. A refused sign-in (401) goes on
// to say so, as login says it, and how to mend it: the password that `config`'s
// passwordCommand prints, or `login` (as login_command gives it). Anything else unchanged.
std::string explained(const Error& error, const SyncConfig& config, const std::string& login);

// The failure lines of one pass on the console, where a failure like the one before it (of
// the same kind of operation, its message the same but for the operation's paths and the
// times curl puts in it) is not printed: such a run ends, at the next failure of another kind,
// the next status line or finish(), in one line "  error        … and N more like it" (or,
// for one more, that one's own line). Every failure still reaches the activity log and the
// JSON lines.
class FailureRuns {
 public:
  FailureRuns();
  // `reporter`, with its failures told through its on_op as runs.
  Reporter around(Reporter reporter) const;
  // Ends the run that is open, if any; for the end of the pass.
  void finish() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velto
