/*
 * Screens a plan before it runs and turns what could not be looked at into error lines. Operations
 * touching unlisted folders are taken out first, and the deletions left are then weighed against
 * the number of files in the journal. In the other order, files merely out of sight would count as
 * deletions and could stop the pass.
 */
#include "sync/engine/pass_guard.h"

#include "sync/core/text.h"
#include "sync/engine/plan.h"

namespace velto {

namespace fs = std::filesystem;

void drop_unseen_ops(std::vector<Op>& plan, const std::vector<UnreadableFolder>& folders) {
  if (folders.empty()) return;
  std::erase_if(plan, [&](const Op& op) {
    // A move goes when either of its ends is hidden; `from` is empty for operations with no source
    // path.
    return below_unreadable(op.path, folders) ||
           (!op.from.empty() && below_unreadable(op.from, folders));
  });
}

std::size_t journalled_files(const Journal& journal) {
  std::size_t files = 0;
  // The comparison adds 1 for a file and 0 for a folder, so folders do not swell the base of the
  // percentage.
  for (const auto& [path, entry] : journal) files += entry.type == NodeType::File;
  return files;
}

std::optional<std::string> mass_deletion(const std::vector<Op>& plan, const Journal& journal,
                                         std::size_t journalled, const SyncConfig& config) {
  const Deletions deletions = count_deletions(plan, journal);
  std::vector<std::string> sides;
  const auto check = [&](std::size_t count, const char* where) {
    // Each side is judged alone, and multiplying avoids a rounded division. With 40 files
    // journalled and a limit of 25, 10 deletions pass (1000 is not above 1000) and 11 stop the
    // plan.
    if (count >= MASS_DELETE_FLOOR && count * 100 > config.maxDeletePercent * journalled) {
      sides.push_back(std::to_string(count) + " of the " + std::to_string(journalled) +
                      " synchronised files " + where);
    }
  };
  check(deletions.remote, "on the server");
  check(deletions.local, "in the local folder");
  if (sides.empty()) return std::nullopt;
  std::string text = "this pass would delete " + sides[0];
  if (sides.size() > 1) text += " and " + sides[1];
  return text + ", more than maxDeletePercent (" + std::to_string(config.maxDeletePercent) +
         "%) allows; nothing was changed. If that is what you want, run once: velto-drive run "
         "--allow-mass-delete";
}

std::string unreadable_message(const fs::path& local_dir, const UnreadableFolder& folder) {
  // Joining an empty path would leave a trailing separator in the message.
  const fs::path where = folder.path.empty() ? local_dir : local_dir / folder.path;
  return "cannot list " + quoted(where.string()) + ": " + folder.reason +
         "; nothing below it is synchronised";
}

std::vector<ActivityEntry> report_look_errors(const fs::path& local_dir,
                                              const std::vector<UnreadableFolder>& unreadable,
                                              const std::vector<FailedComparison>& failed,
                                              const Reporter& reporter) {
  std::vector<ActivityEntry> errors;
  for (const UnreadableFolder& folder : unreadable) {
    const std::string message = unreadable_message(local_dir, folder);
    reporter.failure(nullptr, message);
    errors.push_back(ActivityEntry::with_detail(now_ms(), "error", message));
  }
  for (const FailedComparison& comparison : failed) {
    const OpNotice notice{COMPARE_LABEL, comparison.path, {}};
    const std::string message = comparison_failure_text(comparison.error);
    reporter.failure(&notice, message);
    // The reporter takes the notice separately, while the log entry holds one text, so the two are
    // joined here.
    errors.push_back(ActivityEntry::with_detail(now_ms(), "error", failure_text(&notice, message)));
  }
  return errors;
}

}  // namespace velto
