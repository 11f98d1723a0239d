/*
 * Sorts how a state file read into Missing, Damaged, Empty or Held, so that loaders need not look
 * at errno or JSON errors.
 */
#include "sync/state/stored.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "sync/core/error.h"
#include "sync/core/files.h"
#include "sync/core/json.h"

namespace velto {

Stored unusable(const std::filesystem::path& file) {
  struct stat st {};
  // lstat does not follow links, so a link whose target is gone counts as Damaged, not Missing.
  return ::lstat(file.c_str(), &st) != 0 && errno == ENOENT ? Stored::Missing : Stored::Damaged;
}

Stored read_json_array(const std::filesystem::path& file,
                       const std::function<bool(const nlohmann::ordered_json& item)>& take) {
  Result<std::string> text = read_file(file);
  if (!text) return unusable(file);
  Result<nlohmann::ordered_json> doc = parse_json_strict(*text);
  if (!doc || !doc->is_array()) return Stored::Damaged;
  for (const nlohmann::ordered_json& item : *doc) {
    // Items accepted earlier stay with the caller, which must discard them itself.
    if (!take(item)) return Stored::Damaged;
  }
  return doc->empty() ? Stored::Empty : Stored::Held;
}

}  // namespace velto
