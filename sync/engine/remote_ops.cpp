#include "sync/engine/remote_ops.h"

#include <optional>
#include <utility>

#include "sync/core/text.h"
#include "sync/engine/listing.h"
#include "sync/local/local_files.h"
#include "sync/transport/webdav.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// Refusals of one write, each refuted by a fresh look, after which the server is taken to
// ignore conditions: one might be a change made and undone between the write and the look.
constexpr int REFUSALS_BEFORE_DISTRUST = 2;

// Whether what the server holds at a path is what `condition` asks for.
bool meets(const Condition& condition, const std::optional<ListedEntry>& now) {
  switch (condition.kind) {
    case Condition::Kind::None:
      return true;
    case Condition::Kind::Matches:
      return now && !now->is_dir && now->etag == condition.etag;
    case Condition::Kind::Absent:
      return !now;
  }
  return true;
}

// Runs `write` (true: written; false: refused by its condition) with `wanted`, or with no
// condition once the server is known to ignore them. A refusal is checked against a fresh
// look at the path: what the server holds instead goes to `instead` and the write is not
// done; a refusal the look refutes is tried again, and at the second the condition goes.
template <typename Write>
Result<bool> write_if(WebDavClient& client, std::string_view rel, const Condition& wanted,
                      ServerConditions& server, std::optional<ListedEntry>& instead,
                      const Write& write) {
  Condition condition = server.trusted() ? wanted : Condition{};
  for (int refusals = 0;;) {
    Result<bool> written = write(condition);
    if (!written || *written) return written;
    Result<std::optional<ListedEntry>> now = client.look(rel);
    if (!now) return std::unexpected(now.error());
    if (!meets(condition, *now)) {
      instead = std::move(*now);
      return false;
    }
    if (++refusals == REFUSALS_BEFORE_DISTRUST) {
      server.distrust();
      warn_once(
          "• The server refuses conditional writes that its own listing says should succeed "
          "(412); writes go without conditions, and a change made there while a pass runs "
          "can be overwritten");
      condition = Condition{};
    }
  }
}

}  // namespace

Condition condition_over(const RemoteEntry* listed) {
  if (listed == nullptr) return Condition::absent();
  if (listed->is_dir || !is_strong_tag(listed->etag)) return Condition{};
  return Condition::matches(listed->etag.str());
}

Condition condition_over(const JournalEntry* agreed) {
  if (agreed == nullptr || agreed->type != NodeType::File || !is_strong_tag(agreed->etag)) {
    return Condition{};
  }
  return Condition::matches(agreed->etag.str());
}

Result<Agreement> send_file(WebDavClient& client, std::string_view rel, const fs::path& source,
                            const Condition& condition, ServerConditions& server) {
  Result<void> sendable = check_sendable(source);
  if (!sendable) return std::unexpected(sendable.error());
  std::optional<UploadReceipt> receipt;
  std::optional<ListedEntry> instead;
  Result<bool> sent =
      write_if(client, rel, condition, server, instead, [&](const Condition& c) -> Result<bool> {
        Result<std::optional<UploadReceipt>> got =
            client.upload_if(rel, source, guess_type(rel), c);
        if (!got) return std::unexpected(got.error());
        receipt = std::move(*got);
        return receipt.has_value();
      });
  if (!sent) return std::unexpected(sent.error());
  if (!*sent) {
    const std::string prefix = "PUT " + quoted(rel) + ": ";
    if (!instead) {
      return fail(prefix +
                  "the server's copy was deleted meanwhile; nothing was sent, and the next pass "
                  "sends the file again");
    }
    const std::string what = condition.kind == Condition::Kind::Absent
                                 ? "a file appeared there on the server meanwhile"
                                 : "the server's copy changed meanwhile";
    return fail(prefix + what + "; nothing was sent, and the next pass keeps both versions");
  }
  Agreement agreement;
  agreement.entry = JournalEntry{NodeType::File, receipt->etag,
                                 static_cast<std::int64_t>(receipt->size), receipt->mtime_ms};
  if (receipt->etag.empty()) agreement.sent_size = static_cast<std::int64_t>(receipt->size);
  return agreement;
}

Result<void> delete_on_server(WebDavClient& client, std::string_view rel, bool folder,
                              const Condition& condition, ServerConditions& server,
                              const Journal& journal, const std::vector<std::string>& excludes) {
  if (folder) {
    Result<std::optional<std::string>> unseen =
        unseen_below(client, std::string(rel), journal, excludes);
    if (!unseen) return std::unexpected(unseen.error());
    if (*unseen) {
      return fail("kept on the server: " + quoted(**unseen) +
                  " is new or changed since the last sync");
    }
    return client.remove(rel, true);
  }
  std::optional<ListedEntry> instead;
  Result<bool> removed = write_if(client, rel, condition, server, instead,
                                  [&](const Condition& c) { return client.remove_if(rel, c); });
  if (!removed) return std::unexpected(removed.error());
  // Refused, and nothing is there now: a server that keeps to the letter refuses a condition
  // on a file it no longer holds, and the file is gone, as asked.
  if (!*removed && instead) {
    return fail("DELETE " + quoted(rel) +
                ": the server's copy changed meanwhile; it was not deleted, and the next pass "
                "fetches it");
  }
  return {};
}

Result<MoveDone> move_on_server(WebDavClient& client, std::string_view from, std::string_view to,
                                bool folder, const Condition& condition) {
  Result<void> moved = client.move(from, to, folder, condition);
  if (moved) return MoveDone::Moved;
  if (moved.error().status != 412 || condition.kind != Condition::Kind::Matches) {
    return std::unexpected(moved.error());
  }
  // A server that keeps to the letter refuses a condition on a file it no longer holds: the
  // refusal means something only while the source is still there.
  Result<std::optional<ListedEntry>> source = client.look(from);
  if (!source) return std::unexpected(source.error());
  if (*source) return std::unexpected(moved.error());
  Result<std::optional<ListedEntry>> target = client.look(to);
  if (!target) return std::unexpected(target.error());
  const bool arrived = *target && !(*target)->is_dir && (*target)->etag == condition.etag;
  return arrived ? MoveDone::Moved : MoveDone::Gone;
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
