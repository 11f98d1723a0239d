#include "sync/state/journal.h"

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "sync/core/files.h"
#include "sync/core/json.h"

namespace velto {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using Members = std::vector<std::pair<const std::string, ordered_json>>;

// The ordered map behind an object is a vector; appending to it directly skips the linear
// search for an existing key, which would make a large journal quadratic to build.
Members& members_of(ordered_json& object) {
  return static_cast<Members&>(object.get_ref<ordered_json::object_t&>());
}

std::optional<Pairing> pairing_from_json(const ordered_json& value) {
  Pairing pairing;
  if (!read_fields(value, {{"serverUrl", &pairing.serverUrl},
                           {"email", &pairing.email},
                           {"remoteBase", &pairing.remoteBase}})) {
    return std::nullopt;
  }
  return pairing;
}

// Reads journal.json straight into a Journal, with the rules of journal_entry_from_json: an
// object of entries, each an object with a "type", known keys at most once, integers within
// int64, a "localId" of the form "<device>:<inode>"; anything else stops the parse. Values of
// unknown keys are skipped whatever their depth, with a counter instead of a stack.
class JournalReader final : public nlohmann::json_sax<ordered_json> {
 public:
  Journal journal;

  // True once the top object has been read to its end.
  bool complete() const { return done_; }

  bool null() override { return skippable(); }
  bool boolean(bool) override { return skippable(); }
  bool number_integer(std::int64_t v) override { return integer(v); }
  bool number_unsigned(std::uint64_t v) override {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return skippable();
    }
    return integer(static_cast<std::int64_t>(v));
  }
  bool number_float(double, const std::string&) override { return skippable(); }
  bool string(std::string& v) override {
    if (depth_ != ENTRY) return skippable();
    if (field_ == Field::Type) {
      if (v != "file" && v != "dir") return false;
      entry_.type = v == "dir" ? NodeType::Dir : NodeType::File;
      return true;
    }
    if (field_ == Field::Etag) {
      // Copied at its own size, where the parser's buffer would bring its spare room along.
      entry_.etag = std::string(v);
      return true;
    }
    if (field_ == Field::Id) {
      const std::optional<LocalId> id = local_id_from_text(v);
      if (!id) return false;
      entry_.localId = *id;
      return true;
    }
    return skippable();
  }
  bool binary(ordered_json::binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == TOP) {
      if (done_) return false;
    } else if (depth_ == JOURNAL) {
      entry_ = JournalEntry{};
      seen_ = {};
    } else if (!skippable()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(std::string& k) override {
    if (depth_ == JOURNAL) {
      path_ = std::string(k);
    } else if (depth_ == ENTRY) {
      field_ = k == "type"         ? Field::Type
               : k == "etag"       ? Field::Etag
               : k == "size"       ? Field::Size
               : k == "localMtime" ? Field::Mtime
               : k == "localId"    ? Field::Id
                                   : Field::Other;
      if (field_ != Field::Other) {
        bool& seen = seen_[static_cast<std::size_t>(field_)];
        if (seen) return false;
        seen = true;
      }
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == JOURNAL) {
      if (!seen_[static_cast<std::size_t>(Field::Type)]) return false;
      // In byte order as written, so the hint is right; a repeated path takes the later entry.
      journal.insert_or_assign(journal.end(), std::move(path_), std::move(entry_));
    } else if (depth_ == TOP) {
      done_ = true;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (!skippable()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Depths: outside everything, inside the journal object, inside an entry; deeper is
  // inside the value of an unknown key.
  static constexpr int TOP = 0, JOURNAL = 1, ENTRY = 2;
  enum class Field : std::size_t { Type, Etag, Size, Mtime, Id, Other };

  // True where a value belongs to an unknown key, at any depth, and is passed over. Any
  // other value not taken by a callback above (one at the top or as an entry that is not an
  // object, one of the wrong kind for a known key) ends the parse.
  bool skippable() const { return depth_ > ENTRY || (depth_ == ENTRY && field_ == Field::Other); }
  bool integer(std::int64_t v) {
    if (depth_ == ENTRY && field_ == Field::Size) {
      entry_.size = v;
      return true;
    }
    if (depth_ == ENTRY && field_ == Field::Mtime) {
      entry_.localMtime = v;
      return true;
    }
    return skippable();
  }

  int depth_ = TOP;
  bool done_ = false;
  std::string path_;
  JournalEntry entry_;
  Field field_ = Field::Other;
  std::array<bool, 5> seen_{};
};

// Hands over the bytes dump_json would write for the journal as one object of entries, in
// pieces of about `piece` bytes, without building the document or the whole text.
void write_journal_text(const Journal& journal, const ByteSink& put, std::size_t piece) {
  if (journal.empty()) {
    put("{}");
    return;
  }
  std::string out = "{";
  out.reserve(piece + 4096);
  bool first = true;
  for (const auto& [path, entry] : journal) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    append_json_string(out, path);
    out +=
        entry.type == NodeType::Dir ? ": {\n    \"type\": \"dir\"" : ": {\n    \"type\": \"file\"";
    if (!entry.etag.empty()) {
      out += ",\n    \"etag\": ";
      append_json_string(out, entry.etag);
    }
    out += ",\n    \"size\": ";
    out += std::to_string(entry.size);
    out += ",\n    \"localMtime\": ";
    out += std::to_string(entry.localMtime);
    if (entry.localId.known()) {
      out += ",\n    \"localId\": \"";
      out += local_id_text(entry.localId);
      out += '"';
    }
    out += "\n  }";
    if (out.size() >= piece) {
      put(out);
      out.clear();
    }
  }
  out += "\n}";
  put(out);
}

}  // namespace

fs::path journal_path(const fs::path& local_dir) { return state_dir(local_dir) / "journal.json"; }

fs::path pairing_path(const fs::path& local_dir) { return state_dir(local_dir) / "pairing.json"; }

Loaded<Journal> load_journal(const fs::path& local_dir) {
  const fs::path file = journal_path(local_dir);
  JournalReader reader;
  // The file is used whole or not at all.
  if (!parse_json_file_strict(file, reader) || !reader.complete()) {
    return Loaded<Journal>{unusable(file), {}};
  }
  return read_well(std::move(reader.journal));
}

Result<void> save_journal(const fs::path& local_dir, const Journal& journal) {
  // A journal cut short would make every file a conflict at the next pass, so it is never
  // written in place.
  return write_file_atomically(
      journal_path(local_dir),
      [&](const ByteSink& put) { write_journal_text(journal, put, std::size_t{1} << 16); },
      STATE_FILE_MODE);
}

Loaded<Pairing> load_pairing(const fs::path& local_dir) {
  const fs::path file = pairing_path(local_dir);
  Result<std::string> text = read_file(file);
  if (!text) return Loaded<Pairing>{unusable(file), {}};
  Result<ordered_json> doc = parse_json_strict(*text);
  std::optional<Pairing> pairing = doc ? pairing_from_json(*doc) : std::nullopt;
  if (!pairing) return Loaded<Pairing>{Stored::Damaged, {}};
  return Loaded<Pairing>{Stored::Held, std::move(*pairing)};
}

Result<void> save_pairing(const fs::path& local_dir, const Pairing& pairing) {
  ordered_json doc = ordered_json::object();
  Members& members = members_of(doc);
  members.emplace_back("serverUrl", pairing.serverUrl);
  members.emplace_back("email", pairing.email);
  members.emplace_back("remoteBase", pairing.remoteBase);
  return write_file_atomically(pairing_path(local_dir), dump_json(doc), STATE_FILE_MODE);
}

}  // namespace velto
