#include "sync/journal.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "sync/files.h"
#include "sync/json.h"

namespace velto {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view JOURNAL_FILE = "journal.json";
constexpr std::string_view PAIRING_FILE = "pairing.json";

using Members = std::vector<std::pair<const std::string, ordered_json>>;

// The ordered map behind an object is a vector; appending to it directly skips the linear
// search for an existing key, which would make a large journal quadratic to build.
Members& members_of(ordered_json& object) {
  return static_cast<Members&>(object.get_ref<ordered_json::object_t&>());
}

std::optional<Pairing> pairing_from_json(const ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  Pairing pairing;
  bool seen_url = false, seen_email = false, seen_base = false;
  for (const auto& [key, item] : value.items()) {
    std::string* field = nullptr;
    bool* seen = nullptr;
    if (key == "serverUrl") {
      field = &pairing.serverUrl;
      seen = &seen_url;
    } else if (key == "email") {
      field = &pairing.email;
      seen = &seen_email;
    } else if (key == "remoteBase") {
      field = &pairing.remoteBase;
      seen = &seen_base;
    } else {
      continue;
    }
    if (*seen || !item.is_string()) return std::nullopt;
    *seen = true;
    *field = item.get<std::string>();
  }
  if (!seen_url || !seen_email || !seen_base) return std::nullopt;
  return pairing;
}
}  // namespace

fs::path state_dir(const fs::path& local_dir) { return local_dir / STATE_DIR; }

Journal load_journal(const fs::path& local_dir) {
  Result<std::string> text = read_file(state_dir(local_dir) / JOURNAL_FILE);
  if (!text) return {};
  Result<ordered_json> doc = parse_json_strict(*text);
  if (!doc || !doc->is_object()) return {};
  Journal journal;
  for (const auto& [path, item] : doc->items()) {
    Result<JournalEntry> entry = journal_entry_from_json(item);
    // The file is used whole or not at all.
    if (!entry) return {};
    journal.insert_or_assign(path, std::move(*entry));
  }
  return journal;
}

Result<void> save_journal(const fs::path& local_dir, const Journal& journal) {
  ordered_json doc = ordered_json::object();
  Members& members = members_of(doc);
  members.reserve(journal.size());
  for (const auto& [path, entry] : journal) {
    members.emplace_back(path, ordered_json(entry));
  }
  // A journal cut short would make every file a conflict at the next pass, so it is never
  // written in place.
  return write_file_atomically(state_dir(local_dir) / JOURNAL_FILE, dump_json(doc),
                               STATE_FILE_MODE);
}

std::optional<Pairing> load_pairing(const fs::path& local_dir) {
  Result<std::string> text = read_file(state_dir(local_dir) / PAIRING_FILE);
  if (!text) return std::nullopt;
  Result<ordered_json> doc = parse_json_strict(*text);
  if (!doc) return std::nullopt;
  return pairing_from_json(*doc);
}

Result<void> save_pairing(const fs::path& local_dir, const Pairing& pairing) {
  ordered_json doc = ordered_json::object();
  Members& members = members_of(doc);
  members.emplace_back("serverUrl", pairing.serverUrl);
  members.emplace_back("email", pairing.email);
  members.emplace_back("remoteBase", pairing.remoteBase);
  return write_file_atomically(state_dir(local_dir) / PAIRING_FILE, dump_json(doc),
                               STATE_FILE_MODE);
}

}  // namespace velto
