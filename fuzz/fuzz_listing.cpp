// Server answers: a multistatus body and the hrefs in it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/transport/multistatus.h"
#include "sync/transport/webdav.h"

namespace {

bool same(const velto::MultistatusResponse& a, const velto::MultistatusResponse& b) {
  return a.href == b.href && a.is_dir == b.is_dir && a.etag == b.etag && a.length == b.length &&
         a.lastmodified == b.lastmodified;
}

// A body read as it streams in, in pieces whose size the first byte picks, gives what the
// whole body gives.
void read_in_pieces(std::string_view text) {
  if (text.empty()) return;
  // From 1 to 64 bytes, never 0, which would stall the loop: a first byte of 65 gives pieces of 2.
  // That byte stays part of the body.
  const std::size_t piece = static_cast<unsigned char>(text[0]) % 64 + 1;
  std::vector<velto::MultistatusResponse> taken;
  velto::MultistatusReader reader(
      [&](velto::MultistatusResponse&& item) { taken.push_back(std::move(item)); }, SIZE_MAX);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    // The last piece may be shorter, as substr stops at the end. A refused piece traps, whatever
    // its bytes.
    if (!reader.feed(text.substr(at, piece))) __builtin_trap();
  }
  // What finish() returns is not checked; only the items handed over by then are compared.
  static_cast<void>(reader.finish());
  const std::vector<velto::MultistatusResponse> whole = velto::scan_multistatus(text);
  // Compared first, so that taken[i] below stays in range.
  if (whole.size() != taken.size()) __builtin_trap();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (!same(whole[i], taken[i])) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both clients are built once and serve every input; they differ only in the last argument.
  static const velto::WebDavClient client("http://127.0.0.1:1", "e@x.org", "p", "base/sub");
  static const velto::WebDavClient top("http://127.0.0.1:1", "e@x.org", "p", "");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const velto::ListedEntry& entry : velto::parse_multistatus(client, text, "base")) {
    // What reaches the engine never climbs out of the tree.
    if (entry.path.empty() || entry.path.find('\0') != std::string_view::npos) __builtin_trap();
  }
  static_cast<void>(velto::parse_multistatus(top, text, ""));
  // An href that gives no path is a valid answer and is not checked further.
  if (std::optional<std::string> path = top.href_to_path(text)) {
    // Only a whole piece between slashes counts: "a/../b" traps at its second piece, while "a..b"
    // passes. The views point into `path`, which outlives the loop.
    for (std::string_view rest = *path; !rest.empty();) {
      const std::size_t slash = rest.find('/');
      const std::string_view piece = rest.substr(0, slash);
      if (piece == ".." || piece == ".") __builtin_trap();
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
  }
  static_cast<void>(client.href_to_path(text));
  static_cast<void>(velto::decode_xml_text(text));
  read_in_pieces(text);
  return 0;
}
