#include <algorithm>
#include <utility>

#include "sync/core/names.h"
#include "sync/core/text.h"
#include "sync/transport/http.h"
#include "sync/transport/http_date.h"
#include "sync/transport/multistatus.h"
#include "sync/transport/ratelimit.h"
#include "sync/transport/retry.h"
#include "sync/transport/webdav.h"
#include "sync/transport/webdav_impl.h"

// Listings of the WebDAV client (webdav.h): PROPFIND answers read as they stream in, and the
// hrefs they name turned into paths of the synced tree.

namespace velto {

namespace {

bool holds_slash_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
}

// A segment that would make a path leave the folder it is meant for.
bool unsafe_segment(std::string_view s) { return is_dot_segment(s) || holds_slash_or_nul(s); }

bool below_300(long status) { return status < 300; }

// Only what a listing reads: a server then leaves out everything else it keeps for a path.
constexpr std::string_view TREE_PROPERTIES =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getetag/><d:getcontentlength/>"
    "<d:getlastmodified/></d:prop></d:propfind>\n";

std::string too_large(std::string_view rel) {
  return "PROPFIND " + quoted(rel) + ": the answer holds an element larger than " +
         std::to_string(LISTING_ELEMENT_LIMIT >> 20) + " MiB";
}

// A listed entry from one response of a PROPFIND answer, named `path`.
ListedEntry listed_entry(std::string path, MultistatusResponse& item) {
  ListedEntry entry;
  entry.path = std::move(path);
  entry.is_dir = item.is_dir;
  entry.etag = std::move(item.etag);
  entry.size = item.length.value_or(0);
  if (!entry.is_dir) entry.mtime_s = http_date_seconds(item.lastmodified).value_or(NO_MTIME);
  if (entry.etag.empty() && !entry.is_dir) {
    // Without a tag a change on the server would go unseen; time and size stand in.
    entry.etag = std::string(MADE_UP_TAG) + item.lastmodified + ":" + std::to_string(entry.size);
  }
  return entry;
}

// The entry one response of a listing of `listed_rel` names, or nothing: its href names no
// path of the synced tree, or the listed folder itself, or the tree's top, or a name no pass
// may carry, which is announced and, when `unsyncable` is given, added to it.
std::optional<ListedEntry> child_entry(const WebDavClient& client, MultistatusResponse& item,
                                       std::string_view listed_rel,
                                       std::vector<std::string>* unsyncable) {
  UnsyncableEntry refused;
  std::optional<std::string> path = client.href_to_path(item.href, &refused);
  if (!refused.path.empty()) {
    warn_unsyncable(refused.path, "on the server", refused.why);
    if (unsyncable) unsyncable->push_back(std::move(refused.path));
  }
  if (!path || path->empty() || *path == listed_rel) return std::nullopt;
  return listed_entry(std::move(*path), item);
}

}  // namespace

Result<std::vector<ListedEntry>> WebDavClient::list_dir(std::string_view rel) {
  Result<FolderListing> listing = list_folder(rel);
  if (!listing) return std::unexpected(listing.error());
  return std::move(listing->entries);
}

Result<bool> WebDavClient::Impl::propfind(std::string_view rel, std::string_view depth,
                                          MultistatusReader& reader) {
  Result<std::string> url = target(rel, false);
  if (!url) return std::unexpected(url.error());
  Transfer t;
  t.keep_body = below_300;
  t.sink = Sink::Callback;
  t.consume = [&](const char* data, std::size_t size) { return reader.feed({data, size}); };
  Result<long> status = http.perform(
      "PROPFIND", *url, {"Depth: " + std::string(depth), "Content-Type: application/xml"}, t);
  if (!status) return std::unexpected(status.error());
  if (*status == 404) return false;
  // The synced folder itself refused: the URL it was looked for at, and where it is expected.
  if (rel.empty() && (*status == 403 || *status == 405 || *status == 409)) {
    return fail_with_status(
        "PROPFIND \"\": " + std::to_string(*status) + " for " + tried(*url, *status), *status);
  }
  if (*status >= 300) return refused("PROPFIND", rel, *status, t);
  const MultistatusReader::End end =
      t.declined ? MultistatusReader::End::TooLarge : reader.finish();
  if (end == MultistatusReader::End::TooLarge) return fail(too_large(rel));
  // A listing that ends early without an error (a connection closed where it should end)
  // leaves entries out, which must not read as deleted.
  if (end == MultistatusReader::End::Unended && reader.began()) {
    return fail_with_fault("PROPFIND " + quoted(rel) + ": the answer stops before the listing ends",
                           NetFault::Broken);
  }
  return true;
}

Result<FolderListing> WebDavClient::list_folder(std::string_view rel) {
  return with_retries(impl_->retries.get(), "PROPFIND", [&](int) -> Result<FolderListing> {
    FolderListing listing;
    MultistatusReader reader(
        [&](MultistatusResponse&& item) {
          if (std::optional<ListedEntry> entry =
                  child_entry(*this, item, rel, &listing.unsyncable)) {
            listing.entries.push_back(std::move(*entry));
          }
        },
        LISTING_ELEMENT_LIMIT);
    Result<bool> found = impl_->propfind(rel, "1", reader);
    if (!found) return std::unexpected(found.error());
    // A folder that does not exist holds nothing.
    if (!*found) return FolderListing{{}, false, {}};
    return listing;
  });
}

Result<TreeAnswer> WebDavClient::list_tree(std::string_view rel, const EntrySink& take) {
  Result<std::string> url = impl_->target(rel, false);
  if (!url) return std::unexpected(url.error());
  TreeAnswer answer;
  MultistatusReader reader(
      [&](MultistatusResponse&& item) {
        if (std::optional<ListedEntry> entry = child_entry(*this, item, rel, &answer.unsyncable)) {
          take(std::move(*entry));
        }
      },
      LISTING_ELEMENT_LIMIT);
  std::size_t sent = 0;
  ThrottledReader properties(
      [&](char* buf, std::size_t size) -> Result<std::size_t> {
        const std::size_t n = std::min(size, TREE_PROPERTIES.size() - sent);
        TREE_PROPERTIES.copy(buf, n, sent);
        sent += n;
        return n;
      },
      nullptr);
  Transfer t;
  t.keep_body = below_300;
  t.sink = Sink::Callback;
  t.consume = [&](const char* data, std::size_t size) { return reader.feed({data, size}); };
  t.reader = &properties;
  t.to_send = TREE_PROPERTIES.size();
  const std::string shown = "PROPFIND " + quoted(rel) + " (Depth: infinity): ";
  const auto refused = [&](std::string why, bool cut = false) {
    answer.kind = TreeAnswer::Refused;
    answer.why = std::move(why);
    answer.cut = cut;
    return answer;
  };
  Result<long> status = impl_->http.perform(
      "PROPFIND", *url, {"Depth: infinity", "Content-Type: application/xml; charset=utf-8"}, t);
  if (!status) {
    if (!t.answered) return std::unexpected(status.error());
    return refused(shown + status.error().message, status.error().fault != NetFault::None);
  }
  if (*status == 404) return TreeAnswer{TreeAnswer::Missing, "", false, {}};
  // A busy server refuses nothing: it asks for the same request later.
  if (is_busy_status(*status)) return refused_with(shown + std::to_string(*status), *status, t);
  if (*status >= 300) return refused(shown + std::to_string(*status));
  const MultistatusReader::End end =
      t.declined ? MultistatusReader::End::TooLarge : reader.finish();
  if (end == MultistatusReader::End::TooLarge) return refused(too_large(rel));
  if (end == MultistatusReader::End::Unended) {
    return refused(shown + "the answer stops before the listing ends", true);
  }
  return answer;
}

Result<std::optional<ListedEntry>> WebDavClient::look(std::string_view rel) {
  // Only the response that names the path itself counts; a folder's URL may end in "/".
  std::string wanted;
  for (const std::string& segment : split_raw(rel)) wanted += (wanted.empty() ? "" : "/") + segment;
  return with_retries(impl_->retries.get(), "PROPFIND",
                      [&](int) -> Result<std::optional<ListedEntry>> {
                        std::optional<ListedEntry> named;
                        MultistatusReader reader(
                            [&](MultistatusResponse&& item) {
                              const std::optional<std::string> path = href_to_path(item.href);
                              if (!named && path && *path == wanted) {
                                named = listed_entry(*path, item);
                              }
                            },
                            LISTING_ELEMENT_LIMIT);
                        Result<bool> found = impl_->propfind(rel, "0", reader);
                        if (!found) return std::unexpected(found.error());
                        return named;
                      });
}

std::optional<std::string> WebDavClient::href_to_path(std::string_view href,
                                                      UnsyncableEntry* unsyncable) const {
  const std::size_t root = href.find(DAV_ROOT);
  if (root == std::string_view::npos) return std::nullopt;
  std::string_view rest = href.substr(root + DAV_ROOT.size());
  const std::size_t slash = rest.find('/');
  // The account segment is dropped without a look: the base check below is what counts.
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  const std::vector<std::string> raw = split_raw(rest);
  const std::vector<std::string>& base = impl_->base_segments;
  if (raw.size() < base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) {
    const std::string name = to_valid_utf8(percent_decode(raw[i]));
    if (name != base[i] || unsafe_segment(name)) return std::nullopt;
  }
  // Sized once: the path is kept for as long as the tree that holds it.
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = base.size(); i < raw.size(); ++i) {
    std::string name = percent_decode(raw[i]);
    // The same test as the local scan's, so that neither side carries what the other never
    // sees: an encoded separator or dot segment here could also name a path outside the tree.
    if (const std::optional<std::string_view> why = unsyncable_name(name)) {
      if (unsyncable) {
        // A name that reads wrongly decoded is shown as the server sent it.
        const bool shown_decoded = is_valid_utf8(name) && !holds_slash_or_nul(name);
        if (!path.empty()) path += '/';
        path += shown_decoded ? name : raw[i];
        *unsyncable = UnsyncableEntry{std::move(path), std::string(*why)};
      }
      return std::nullopt;
    }
    if (!path.empty()) path += '/';
    path += name;
  }
  return path;
}

std::vector<ListedEntry> parse_multistatus(const WebDavClient& client, std::string_view body,
                                           std::string_view listed_rel,
                                           std::vector<std::string>* unsyncable) {
  std::vector<ListedEntry> entries;
  for (MultistatusResponse& item : scan_multistatus(body)) {
    if (std::optional<ListedEntry> entry = child_entry(client, item, listed_rel, unsyncable)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

}  // namespace velto
