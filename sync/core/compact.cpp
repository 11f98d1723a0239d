#include "sync/core/compact.h"

#include <cstring>
#include <functional>
#include <new>
#include <ostream>

namespace velto {

namespace {

// Texts are kept in blocks of this size; a longer one has a block of its own. A handle holds
// a place in a block in its low bits and the block above them, so there can be MAX_BLOCKS
// of them: 4 GiB of path texts.
constexpr unsigned PLACE_BITS = 16;
constexpr std::size_t BLOCK = std::size_t{1} << PLACE_BITS;
constexpr std::size_t MAX_BLOCKS = (std::size_t{1} << (32 - PLACE_BITS)) - 1;
constexpr std::size_t LENGTH = sizeof(std::uint32_t);

std::string_view kept_text(const char* kept) {
  std::uint32_t length = 0;
  std::memcpy(&length, kept, LENGTH);
  return {kept + LENGTH, length};
}

std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::mutex shared_mutex;
std::weak_ptr<PathStore> shared_store;

}  // namespace

std::shared_ptr<PathStore> PathStore::shared() {
  std::lock_guard<std::mutex> lock(shared_mutex);
  std::shared_ptr<PathStore> store = shared_store.lock();
  if (!store) {
    store = std::make_shared<PathStore>();
    shared_store = store;
  }
  return store;
}

std::string_view PathStore::intern(std::string_view text) { return keep(text).view(); }

StoredPath PathStore::keep(std::string_view text) {
  if (text.empty()) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash_of(text) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) {
      slots_[i] = add(text);
      ++count_;
      return StoredPath(kept(slots_[i]));
    }
    const char* there = kept(slots_[i]);
    if (kept_text(there) == text) return StoredPath(there);
  }
}

std::size_t PathStore::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::size_t PathStore::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return block_bytes_ + slots_.capacity() * sizeof(std::uint32_t);
}

std::uint32_t PathStore::add(std::string_view text) {
  const std::size_t need = LENGTH + text.size();
  const bool own_block = need > BLOCK / 4;
  if (own_block || need > block_left_) {
    // As when memory runs out: no pass over a tree this large could have gone on anyway.
    if (blocks_.size() == MAX_BLOCKS) throw std::bad_alloc();
    const std::size_t size = own_block ? need : BLOCK;
    blocks_.push_back(std::make_unique<char[]>(size));
    block_bytes_ += size;
    block_at_ = blocks_.back().get();
    // A text of its own block ends the one being filled (a handle names the last block);
    // paths that long are rare enough not to mind the rest of it.
    block_left_ = own_block ? 0 : BLOCK;
  }
  char* at = block_at_;
  if (!own_block) {
    block_at_ += need;
    block_left_ -= need;
  }
  const auto length = static_cast<std::uint32_t>(text.size());
  std::memcpy(at, &length, LENGTH);
  std::memcpy(at + LENGTH, text.data(), text.size());
  const std::size_t place = static_cast<std::size_t>(at - blocks_.back().get());
  return static_cast<std::uint32_t>(((blocks_.size() - 1) << PLACE_BITS | place) + 1);
}

const char* PathStore::kept(std::uint32_t handle) const {
  const std::uint32_t at = handle - 1;
  return blocks_[at >> PLACE_BITS].get() + (at & (BLOCK - 1));
}

void PathStore::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint32_t handle : old) {
    if (handle == 0) continue;
    std::size_t i = hash_of(kept_text(kept(handle))) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = handle;
  }
}

void Tag::set(std::string_view text) {
  if (text.size() <= INLINE) {
    std::memcpy(bytes_, text.data(), text.size());
    std::memset(bytes_ + text.size(), 0, INLINE - text.size());
    size_ = static_cast<std::uint8_t>(text.size());
    return;
  }
  const auto length = static_cast<std::uint32_t>(text.size());
  char* heap = new char[sizeof length + text.size()];
  std::memcpy(heap, &length, sizeof length);
  std::memcpy(heap + sizeof length, text.data(), text.size());
  std::memset(bytes_, 0, INLINE);
  std::memcpy(bytes_, &heap, sizeof heap);
  size_ = LONG;
}

void Tag::release() noexcept {
  if (size_ == LONG) delete[] long_bytes();
  size_ = 0;
}

std::ostream& operator<<(std::ostream& out, const Tag& tag) { return out << tag.view(); }

std::ostream& operator<<(std::ostream& out, const StoredPath& path) { return out << path.view(); }

}  // namespace velto
