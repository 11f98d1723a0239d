/*
 * Keeps the outcome of a pass as one small JSON object in the state folder, so that it can be read
 * back later. Saving and loading agree on the place through last_pass_path and share their key
 * names, so a key changed in one must be changed in the other.
 */
#include "sync/state/last_pass.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "sync/core/files.h"
#include "sync/core/json.h"

namespace velto {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

fs::path last_pass_path(const fs::path& local_dir) {
  return state_dir(local_dir) / "lastpass.json";
}

Loaded<LastPass> load_last_pass(const fs::path& local_dir) {
  const fs::path file = last_pass_path(local_dir);
  Result<std::string> text = read_file(file);
  if (!text) return Loaded<LastPass>{unusable(file), {}};
  Result<ordered_json> doc = parse_json_strict(*text);
  LastPass last;
  // Text fields pass their target second and integers third; a trailing false marks a key that may
  // be absent and then keeps its default.
  if (!doc || !read_fields(*doc, {{"tsMs", nullptr, &last.tsMs},
                                  {"durationMs", nullptr, &last.durationMs, false},
                                  {"operations", nullptr, &last.operations, false},
                                  {"errors", nullptr, &last.errors, false},
                                  {"stopped", &last.stopped, nullptr, false},
                                  {"pauseMs", nullptr, &last.pauseMs, false}})) {
    return Loaded<LastPass>{Stored::Damaged, {}};
  }
  return Loaded<LastPass>{Stored::Held, std::move(last)};
}

Result<void> save_last_pass(const fs::path& local_dir, const LastPass& last) {
  ordered_json doc = ordered_json::object();
  doc["tsMs"] = last.tsMs;
  doc["durationMs"] = last.durationMs;
  doc["operations"] = last.operations;
  doc["errors"] = last.errors;
  // Left out, these read back as "" and 0, the same values.
  if (!last.stopped.empty()) doc["stopped"] = last.stopped;
  if (last.pauseMs != 0) doc["pauseMs"] = last.pauseMs;
  return write_file_atomically(last_pass_path(local_dir), dump_json(doc), STATE_FILE_MODE);
}

}  // namespace velto
