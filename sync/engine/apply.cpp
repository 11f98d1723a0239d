#include "sync/engine/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "sync/core/files.h"
#include "sync/core/progress.h"
#include "sync/core/text.h"
#include "sync/engine/listing.h"
#include "sync/engine/schedule.h"
#include "sync/local/local_files.h"
#include "sync/transport/pool.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

std::int64_t mtime_of(const struct stat& st) {
  return to_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::uint8_t kind_rank(OpKind kind) {
  switch (kind) {
    case OpKind::MkdirLocal:
    case OpKind::MkdirRemote:
      return 0;
    case OpKind::Download:
    case OpKind::Upload:
      return 1;
    default:
      return 2;
  }
}

bool moves_content(OpKind kind) {
  return kind == OpKind::Upload || kind == OpKind::Download || kind == OpKind::Conflict;
}

// What the transfers of a plan will move, as the listings and the scan give the sizes.
void count_transfers(const std::vector<Op>& plan, const PlanBasis& basis, TransferMeter& meter) {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const Op& op : plan) {
    if (!moves_content(op.kind)) continue;
    files += 1;
    const auto here = basis.local.find(op.path);
    const auto there = basis.server.find(op.path);
    const bool sends = op.kind != OpKind::Download;
    const bool fetches = op.kind != OpKind::Upload;
    if (sends && here != basis.local.end() && !here->second.is_dir) bytes += here->second.size;
    if (fetches && there != basis.server.end() && !there->second.is_dir && there->second.size > 0) {
      bytes += static_cast<std::uint64_t>(there->second.size);
    }
  }
  meter.files_total += files;
  meter.bytes_total += bytes;
}

bool is_deletion(OpKind kind) {
  return kind == OpKind::DeleteLocal || kind == OpKind::DeleteRemote;
}

// What one operation came to, written by the thread that carried it out.
struct Outcome {
  Result<void> done;
  std::vector<Conflict> records;    // conflict copies made, registered as they were made
  std::vector<std::string> copies;  // of those, the ones that also reached the server
};

// Carries out operations on any connection's thread; what they share (the agreements, the
// conflict names taken) is guarded, and each operation's outcome has a slot of its own, so
// the summary comes out in plan order whatever order the work finished in.
class Applier {
 public:
  Applier(const std::vector<Op>& ordered, const fs::path& local_dir, const Reporter& reporter,
          const PlanBasis& basis, Agreements& agreements)
      : ordered_(ordered),
        outcomes_(ordered.size()),
        local_dir_(local_dir),
        reporter_(reporter),
        basis_(basis),
        agreements_(agreements) {}

  void announce(std::size_t i) const {
    reporter_.op(std::string(label(ordered_[i].kind)), ordered_[i].path);
  }

  void work(std::size_t i, WebDavClient& client) {
    const Op& op = ordered_[i];
    outcomes_[i].done = carry_out(op, client, outcomes_[i]);
    if (reporter_.meter && moves_content(op.kind)) reporter_.meter->files_done += 1;
  }

  void settle(std::size_t i) const {
    if (!outcomes_[i].done) reporter_.op("error", error_text(i));
  }

  // The summary, in plan order. Each operation makes one event; the log keeps only the
  // newest ACTIVITY_CAP, so the older ones are never made.
  SyncSummary take() {
    SyncSummary summary;
    const std::size_t first_event =
        ordered_.size() > ACTIVITY_CAP ? ordered_.size() - ACTIVITY_CAP : 0;
    for (std::size_t i = 0; i < ordered_.size(); ++i) {
      const Op& op = ordered_[i];
      Outcome& outcome = outcomes_[i];
      for (Conflict& record : outcome.records)
        summary.conflict_records.push_back(std::move(record));
      for (std::string& copy : outcome.copies) summary.conflict_copies.push_back(std::move(copy));
      const bool noted = i >= first_event;
      if (outcome.done) {
        counter_for(summary, op.kind) += 1;
        if (noted) {
          summary.activity.push_back(
              ActivityEntry::make(now_, std::string(label(op.kind)), op.path));
        }
        continue;
      }
      summary.errors += 1;
      if (noted)
        summary.activity.push_back(ActivityEntry::with_detail(now_, "error", error_text(i)));
    }
    return summary;
  }

 private:
  std::string error_text(std::size_t i) const {
    const Op& op = ordered_[i];
    return std::string(label(op.kind)) + " " + op.path + ": " + outcomes_[i].done.error().message;
  }

  void agree(const std::string& path, Agreement agreement) {
    append_pending(local_dir_, path, agreement.entry);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!agreement.entry) {
      // Whatever this pass agreed on below a path it then removed is gone with it.
      const std::string prefix = path + "/";
      for (auto at = agreements_.lower_bound(prefix);
           at != agreements_.end() && at->first.starts_with(prefix);) {
        at = agreements_.erase(at);
      }
    }
    agreements_.insert_or_assign(path, std::move(agreement));
  }

  static Agreement folder_agreement() {
    return Agreement{JournalEntry{NodeType::Dir, "", 0, 0}, false};
  }

  bool server_is_dir(const std::string& path) const {
    const auto at = basis_.server.find(path);
    return at != basis_.server.end() && at->second.is_dir;
  }

  Result<void> carry_out(const Op& op, WebDavClient& client, Outcome& outcome) {
    Result<fs::path> local = local_path(local_dir_, op.path);
    if (!local) return std::unexpected(local.error());
    switch (op.kind) {
      case OpKind::MkdirLocal: {
        Result<void> made = make_folders(local_dir_, op.path);
        if (!made) return made;
        agree(op.path, folder_agreement());
        return {};
      }
      case OpKind::MkdirRemote: {
        Result<void> made = client.mkcol(op.path);
        if (!made) return made;
        agree(op.path, folder_agreement());
        return {};
      }
      case OpKind::Download: {
        Result<Agreement> got = download(client, op.path, *local, seen_by_scan(op.path));
        if (!got) return std::unexpected(got.error());
        agree(op.path, std::move(*got));
        return {};
      }
      case OpKind::Upload: {
        Result<Agreement> sent = upload(client, op.path, *local);
        if (!sent) return std::unexpected(sent.error());
        agree(op.path, std::move(*sent));
        return {};
      }
      case OpKind::DeleteLocal: {
        Result<std::optional<std::string>> kept =
            delete_local(*local, op.path, basis_.journal, basis_.excludes);
        if (!kept) return std::unexpected(kept.error());
        if (*kept)
          return fail("kept: " + quoted(**kept) + " is new or changed since the last sync");
        agree(op.path, Agreement{});
        return {};
      }
      case OpKind::DeleteRemote: {
        const bool folder = server_is_dir(op.path);
        if (folder) {
          // The plan was made from an earlier listing; what was added since must survive.
          Result<std::optional<std::string>> unseen =
              unseen_below(client, op.path, basis_.journal, basis_.excludes);
          if (!unseen) return std::unexpected(unseen.error());
          if (*unseen) {
            return fail("kept on the server: " + quoted(**unseen) +
                        " is new or changed since the last sync");
          }
        }
        Result<void> removed = client.remove(op.path, folder);
        if (!removed) return removed;
        agree(op.path, Agreement{});
        return {};
      }
      case OpKind::Conflict:
        return conflict(client, op.path, *local, outcome);
    }
    return {};
  }

  // What a local path looked like to the scan: a download may replace only that.
  struct Seen {
    bool present = false;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
  };

  Seen seen_by_scan(const std::string& rel) const {
    const auto at = basis_.local.find(rel);
    if (at == basis_.local.end()) return Seen{};
    // A folder never matches a file's size and time: nothing replaces it.
    if (at->second.is_dir) return Seen{true, UINT64_MAX, INT64_MIN};
    return Seen{true, at->second.size, at->second.mtime_ms};
  }

  // Moves the finished download over `target` if the path still looks as `seen` says; the
  // user's file wins otherwise, and the download is dropped.
  Result<void> place(const fs::path& temp, const fs::path& target, const std::string& rel,
                     const Seen& seen) {
    const auto changed = [&]() -> Result<void> {
      ::unlink(temp.c_str());
      return fail(quoted(rel) +
                  " changed here while it downloaded; the local version is kept and the "
                  "next pass settles the two");
    };
    if (!seen.present) {
      Result<void> moved = rename_no_replace(temp, target);
      if (moved) return {};
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) return changed();
      ::unlink(temp.c_str());
      return moved;
    }
    struct stat now {};
    if (::lstat(target.c_str(), &now) != 0 ||
        static_cast<std::uint64_t>(now.st_size) != seen.size || mtime_of(now) != seen.mtime_ms) {
      return changed();
    }
    return put_in_place(temp, target);
  }

  // Fetches into a temporary file and renames it into place once complete, so a failed
  // transfer leaves the old local file as it was.
  Result<Agreement> download(WebDavClient& client, const std::string& rel, const fs::path& target,
                             const Seen& seen) {
    Result<void> parents = make_parent_folders(local_dir_, rel);
    if (!parents) return std::unexpected(parents.error());
    Result<TempFile> temp = open_temp_file(local_dir_, DOWNLOAD_PREFIX);
    if (!temp) return std::unexpected(temp.error());
    Result<DownloadReceipt> got = client.download_into(rel, temp->fd(), temp->path());
    if (!got) {
      ::unlink(temp->path().c_str());
      return std::unexpected(got.error());
    }
    struct stat written {};
    if (::fstat(temp->fd(), &written) != 0) {
      const int err = errno;
      ::unlink(temp->path().c_str());
      return std::unexpected(io_error(temp->path(), err));
    }
    Result<void> placed = place(temp->path(), target, rel, seen);
    if (!placed) return std::unexpected(placed.error());
    // The listing's tag is what later listings are compared with; some servers answer a GET
    // with a tag of another form than their listings (or list none and derive one). A change
    // made between the listing and the GET merely costs one more download next pass.
    std::string etag;
    const auto listed = basis_.server.find(rel);
    if (listed != basis_.server.end()) etag = listed->second.etag;
    if (etag.empty()) etag = got->etag;
    return Agreement{JournalEntry{NodeType::File, std::move(etag),
                                  static_cast<std::int64_t>(written.st_size), mtime_of(written)},
                     false};
  }

  // Writes ahead that the file is being sent, as it looks now: should the pass be cut off
  // and the server keep part of it, the next pass knows that part for its own and sends the
  // file again.
  Result<Agreement> upload(WebDavClient& client, const std::string& rel, const fs::path& source) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) == 0) {
      append_pending_upload(local_dir_, rel,
                            UploadIntent{static_cast<std::uint64_t>(st.st_size), mtime_of(st)});
    }
    return send_file(client, rel, source);
  }

  // A conflict name that names nothing yet: not locally, not in the server listing, not a
  // copy made earlier in this pass.
  Result<std::string> free_conflict_name(const std::string& rel) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string stamp = utc_stamp();
    for (unsigned counter = 1; counter < 10000; ++counter) {
      std::string name = conflict_name_with(rel, stamp, counter);
      if (taken_.contains(name) || basis_.server.contains(name)) continue;
      Result<fs::path> where = local_path(local_dir_, name);
      if (!where) return std::unexpected(where.error());
      struct stat st {};
      if (::lstat(where->c_str(), &st) == 0 || errno != ENOENT) continue;
      taken_.insert(name);
      return name;
    }
    return fail("no free conflict name for " + quoted(rel));
  }

  // The local version moves to a conflict copy; the server's version takes its place.
  Result<void> conflict(WebDavClient& client, const std::string& rel, const fs::path& local,
                        Outcome& outcome) {
    struct stat st {};
    if (::lstat(local.c_str(), &st) == 0) {
      struct stat target {};
      const bool regular =
          S_ISREG(st.st_mode) ||
          (S_ISLNK(st.st_mode) && ::stat(local.c_str(), &target) == 0 && S_ISREG(target.st_mode));
      Result<std::string> name = free_conflict_name(rel);
      if (!name) return std::unexpected(name.error());
      Result<fs::path> copy_path = local_path(local_dir_, *name);
      if (!copy_path) return std::unexpected(copy_path.error());
      // Once the local side is renamed away, the journal must no longer claim the path: a
      // pass cut off here would otherwise delete the server's version as a local deletion.
      append_pending(local_dir_, rel, std::nullopt);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        agreements_.insert_or_assign(rel, Agreement{});
      }
      // Written ahead of the rename: a pass killed right after it must not leave a copy that
      // nothing points the user to. A line whose copy never came is dropped on recovery.
      append_pending_conflict(local_dir_, Conflict{rel, *name, now_});
      Result<void> moved = rename_no_replace(local, *copy_path);
      if (!moved) return moved;
      // Recorded now, not when the pass ends well: the copy exists whatever follows.
      outcome.records.push_back(Conflict{rel, *name, now_});
      if (regular) {
        Result<Agreement> sent = upload(client, *name, *copy_path);
        if (!sent) return std::unexpected(sent.error());
        agree(*name, std::move(*sent));
      }
      outcome.copies.push_back(*name);
    }
    if (server_is_dir(rel)) {
      // A folder is never fetched as a file: it is made here, and its contents follow as
      // downloads of their own.
      Result<void> made = make_folders(local_dir_, rel);
      if (!made) return made;
      agree(rel, folder_agreement());
    } else {
      // The local version is out of the way now (or was gone already): the path must still
      // be free when the server's version arrives.
      Result<Agreement> got = download(client, rel, local, Seen{});
      if (!got) return std::unexpected(got.error());
      agree(rel, std::move(*got));
    }
    return {};
  }

  const std::vector<Op>& ordered_;
  std::vector<Outcome> outcomes_;
  const fs::path& local_dir_;
  const Reporter& reporter_;
  const PlanBasis& basis_;
  std::mutex mutex_;  // guards agreements_ and taken_
  Agreements& agreements_;
  std::set<std::string> taken_;
  const std::int64_t now_ = now_ms();
};

}  // namespace

Result<Agreement> send_file(WebDavClient& client, const std::string& rel, const fs::path& source) {
  Result<void> sendable = check_sendable(source);
  if (!sendable) return std::unexpected(sendable.error());
  // A link is sent as its target's content but compared by the link's own size and time, as
  // the scan sees it.
  struct stat link {};
  const bool is_link = ::lstat(source.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  Result<UploadReceipt> sent = client.upload(rel, source, guess_type(rel));
  if (!sent) return std::unexpected(sent.error());
  Agreement agreement;
  agreement.entry = JournalEntry{NodeType::File, sent->etag, static_cast<std::int64_t>(sent->size),
                                 sent->mtime_ms};
  if (is_link) {
    agreement.entry->size = static_cast<std::int64_t>(link.st_size);
    agreement.entry->localMtime = mtime_of(link);
  }
  agreement.etag_from_listing = sent->etag.empty();
  return agreement;
}

std::string_view guess_type(std::string_view rel) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".csv", "text/csv"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".zip", "application/zip"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  constexpr std::string_view FALLBACK = "application/octet-stream";
  const std::size_t dot = rel.rfind('.');
  if (dot == std::string_view::npos) return FALLBACK;
  std::string ext(rel.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [known, type] : TYPES) {
    if (ext == known) return type;
  }
  return FALLBACK;
}

std::uint32_t& counter_for(SyncSummary& summary, OpKind kind) {
  switch (kind) {
    case OpKind::MkdirLocal:
      return summary.local_dirs;
    case OpKind::MkdirRemote:
      return summary.remote_dirs;
    case OpKind::Download:
      return summary.downloads;
    case OpKind::Upload:
      return summary.uploads;
    case OpKind::DeleteLocal:
      return summary.local_deletes;
    case OpKind::DeleteRemote:
      return summary.remote_deletes;
    case OpKind::Conflict:
      return summary.conflicts;
  }
  return summary.errors;
}

std::vector<Op> in_apply_order(std::vector<Op> plan) {
  std::vector<Op> deletions;
  std::vector<Op> rest;
  for (Op& op : plan) (is_deletion(op.kind) ? deletions : rest).push_back(std::move(op));
  // Folders before what goes into them, and at each depth folders, then transfers, then
  // conflicts.
  std::stable_sort(rest.begin(), rest.end(), [](const Op& a, const Op& b) {
    const std::size_t da = depth(a.path), db = depth(b.path);
    if (da != db) return da < db;
    return kind_rank(a.kind) < kind_rank(b.kind);
  });
  // Deepest first: a folder can only go once what is inside it has gone.
  std::stable_sort(deletions.begin(), deletions.end(),
                   [](const Op& a, const Op& b) { return depth(a.path) > depth(b.path); });
  rest.insert(rest.end(), std::make_move_iterator(deletions.begin()),
              std::make_move_iterator(deletions.end()));
  return rest;
}

SyncSummary apply_ops(ClientPool& pool, const fs::path& local_dir, std::vector<Op> plan,
                      const Reporter& reporter, const PlanBasis& basis, Agreements& agreements) {
  const std::vector<Op> ordered = in_apply_order(std::move(plan));
  if (reporter.meter) count_transfers(ordered, basis, *reporter.meter);
  const KeepPendingOpen pending(local_dir);
  Applier applier(ordered, local_dir, reporter, basis, agreements);
  run_scheduled(pool, waits_for(ordered),
                ScheduledWork{[&](std::size_t i) { applier.announce(i); },
                              [&](std::size_t i, WebDavClient& client) { applier.work(i, client); },
                              [&](std::size_t i) { applier.settle(i); }});
  return applier.take();
}

SyncSummary apply_ops(WebDavClient& client, const fs::path& local_dir, std::vector<Op> plan,
                      const Reporter& reporter, const PlanBasis& basis, Agreements& agreements) {
  ClientPool pool(client);
  return apply_ops(pool, local_dir, std::move(plan), reporter, basis, agreements);
}

}  // namespace velto
