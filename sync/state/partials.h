#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sync/core/error.h"
#include "sync/local/local_files.h"

namespace velto {

// Downloads cut off part-way, kept so that a later attempt fetches only the rest. They lie in
// the state folder's "partial" folder, each as two files named by a hash of the relative path
// (never by a name the server sent): "<16 hex digits>.part", the bytes so far, and
// "<16 hex digits>.json", the path and the strong tag those bytes were fetched under, written
// as the answer begins and before any of its bytes. A path two names share is told apart by
// the record, so a partial is only ever taken for the path it was written for.

// Fewer bytes than this are not worth a second request's risk: a smaller file is fetched
// whole into a temporary file, and a smaller partial is dropped.
inline constexpr std::uint64_t RESUME_MIN = 1 << 20;

// <local folder>/.velto-sync/partial
std::filesystem::path partials_dir(const std::filesystem::path& local_dir);

// The two files of `rel`'s partial download.
struct PartialPlace {
  std::filesystem::path body;
  std::filesystem::path record;
};
PartialPlace partial_place(const std::filesystem::path& local_dir, std::string_view rel);

// The file a download writes into, and how many bytes of it are kept from an earlier attempt
// (0: none, write from the start).
struct HeldPartial {
  TempFile file;
  std::uint64_t held = 0;
};

// The partial downloads of one unit of work, shared by its connections.
class Partials {
 public:
  explicit Partials(std::filesystem::path local_dir) : local_dir_(std::move(local_dir)) {}

  // The file a download of `rel`, listed with the strong tag `etag` and `size` bytes, writes
  // into: the bytes kept of that very version when there are at least RESUME_MIN and fewer
  // than `size` of them, else an empty file (what was kept for the path is dropped). Nothing
  // when another download of this work holds the place (two paths of one hash): that one
  // then goes to a temporary file of its own.
  [[nodiscard]] Result<std::optional<HeldPartial>> open(std::string_view rel, std::string_view etag,
                                                        std::uint64_t size);
  // Writes down the strong tag that the bytes of `rel` are now fetched under; with "" (a tag
  // that cannot be sent back), drops the record, so the bytes are not kept.
  [[nodiscard]] Result<void> note(std::string_view rel, std::string_view etag);
  // After a failed attempt: keeps what was fetched when a tag is noted for it and it holds at
  // least RESUME_MIN bytes, else drops it; gives the place back.
  void after_failure(std::string_view rel);
  // After the download was put in place, or refused there: drops what is left of it, and
  // gives the place back.
  void release(std::string_view rel);

 private:
  void give_back(const PartialPlace& place);

  std::filesystem::path local_dir_;
  std::mutex mutex_;
  std::set<std::filesystem::path> taken_;  // the bodies open in this work
};

// The bytes kept of `rel` from a download cut off earlier, which a download of it now goes on
// from: at least RESUME_MIN, under a record that names `rel`; 0 when there are none. Meant for
// the time between keep_only_partials and the download itself, when only a partial of the
// version the listing shows is left (a download that holds the whole file already starts
// over).
std::uint64_t kept_partial_bytes(const std::filesystem::path& local_dir, std::string_view rel);

// Drops every partial download but those of `wanted` (relative path to the strong tag the
// listing now shows): a path no longer planned for a download, another version on the
// server, a record or body without its other half, and anything else in the folder. Changes
// nothing outside the partial folder; fails quietly, as the next work tries again.
void keep_only_partials(const std::filesystem::path& local_dir,
                        const std::map<std::string, std::string, std::less<>>& wanted);

}  // namespace velto
