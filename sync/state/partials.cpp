/*
 * Manages the two files behind each resumable download: a body with the bytes so far and a record
 * saying what they belong to. A download claims its place with open, notes its tag before writing
 * bytes, and ends with after_failure or release, which give the claim back. Claims live in memory
 * under a mutex, while what can be resumed is decided from the files alone. keep_only_partials
 * ignores claims, so it has to run while no download is open.
 */
#include "sync/state/partials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "sync/core/files.h"
#include "sync/core/json.h"

namespace velto {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// With the dot, as path::extension gives it, since keep_only_partials compares the two directly.
constexpr std::string_view BODY_SUFFIX = ".part";
constexpr std::string_view RECORD_SUFFIX = ".json";

// FNV-1a over the path's bytes, as 16 hex digits: the same name in every run, and only
// letters and digits whatever the path holds.
std::string name_of(std::string_view rel) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : rel) {
    // Without the cast, a byte above 0x7f could be sign-extended and flip the upper bits of the
    // hash too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  static constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the right, lowest four bits first, so a hash of 0x1f ends in "1f" after fourteen
  // zeros.
  for (std::size_t i = 16; i-- > 0; hash >>= 4) out[i] = DIGITS[hash & 0xf];
  return out;
}

// What a record says: the path the bytes are of, and the tag they were fetched under.
struct PartialRecord {
  std::string path;
  std::string etag;
};

// A missing, unreadable or malformed record all give nothing, which callers treat as no partial.
std::optional<PartialRecord> read_record(const fs::path& file) {
  Result<std::string> text = read_file(file);
  if (!text) return std::nullopt;
  Result<ordered_json> doc = parse_json_strict(*text);
  PartialRecord record;
  if (!doc || !read_fields(*doc, {{"path", &record.path}, {"etag", &record.etag}})) {
    return std::nullopt;
  }
  return record;
}

void unlink_quietly(const fs::path& file) { ::unlink(file.c_str()); }

// The bytes a body file holds; 0 when there is none.
std::uint64_t size_of(const fs::path& file) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link counts as 0 bytes, like a directory.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The partial folder, made when missing; readable by its owner only, as the trash, since it
// holds the beginnings of the user's files.
Result<void> make_folder(const fs::path& local_dir) {
  const fs::path folder = partials_dir(local_dir);
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return std::unexpected(io_error(folder, errno));
  std::error_code ec;
  // The error is not looked at: if the state folder is still missing, the second mkdir fails and
  // reports it.
  fs::create_directories(state_dir(local_dir), ec);
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(io_error(folder, errno));
}

}  // namespace

fs::path partials_dir(const fs::path& local_dir) { return state_dir(local_dir) / "partial"; }

PartialPlace partial_place(const fs::path& local_dir, std::string_view rel) {
  const std::string name = name_of(rel);
  const fs::path folder = partials_dir(local_dir);
  return PartialPlace{folder / (name + std::string(BODY_SUFFIX)),
                      folder / (name + std::string(RECORD_SUFFIX))};
}

Result<std::optional<HeldPartial>> Partials::open(std::string_view rel, std::string_view etag,
                                                  std::uint64_t size) {
  const PartialPlace place = partial_place(local_dir_, rel);
  {
    // The insert is both the test and the claim, so of two downloads with one place only the first
    // gets it. The lock ends before any file work.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!taken_.insert(place.body).second) return std::nullopt;
  }
  Result<void> made = make_folder(local_dir_);
  Result<TempFile> file =
      made ? open_resumable_file(place.body) : Result<TempFile>(std::unexpected(made.error()));
  if (!file) {
    // Each failure after the claim gives it back; otherwise the place would stay refused to later
    // attempts through this object.
    give_back(place);
    return std::unexpected(file.error());
  }
  struct stat st {};
  std::uint64_t held = ::fstat(file->fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::optional<PartialRecord> record = read_record(place.record);
  const bool same = record && record->path == rel && record->etag == etag;
  // For a size of 5000000, a body of 1048576 bytes is resumed, while 1048575 is too short and
  // 5000000 leaves nothing to fetch; both start over at 0.
  if (!same || held < RESUME_MIN || held >= size) {
    // The record goes first: bytes without one are never taken for any version.
    unlink_quietly(place.record);
    if (::ftruncate(file->fd(), 0) != 0) {
      // Built before give_back, whose calls may change errno.
      const Error error = io_error(place.body, errno);
      give_back(place);
      return std::unexpected(error);
    }
    held = 0;
  }
  return HeldPartial{std::move(*file), held};
}

std::uint64_t kept_partial_bytes(const fs::path& local_dir, std::string_view rel) {
  const PartialPlace place = partial_place(local_dir, rel);
  const std::optional<PartialRecord> record = read_record(place.record);
  if (!record || record->path != rel) return 0;
  const std::uint64_t held = size_of(place.body);
  return held >= RESUME_MIN ? held : 0;
}

Result<void> Partials::note(std::string_view rel, std::string_view etag) {
  const PartialPlace place = partial_place(local_dir_, rel);
  // Gone before anything is written: a failed write must not leave the record of another tag.
  unlink_quietly(place.record);
  // With no record left, after_failure will drop the body, however long it is.
  if (etag.empty()) return {};
  ordered_json doc = ordered_json::object();
  doc["path"] = std::string(rel);
  doc["etag"] = std::string(etag);
  return write_file_atomically(place.record, dump_json(doc), STATE_FILE_MODE);
}

void Partials::after_failure(std::string_view rel) {
  const PartialPlace place = partial_place(local_dir_, rel);
  const std::optional<PartialRecord> record = read_record(place.record);
  if (!record || record->path != rel || size_of(place.body) < RESUME_MIN) {
    unlink_quietly(place.record);
    unlink_quietly(place.body);
  }
  // Given back last: once the place is free, another download may claim it, and removing files
  // then would hit that one's.
  give_back(place);
}

void Partials::release(std::string_view rel) {
  const PartialPlace place = partial_place(local_dir_, rel);
  unlink_quietly(place.record);
  unlink_quietly(place.body);
  give_back(place);
}

// Takes the mutex itself, so callers must not hold it.
void Partials::give_back(const PartialPlace& place) {
  std::lock_guard<std::mutex> lock(mutex_);
  taken_.erase(place.body);
}

void keep_only_partials(const fs::path& local_dir,
                        const std::map<std::string, std::string, std::less<>>& wanted) {
  const fs::path folder = partials_dir(local_dir);
  // Listed in full first, so nothing is removed from the folder while it is being walked.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::set<std::string> kept;
  for (const fs::path& entry : entries) {
    // Bodies are judged through their record, so a body without one never has its stem kept.
    if (entry.extension() != RECORD_SUFFIX) continue;
    const std::optional<PartialRecord> record = read_record(entry);
    if (!record) continue;
    const auto want = wanted.find(record->path);
    const PartialPlace place = partial_place(local_dir, record->path);
    // The name must also be the hash of the path inside, or a download of that path would look
    // elsewhere.
    if (want != wanted.end() && want->second == record->etag && place.record == entry &&
        size_of(place.body) >= RESUME_MIN) {
      kept.insert(entry.stem().string());
    }
  }
  for (const fs::path& entry : entries) {
    const std::string suffix = entry.extension().string();
    const bool ours = suffix == BODY_SUFFIX || suffix == RECORD_SUFFIX;
    // A kept stem protects only its two files; the same stem with another suffix still goes.
    if (ours && kept.contains(entry.stem().string())) continue;
    std::error_code removed;
    fs::remove_all(entry, removed);
  }
}

}  // namespace velto
