#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "sync/core/records.h"

namespace velto::test {

// Entries for tables of planning and journal cases: a file of the server is 10 bytes long.
inline RemoteEntry remote_file(std::string etag) { return RemoteEntry{std::move(etag), 10, false}; }
inline RemoteEntry remote_dir() { return RemoteEntry{"", 0, true}; }
inline LocalEntry local_file(std::uint64_t size, std::int64_t mtime_ms) {
  return LocalEntry{size, mtime_ms, false};
}
inline LocalEntry local_dir() { return LocalEntry{0, 0, true}; }
inline JournalEntry journal_file(std::string etag, std::int64_t size, std::int64_t mtime) {
  return JournalEntry{NodeType::File, std::move(etag), size, mtime};
}
inline JournalEntry journal_dir() { return JournalEntry{NodeType::Dir, "", 0, 0}; }

}  // namespace velto::test
