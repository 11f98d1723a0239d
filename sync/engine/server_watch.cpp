#include "sync/engine/server_watch.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "sync/core/files.h"
#include "sync/engine/connect.h"
#include "sync/transport/http.h"
#include "sync/transport/ratelimit.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace {

// A tag that no file's can be, so that If-Match with it is never met.
constexpr std::string_view NO_SUCH_TAG = "\"velto-drive-probe-no-such-tag\"";

// What a listing reads of each entry, and nothing else: any change a pass would see shows.
constexpr std::string_view TREE_PROPERTIES =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getetag/><d:getcontentlength/>"
    "<d:getlastmodified/></d:prop></d:propfind>\n";

// A request body read from `text`.
ThrottledReader reader_of(std::string_view text, std::size_t& at) {
  return ThrottledReader(
      [text, &at](char* buf, std::size_t size) -> Result<std::size_t> {
        const std::size_t n = std::min(size, text.size() - at);
        text.copy(buf, n, at);
        at += n;
        return n;
      },
      nullptr);
}

// A 64-bit hash of a byte stream fed in pieces of any size, eight bytes at a time: the same
// bytes give the same value however they are split.
class StreamHash {
 public:
  void feed(const char* data, std::size_t size) {
    length_ += size;
    while (size > 0 && filled_ != 0) take(static_cast<unsigned char>(*data++)), --size;
    for (; size >= 8; data += 8, size -= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, data, 8);
      mix(word);
    }
    while (size > 0) take(static_cast<unsigned char>(*data++)), --size;
  }
  std::uint64_t value() const {
    std::uint64_t h = state_ ^ (pending_ * 0xC2B2AE3D27D4EB4FULL) ^ length_;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    return h;
  }

 private:
  void take(unsigned char byte) {
    pending_ |= std::uint64_t{byte} << (8 * filled_);
    if (++filled_ == 8) {
      mix(pending_);
      pending_ = 0;
      filled_ = 0;
    }
  }
  void mix(std::uint64_t word) {
    state_ ^= word * 0x9E3779B97F4A7C15ULL;
    state_ = (state_ << 27 | state_ >> 37) * 0x94D049BB133111EBULL + 0x2545F4914F6CDD1DULL;
  }

  std::uint64_t state_ = 0x84222325CBF29CE4ULL;
  std::uint64_t pending_ = 0;
  unsigned filled_ = 0;
  std::uint64_t length_ = 0;
};

bool below_300(long status) { return status < 300; }

}  // namespace

void learn_server_traits(const SyncConfig& config, ServerTraits& traits) {
  WebDavClient client = make_client(config);
  const std::string name(STATE_DIR);
  std::size_t at = 0;
  ThrottledReader nothing = reader_of("", at);
  Transfer t;
  t.reader = &nothing;
  t.to_send = 0;
  Result<long> status =
      client.probe("PUT", name, false, {"If-Match: " + std::string(NO_SUCH_TAG)}, t);
  if (!status) return;
  traits.keeps_conditions = *status == 412;
  // Written where it should have been refused: taken away again, whatever it replaced being
  // a name that no pass carries.
  if (*status >= 200 && *status < 300) static_cast<void>(client.remove(name));
}

std::optional<std::uint64_t> tree_fingerprint(const SyncConfig& config, ServerTraits& traits) {
  if (config.listing == TreeListing::Folders || !traits.lists_whole_trees) return std::nullopt;
  WebDavClient client = make_client(config);
  std::size_t at = 0;
  ThrottledReader body = reader_of(TREE_PROPERTIES, at);
  StreamHash hash;
  Transfer t;
  t.reader = &body;
  t.to_send = TREE_PROPERTIES.size();
  t.keep_body = below_300;
  t.sink = Sink::Callback;
  t.consume = [&](const char* data, std::size_t size) {
    hash.feed(data, size);
    return true;
  };
  Result<long> status =
      client.probe("PROPFIND", "", true, {"Depth: infinity", "Content-Type: application/xml"}, t);
  if (!status) return std::nullopt;
  if (*status == 207) return hash.value();
  // How a server that lists only folder by folder refuses (Apache without DavDepthInfinity).
  if (*status == 403) traits.lists_whole_trees = false;
  return std::nullopt;
}

}  // namespace velto
