#include "sync/engine/remote_ops.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "sync/core/text.h"
#include "sync/engine/listing.h"
#include "sync/local/local_files.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace fs = std::filesystem;

Result<Agreement> send_file(WebDavClient& client, std::string_view rel, const fs::path& source) {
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
    agreement.entry->localMtime = to_mtime_ms(link.st_mtim.tv_sec, link.st_mtim.tv_nsec);
  }
  agreement.etag_from_listing = sent->etag.empty();
  return agreement;
}

Result<void> delete_on_server(WebDavClient& client, std::string_view rel, bool folder,
                              const Journal& journal, const std::vector<std::string>& excludes) {
  if (folder) {
    Result<std::optional<std::string>> unseen =
        unseen_below(client, std::string(rel), journal, excludes);
    if (!unseen) return std::unexpected(unseen.error());
    if (*unseen) {
      return fail("kept on the server: " + quoted(**unseen) +
                  " is new or changed since the last sync");
    }
  }
  return client.remove(rel, folder);
}

Result<void> move_on_server(WebDavClient& client, std::string_view from, std::string_view to,
                            bool folder) {
  return client.move(from, to, folder);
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

}  // namespace velto
