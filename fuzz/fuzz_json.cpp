// Local state files as anyone could have left them: the strict parser and every loader.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "sync/core/json.h"
#include "sync/state/activity.h"
#include "sync/state/config.h"
#include "sync/state/conflicts.h"
#include "sync/state/journal.h"
#include "sync/state/state_folder.h"

namespace {

// A folder of the temp folder for the files under test, gone when the run ends.
struct Scratch {
  Scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "velto-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) __builtin_trap();
    path = templ;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::filesystem::path path;
};

const std::filesystem::path& folder() {
  static const Scratch scratch;
  return scratch.path;
}

// A plain write: the loaders are under test here, not the writer, and a flush to disk per
// input would slow the run a hundredfold.
void put(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the file; the rest is its content.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (velto::Result<nlohmann::ordered_json> doc = velto::parse_json_strict(text)) {
    // What the parser accepts, the house writer can write.
    static_cast<void>(velto::dump_json(*doc));
  }
  const std::filesystem::path local = folder() / "local";
  const std::filesystem::path state = velto::state_dir(local);
  switch (data[0] % 6) {
    case 0:
      put(state / "journal.json", text);
      static_cast<void>(velto::load_journal(local));
      break;
    case 1:
      put(state / "pairing.json", text);
      static_cast<void>(velto::load_pairing(local));
      break;
    case 2:
      put(state / "activity.json", text);
      static_cast<void>(velto::load_activity(local));
      break;
    case 3:
      put(state / "conflicts.json", text);
      static_cast<void>(velto::load_conflicts(local));
      break;
    case 4:
      put(state / "journal.pending", text);
      static_cast<void>(velto::read_stored_state(local, std::nullopt));
      break;
    default:
      put(folder() / "config.json", text);
      static_cast<void>(velto::load_config(folder() / "config.json"));
      break;
  }
  return 0;
}
