#include "sync/engine/handlers.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "sync/core/text.h"
#include "sync/local/scan.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// What the journal says of a path once an operation on it made a folder there, or removed it.
Result<Agreement> folder_once(Result<void> made) {
  if (!made) return std::unexpected(made.error());
  return Agreement{JournalEntry{NodeType::Dir, "", 0, 0}};
}
Result<Agreement> gone_once(Result<void> removed) {
  if (!removed) return std::unexpected(removed.error());
  return Agreement{};
}

}  // namespace

bool resumable(const RemoteEntry* listed) {
  return listed != nullptr && !listed->is_dir &&
         static_cast<std::uint64_t>(listed->size) >= RESUME_MIN && is_strong_tag(listed->etag);
}

Handlers::Handlers(const fs::path& local_dir, const WorkBounds& bounds, PendingLog& pending,
                   Agreements& agreements, std::int64_t now, const std::vector<Op>& plan)
    : local_dir_(local_dir),
      bounds_(bounds),
      pending_(pending),
      agreements_(agreements),
      now_(now),
      trash_{local_dir, now, bounds.trash} {
  for (const Op& op : plan) {
    if (!op.from.empty()) move_sources_.emplace(op.from);
  }
}

void Handlers::agree(std::string_view path, Agreement agreement) {
  pending_.agree(path, agreement);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!agreement.entry) {
    // Whatever this pass agreed on below a path it then removed is gone with it.
    const std::string prefix = std::string(path) + "/";
    for (auto at = agreements_.lower_bound(prefix);
         at != agreements_.end() && at->first.starts_with(prefix);) {
      at = agreements_.erase(at);
    }
  }
  agreements_.insert_or_assign(std::string(path), std::move(agreement));
}

template <typename Evidence>
Result<void> Handlers::moved(const Op& op, Result<void> made, Evidence JournalEntry::*evidence) {
  const Journal& journal = bounds_.journal;
  const std::string to(op.path);
  const std::string prefix = to + "/";
  const auto put = [&](std::string_view path, const JournalEntry& entry) {
    if (made) {
      agree(path, Agreement{entry});
      return;
    }
    JournalEntry back = entry;
    back.*evidence = Evidence{};
    agree(std::string(op.from) + std::string(path.substr(to.size())), Agreement{std::move(back)});
  };
  agree(made ? op.from : op.path, Agreement{});
  if (const auto at = journal.find(to); at != journal.end()) put(at->first, at->second);
  for (auto at = journal.lower_bound(prefix); at != journal.end() && at->first.starts_with(prefix);
       ++at) {
    put(at->first, at->second);
  }
  return made;
}

Result<void> Handlers::carry_out(const Op& op, WebDavClient& client, Outcome& outcome) {
  Result<fs::path> local = local_path(local_dir_, op.path);
  if (!local) return std::unexpected(local.error());
  Result<Agreement> agreed;
  switch (op.kind) {
    case OpKind::MkdirLocal:
      agreed = folder_once(make_folders(local_dir_, op.path));
      break;
    case OpKind::MkdirRemote:
      agreed = folder_once(client.mkcol(op.path));
      break;
    case OpKind::Download:
      agreed = download(client, op, *local, op.seen.local);
      break;
    case OpKind::Upload:
      agreed = upload(client, op.path, *local, condition_over(op.seen.server));
      break;
    case OpKind::DeleteLocal:
      agreed = gone_once(delete_here(op, *local));
      break;
    case OpKind::DeleteRemote:
      agreed = gone_once(delete_on_server(
          client, op.path, op.seen.server != nullptr && op.seen.server->is_dir,
          condition_over(op.seen.server), conditions_, bounds_.journal, bounds_.excludes));
      break;
    case OpKind::Conflict:
      return conflict(client, op, *local, outcome);
    case OpKind::MoveLocal:
      return moved(op, move_local(local_dir_, op.from, op.path), &JournalEntry::etag);
    case OpKind::MoveRemote: {
      // The source as the listing showed it (a move's facts are never without it): a file
      // changed there since the listing is not moved.
      Result<MoveDone> made =
          move_on_server(client, op.from, op.path,
                         op.seen.journal != nullptr && op.seen.journal->type == NodeType::Dir,
                         condition_over(op.seen.server));
      if (made && *made == MoveDone::Gone) {
        // Deleted there meanwhile: the file moved here survives at its new path, which the
        // next pass sends as a new file.
        agree(op.from, Agreement{});
        agree(op.path, Agreement{});
        return {};
      }
      return moved(op, made ? Result<void>() : std::unexpected(made.error()),
                   &JournalEntry::localId);
    }
  }
  if (!agreed) return std::unexpected(agreed.error());
  agree(op.path, std::move(*agreed));
  return {};
}

Result<Agreement> Handlers::download(WebDavClient& client, const Op& op, const fs::path& target,
                                     const LocalEntry* expected) {
  Result<void> parents = make_parent_folders(local_dir_, op.path);
  if (!parents) return std::unexpected(parents.error());
  const RemoteEntry* listed = op.seen.server;
  Result<std::optional<HeldPartial>> held =
      resumable(listed)
          ? partials_.open(op.path, listed->etag, static_cast<std::uint64_t>(listed->size))
          : std::optional<HeldPartial>();
  if (!held) return std::unexpected(held.error());
  if (!*held) {
    Result<TempFile> temp = open_temp_file(local_dir_, DOWNLOAD_PREFIX);
    if (!temp) return std::unexpected(temp.error());
    Result<DownloadReceipt> got = client.download_into(op.path, temp->fd(), temp->path());
    if (!got) return std::unexpected(got.error());
    return put_fetched(op, std::move(*temp), target, expected, *got);
  }
  const std::string rel(op.path);
  const auto started = [&](const std::string& etag) {
    // A record that cannot be written costs only the resume: the bytes are then not kept.
    static_cast<void>(partials_.note(rel, is_strong_tag(etag) ? etag : std::string()));
  };
  TempFile& file = (*held)->file;
  Result<DownloadReceipt> got = client.resume_into(
      op.path, file.fd(), file.path(), ResumeFrom{(*held)->held, listed->etag.str()}, started);
  if (!got) {
    partials_.after_failure(rel);
    return std::unexpected(got.error());
  }
  Result<Agreement> placed = put_fetched(op, std::move(file), target, expected, *got);
  partials_.release(rel);
  return placed;
}

Result<Agreement> Handlers::put_fetched(const Op& op, TempFile temp, const fs::path& target,
                                        const LocalEntry* expected, const DownloadReceipt& got) {
  // Dated as the listing dates it: the same time on every machine that downloads the file.
  const std::int64_t mtime_s = op.seen.server != nullptr ? op.seen.server->mtime_s : NO_MTIME;
  Result<LocalEntry> placed =
      put_download_in_place(std::move(temp), target, op.path, expected, mtime_s, trash_);
  if (!placed) return std::unexpected(placed.error());
  // The listing's tag is what later listings are compared with; some servers answer a GET
  // with a tag of another form than their listings (or list none and derive one). A change
  // made between the listing and the GET merely costs one more download next pass.
  Tag etag = op.seen.server != nullptr ? op.seen.server->etag : Tag();
  if (etag.empty()) etag = Tag(got.etag);
  return Agreement{JournalEntry{NodeType::File, std::move(etag),
                                static_cast<std::int64_t>(placed->size), placed->mtime_ms}};
}

Result<Agreement> Handlers::upload(WebDavClient& client, std::string_view rel,
                                   const fs::path& source, const Condition& condition) {
  if (const std::optional<LocalEntry> now = look_at(source)) {
    pending_.upload_starts(rel, UploadIntent{now->size, now->mtime_ms});
  }
  return send_file(client, rel, source, condition, conditions_);
}

Result<void> Handlers::delete_here(const Op& op, const fs::path& local) {
  Result<std::optional<std::string>> kept =
      delete_local(local, std::string(op.path), bounds_.journal, bounds_.excludes, trash_);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return fail("kept: " + quoted(**kept) + " is new or changed since the last sync");
  return {};
}

bool Handlers::moves_away(const std::string& name) const {
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    if (move_sources_.contains(name.substr(0, slash))) return true;
  }
  return move_sources_.contains(name);
}

Result<std::string> Handlers::free_conflict_name(std::string_view rel) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string stamp = utc_stamp();
  for (unsigned counter = 1; counter < 10000; ++counter) {
    std::string name = conflict_name_with(rel, stamp, counter);
    if (taken_.contains(name) || bounds_.server.contains(name) || moves_away(name)) continue;
    Result<fs::path> where = local_path(local_dir_, name);
    if (!where) return std::unexpected(where.error());
    if (!is_free(*where)) continue;
    taken_.insert(name);
    return name;
  }
  return fail("no free conflict name for " + quoted(rel));
}

Result<void> Handlers::conflict(WebDavClient& client, const Op& op, const fs::path& local,
                                Outcome& outcome) {
  const std::string rel(op.path);
  if (look_at(local)) {
    const bool regular = check_sendable(local).has_value();
    Result<std::string> name = free_conflict_name(rel);
    if (!name) return std::unexpected(name.error());
    Result<fs::path> copy_path = local_path(local_dir_, *name);
    if (!copy_path) return std::unexpected(copy_path.error());
    // Once the local side is renamed away, the journal must no longer claim the path: a
    // pass cut off here would otherwise delete the server's version as a local deletion.
    pending_.agree(rel, std::nullopt);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      agreements_.insert_or_assign(rel, Agreement{});
    }
    // Written ahead of the rename: a pass killed right after it must not leave a copy that
    // nothing points the user to. A line whose copy never came is dropped on recovery.
    pending_.conflict_ahead(Conflict{rel, *name, now_});
    Result<void> moved = rename_no_replace(local, *copy_path);
    if (!moved) return moved;
    // Recorded now, not when the pass ends well: the copy exists whatever follows.
    outcome.records.push_back(Conflict{rel, *name, now_});
    if (regular) {
      // The name was free in the listing: a file found there now is someone else's.
      Result<Agreement> sent = upload(client, *name, *copy_path, Condition::absent());
      if (!sent) return std::unexpected(sent.error());
      agree(*name, std::move(*sent));
    }
  }
  // A folder is never fetched as a file: it is made here, and its contents follow as
  // downloads of their own. A file must find the path still free: the local version is out
  // of the way now, or was gone already.
  Result<Agreement> theirs = op.seen.server != nullptr && op.seen.server->is_dir
                                 ? folder_once(make_folders(local_dir_, rel))
                                 : download(client, op, local, nullptr);
  if (!theirs) return std::unexpected(theirs.error());
  agree(rel, std::move(*theirs));
  return {};
}

}  // namespace velto
