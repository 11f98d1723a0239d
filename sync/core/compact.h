#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

// The containers the trees and the journal are made of. A million paths are held three times
// (server, local, journal): each path's bytes are kept once, in a store the three share, and
// each entry is a small record in a sorted run instead of a node of its own.

// A text as the PathStore keeps it, named by where it is kept (a 4-byte length, then the
// bytes): 8 bytes where a view takes 16, which a million keys in each tree and the journal
// feel. Reads as the std::string_view of its text.
class StoredPath {
 public:
  StoredPath() = default;

  std::string_view view() const {
    if (kept_ == nullptr) return {};
    std::uint32_t length = 0;
    std::copy(kept_, kept_ + sizeof length, reinterpret_cast<char*>(&length));
    return {kept_ + sizeof length, length};
  }
  operator std::string_view() const { return view(); }  // NOLINT: it is read as its text

  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  const char* data() const { return view().data(); }
  std::string_view substr(std::size_t at, std::size_t count = std::string_view::npos) const {
    return view().substr(at, count);
  }
  bool starts_with(std::string_view text) const { return view().starts_with(text); }
  bool starts_with(char c) const { return view().starts_with(c); }
  bool ends_with(std::string_view text) const { return view().ends_with(text); }
  std::size_t find(char c, std::size_t from = 0) const { return view().find(c, from); }
  std::size_t find(std::string_view text, std::size_t from = 0) const {
    return view().find(text, from);
  }
  std::size_t rfind(char c, std::size_t from = std::string_view::npos) const {
    return view().rfind(c, from);
  }
  char operator[](std::size_t at) const { return view()[at]; }

  friend bool operator==(const StoredPath& a, const StoredPath& b) { return a.view() == b.view(); }
  friend bool operator==(const StoredPath& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const StoredPath& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const StoredPath& a, const char* b) { return a.view() == b; }
  friend auto operator<=>(const StoredPath& a, const StoredPath& b) {
    return a.view() <=> b.view();
  }
  friend auto operator<=>(const StoredPath& a, std::string_view b) { return a.view() <=> b; }
  friend auto operator<=>(const StoredPath& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend auto operator<=>(const StoredPath& a, const char* b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const StoredPath& path);

 private:
  // Only the store knows where a kept text begins: any other pointer would be read as one.
  friend class PathStore;
  explicit StoredPath(const char* kept) : kept_(kept) {}

  const char* kept_ = nullptr;
};

static_assert(sizeof(StoredPath) == sizeof(const char*));

// Interned texts: equal texts are kept once, in blocks that never move, so a view of one stays
// valid as long as the store. The trees alive at one time share one store (shared()); it goes
// with the last of them, so a long watch does not keep the paths of earlier passes. Safe from
// any thread.
class PathStore {
 public:
  PathStore() = default;
  PathStore(const PathStore&) = delete;
  PathStore& operator=(const PathStore&) = delete;

  // The store of the trees alive now, or a new one when there are none.
  static std::shared_ptr<PathStore> shared();

  // The kept copy of `text`, the same view for equal texts.
  std::string_view intern(std::string_view text);
  // The same, as the 8-byte name of the kept text; the empty text is kept nowhere.
  StoredPath keep(std::string_view text);

  std::size_t count() const;
  // The bytes it holds: blocks and index.
  std::size_t bytes() const;

 private:
  // A kept text is named by a 4-byte handle, its block and its place there, plus one: a
  // slot costs half a pointer, and a million paths leave many slots free.
  std::uint32_t add(std::string_view text);      // with mutex_ held
  const char* kept(std::uint32_t handle) const;  // with mutex_ held
  void grow();                                   // with mutex_ held

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_left_ = 0;
  char* block_at_ = nullptr;
  std::size_t block_bytes_ = 0;
  // Open addressing over the kept texts, each a 4-byte length and the bytes; 0 is free.
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

// An entity tag as a server gives it: up to INLINE bytes inside the record itself (every tag
// Apache, nginx and most others make fits), a longer one on the heap. 23 bytes, aligned to 1,
// so that the records around it pack tightly.
class Tag {
 public:
  static constexpr std::size_t INLINE = 22;

  Tag() noexcept : bytes_{}, size_(0) {}
  Tag(std::string_view text) { set(text); }  // NOLINT: a tag reads as its text
  Tag(const std::string& text) : Tag(std::string_view(text)) {}
  Tag(const char* text) : Tag(std::string_view(text)) {}
  Tag(const Tag& other) { set(other.view()); }
  Tag(Tag&& other) noexcept : size_(other.size_) {
    std::copy(std::begin(other.bytes_), std::end(other.bytes_), bytes_);
    other.size_ = 0;
  }
  Tag& operator=(const Tag& other) {
    if (this != &other) {
      Tag copy(other);
      swap(copy);
    }
    return *this;
  }
  Tag& operator=(Tag&& other) noexcept {
    Tag taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~Tag() { release(); }

  std::string_view view() const {
    if (size_ != LONG) return {bytes_, size_};
    const char* heap = long_bytes();
    std::uint32_t length = 0;
    std::copy(heap, heap + sizeof length, reinterpret_cast<char*>(&length));
    return {heap + sizeof length, length};
  }
  operator std::string_view() const { return view(); }  // NOLINT: used where a text is
  std::string str() const { return std::string(view()); }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return view().size(); }

  friend bool operator==(const Tag& a, const Tag& b) { return a.view() == b.view(); }
  friend bool operator==(const Tag& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Tag& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Tag& tag);

 private:
  static constexpr std::uint8_t LONG = 0xFF;
  void set(std::string_view text);
  void release() noexcept;
  const char* long_bytes() const {
    const char* heap = nullptr;
    std::copy(bytes_, bytes_ + sizeof heap, reinterpret_cast<char*>(&heap));
    return heap;
  }
  void swap(Tag& other) noexcept {
    std::swap_ranges(std::begin(bytes_), std::end(bytes_), std::begin(other.bytes_));
    std::swap(size_, other.size_);
  }

  char bytes_[INLINE];
  std::uint8_t size_;  // LONG: bytes_ holds a pointer to a 4-byte length and the bytes
};
static_assert(sizeof(Tag) == Tag::INLINE + 1);

// A map from relative paths to small records, ordered by the bytes of the paths (as
// std::string compares them), with the interface of std::map that the engine uses. Keys are
// views into the shared PathStore; entries sit in sorted runs of at most RUN records, so an
// insertion or erasure moves at most one run. Iterators, and pointers to entries, stay valid
// until the next insertion or erasure; views of keys stay valid as long as the map's store.
// Reads of a map that nobody changes are safe from any thread.
template <typename Entry>
class PathMap {
 public:
  using key_type = std::string_view;
  using mapped_type = Entry;
  using value_type = std::pair<StoredPath, Entry>;
  using size_type = std::size_t;
  static constexpr std::size_t RUN = 256;

 private:
  using Run = std::vector<value_type>;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PathMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using Runs = std::conditional_t<Const, const std::vector<Run>, std::vector<Run>>;

    Iter() = default;
    Iter(Runs* runs, std::size_t run, std::size_t at) : runs_(runs), run_(run), at_(at) {}
    // NOLINTNEXTLINE: a mutable iterator is also a const one
    operator Iter<true>() const { return Iter<true>(runs_, run_, at_); }

    reference operator*() const { return (*runs_)[run_][at_]; }
    pointer operator->() const { return &(*runs_)[run_][at_]; }
    Iter& operator++() {
      if (++at_ == (*runs_)[run_].size()) {
        ++run_;
        at_ = 0;
      }
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iter& a, const Iter& b) {
      return a.run_ == b.run_ && a.at_ == b.at_;
    }

   private:
    friend class PathMap;
    Runs* runs_ = nullptr;
    std::size_t run_ = 0;
    std::size_t at_ = 0;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  PathMap() = default;
  PathMap(std::initializer_list<std::pair<std::string_view, Entry>> items) {
    for (const auto& item : items) insert_or_assign(item.first, item.second);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    runs_.clear();
    size_ = 0;
  }

  iterator begin() { return iterator(&runs_, 0, 0); }
  iterator end() { return iterator(&runs_, runs_.size(), 0); }
  const_iterator begin() const { return const_iterator(&runs_, 0, 0); }
  const_iterator end() const { return const_iterator(&runs_, runs_.size(), 0); }

  // The first entry whose path is not less than `key`.
  const_iterator lower_bound(std::string_view key) const {
    const auto [run, at] = position(key);
    return normalized<true>(run, at);
  }
  iterator lower_bound(std::string_view key) {
    const auto [run, at] = position(key);
    return normalized<false>(run, at);
  }
  const_iterator find(std::string_view key) const {
    const const_iterator at = lower_bound(key);
    return at != end() && at->first == key ? at : end();
  }
  iterator find(std::string_view key) {
    const iterator at = lower_bound(key);
    return at != end() && at->first == key ? at : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  const Entry& at(std::string_view key) const { return find(key)->second; }

  std::pair<iterator, bool> insert_or_assign(std::string_view key, Entry entry) {
    return put(key, std::move(entry), true);
  }
  // The hint is not needed: an entry after the last is appended anyway.
  iterator insert_or_assign(const_iterator, std::string_view key, Entry entry) {
    return put(key, std::move(entry), true).first;
  }
  std::pair<iterator, bool> emplace(std::string_view key, Entry entry) {
    return put(key, std::move(entry), false);
  }
  iterator emplace_hint(const_iterator, std::string_view key, Entry entry) {
    return put(key, std::move(entry), false).first;
  }
  std::pair<iterator, bool> try_emplace(std::string_view key, Entry entry = Entry{}) {
    return put(key, std::move(entry), false);
  }
  Entry& operator[](std::string_view key) { return put(key, Entry{}, false).first->second; }

  // Returns the entry after the erased one.
  iterator erase(const_iterator where) {
    Run& run = runs_[where.run_];
    run.erase(run.begin() + static_cast<std::ptrdiff_t>(where.at_));
    --size_;
    if (run.empty()) {
      runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(where.run_));
      return iterator(&runs_, where.run_, 0);
    }
    return normalized<false>(where.run_, where.at_);
  }
  iterator erase(iterator where) { return erase(const_iterator(where)); }
  std::size_t erase(std::string_view key) {
    const const_iterator at = find(key);
    if (at == end()) return 0;
    erase(at);
    return 1;
  }

  // Hands every entry to `take(key, std::move(entry))` in order and empties the map, freeing
  // each run as soon as it is handed over: the receiver of a large map's entries grows as the
  // map shrinks.
  template <typename Take>
  void drain(Take take) {
    for (Run& run : runs_) {
      for (value_type& item : run) take(item.first, std::move(item.second));
      Run().swap(run);
    }
    clear();
  }

  // Erases every entry `pred` holds for, in one sweep; returns how many.
  template <typename Pred>
  friend std::size_t erase_if(PathMap& map, Pred pred) {
    std::size_t gone = 0;
    for (Run& run : map.runs_) {
      gone += static_cast<std::size_t>(
          std::erase_if(run, [&](const value_type& v) { return pred(v); }));
    }
    std::erase_if(map.runs_, [](const Run& run) { return run.empty(); });
    map.size_ -= gone;
    return gone;
  }

  friend bool operator==(const PathMap& a, const PathMap& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // The run that holds `key` or would, and the place in it.
  std::pair<std::size_t, std::size_t> position(std::string_view key) const {
    if (runs_.empty()) return {0, 0};
    // The last run whose first key is not greater than `key`.
    auto run =
        std::upper_bound(runs_.begin(), runs_.end(), key,
                         [](std::string_view k, const Run& r) { return k < r.front().first; });
    if (run != runs_.begin()) --run;
    const auto at =
        std::lower_bound(run->begin(), run->end(), key,
                         [](const value_type& v, std::string_view k) { return v.first < k; });
    return {static_cast<std::size_t>(run - runs_.begin()),
            static_cast<std::size_t>(at - run->begin())};
  }

  template <bool Const>
  Iter<Const> normalized(std::size_t run, std::size_t at) const {
    using Runs = typename Iter<Const>::Runs;
    Runs* runs = const_cast<Runs*>(&runs_);
    if (run < runs_.size() && at == runs_[run].size()) return Iter<Const>(runs, run + 1, 0);
    return Iter<Const>(runs, run, at);
  }

  std::pair<iterator, bool> put(std::string_view key, Entry entry, bool assign) {
    auto [run, at] = position(key);
    if (run < runs_.size() && at < runs_[run].size() && runs_[run][at].first == key) {
      if (assign) runs_[run][at].second = std::move(entry);
      return {iterator(&runs_, run, at), false};
    }
    if (!store_) store_ = PathStore::shared();
    value_type item{store_->keep(key), std::move(entry)};
    if (runs_.empty()) {
      runs_.emplace_back().reserve(RUN);
      run = 0;
      at = 0;
    } else if (at == runs_[run].size() && run + 1 == runs_.size() && at == RUN) {
      // After the last entry of a full last run: a new run, as when a sorted file is read.
      runs_.emplace_back().reserve(RUN);
      ++run;
      at = 0;
    }
    Run& into = runs_[run];
    // Grown by an eighth, not doubled: a map built in no particular order (a listing, a
    // scan) has every run partly full, and doubling would leave a third of it unused.
    if (into.size() == into.capacity()) {
      into.reserve(std::min(RUN + 1, into.size() + std::max<std::size_t>(8, into.size() / 8)));
    }
    into.insert(into.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    ++size_;
    if (into.size() > RUN) {
      // Split in halves; the half that is not appended to again keeps no spare room.
      Run upper(std::make_move_iterator(into.begin() + RUN / 2),
                std::make_move_iterator(into.end()));
      into.erase(into.begin() + RUN / 2, into.end());
      into.shrink_to_fit();
      runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(run) + 1, std::move(upper));
      if (at >= RUN / 2) {
        ++run;
        at -= RUN / 2;
      }
    }
    return {iterator(&runs_, run, at), true};
  }

  std::shared_ptr<PathStore> store_;
  std::vector<Run> runs_;  // none empty, in order, each at most RUN long
  std::size_t size_ = 0;
};

}  // namespace velto
