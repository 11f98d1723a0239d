#include "sync/transport/multistatus.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "sync/core/text.h"

namespace velto {

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const noexcept { pcre2_match_data_free(m); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* m) const noexcept { pcre2_match_context_free(m); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;
using MatchContextPtr = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;

CodePtr compile(const std::string& pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
  if (re == nullptr) {
    // The patterns are fixed texts; a failure here is a fault in this file.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    std::fprintf(stderr, "bad pattern %s: %s\n", pattern.c_str(),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when absent
  return CodePtr(re);
}

// An element pattern "<(?:\w+:)?NAME\b[^>]*>(.*?)</(?:\w+:)?NAME>" kept as its opening and
// closing halves. The first match of the whole pattern is the first opening tag followed by
// the first closing tag after it (no later opening tag can close when this one cannot), so
// two forward scans find it without the quadratic retries of the lazy group.
struct TagPattern {
  CodePtr open;
  CodePtr close;
};

TagPattern tag_re(std::string_view name) {
  const std::string n(name);
  return {compile("(?is)<(?:\\w+:)?" + n + "\\b[^>]*>"), compile("(?i)</(?:\\w+:)?" + n + ">")};
}

// The response element "(?is)<(?:\w+:)?response\b.*?</(?:\w+:)?response>", split the
// same way.
const TagPattern& response_pattern() {
  static const TagPattern RE_RESPONSE{compile("(?is)<(?:\\w+:)?response\\b"),
                                      compile("(?i)</(?:\\w+:)?response>")};
  return RE_RESPONSE;
}

// The collection marker: the empty element (with or without attributes) and the long form
// with its own closing tag, which servers also send.
const pcre2_code* collection_pattern() {
  static const CodePtr RE_COLLECTION =
      compile("(?i)<(?:\\w+:)?collection(?:\\s[^<>]*)?(?:/>|>\\s*</(?:\\w+:)?collection\\s*>)");
  return RE_COLLECTION.get();
}

// The elements of a response that are read, each compiled once.
struct PropertyPatterns {
  TagPattern href = tag_re("href");
  TagPattern getetag = tag_re("getetag");
  TagPattern getcontentlength = tag_re("getcontentlength");
  TagPattern getlastmodified = tag_re("getlastmodified");
};
const PropertyPatterns& property_patterns() {
  static const PropertyPatterns PATTERNS;
  return PATTERNS;
}

// A backstop only: every pattern above runs in linear time.
const pcre2_match_context* match_context() {
  static const MatchContextPtr CONTEXT = [] {
    MatchContextPtr ctx(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(ctx.get(), 10'000'000);
    pcre2_set_depth_limit(ctx.get(), 10'000);
    pcre2_set_heap_limit(ctx.get(), 64 * 1024);  // KiB
    return ctx;
  }();
  return CONTEXT.get();
}

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Searches valid UTF-8 (checked once by the caller, never per call, which would make a
// scan over many elements quadratic).
class Scanner {
 public:
  Scanner() : data_(pcre2_match_data_create(2, nullptr)) {}

  std::optional<Span> find(const pcre2_code* re, std::string_view subject, std::size_t from) {
    if (from > subject.size()) return std::nullopt;
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               from, PCRE2_NO_UTF_CHECK, data_.get(),
                               const_cast<pcre2_match_context*>(match_context()));
    if (rc < 0) return std::nullopt;  // no match, or a limit hit: both read as absent
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
    return Span{ov[0], ov[1]};
  }

  std::string_view element_text(const TagPattern& p, std::string_view subject) {
    const std::optional<Span> open = find(p.open.get(), subject, 0);
    if (!open) return {};
    const std::optional<Span> close = find(p.close.get(), subject, open->end);
    if (!close) return {};
    return subject.substr(open->end, close->start - open->end);
  }

 private:
  MatchDataPtr data_;
};

// The code point of "#NN" or "#xHH" (the text between "&" and ";"), if it is one.
std::optional<char32_t> char_reference(std::string_view ref) {
  if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
  const bool hex = ref[1] == 'x' || ref[1] == 'X';
  const std::string_view digits = ref.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Not characters XML allows: written as the replacement character.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return U'\uFFFD';
  return static_cast<char32_t>(value);
}

std::optional<std::int64_t> parse_size(std::string_view text) {
  text = trim_unicode(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t MAX = 9223372036854775807ULL;
  if (negative) {
    if (magnitude > MAX + 1) return std::nullopt;
    return magnitude == MAX + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > MAX) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::vector<MultistatusResponse> scan_multistatus(std::string_view body) {
  const std::string text = to_valid_utf8(body);
  const std::string_view all(text);
  const TagPattern& response = response_pattern();
  const PropertyPatterns& property = property_patterns();
  Scanner scanner;
  std::vector<MultistatusResponse> out;
  std::size_t at = 0;
  for (;;) {
    const std::optional<Span> open = scanner.find(response.open.get(), all, at);
    if (!open) break;
    const std::optional<Span> close = scanner.find(response.close.get(), all, open->end);
    // No later element can close either.
    if (!close) break;
    at = close->end;
    const std::string_view element = all.substr(open->start, close->end - open->start);

    MultistatusResponse item;
    item.href = decode_xml_text(scanner.element_text(property.href, element));
    if (item.href.empty()) continue;
    item.is_dir = scanner.find(collection_pattern(), element, 0).has_value();
    item.etag = strip_quotes(decode_xml_text(scanner.element_text(property.getetag, element)));
    item.length = parse_size(scanner.element_text(property.getcontentlength, element));
    item.lastmodified =
        decode_xml_text(trim_unicode(scanner.element_text(property.getlastmodified, element)));
    out.push_back(std::move(item));
  }
  return out;
}

std::string decode_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    // Entities are short; a far-away ";" belongs to something else.
    const std::size_t semi = text.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    const std::string_view ref = text.substr(i + 1, semi - i - 1);
    std::optional<char32_t> cp;
    if (ref == "amp") {
      cp = U'&';
    } else if (ref == "lt") {
      cp = U'<';
    } else if (ref == "gt") {
      cp = U'>';
    } else if (ref == "quot") {
      cp = U'"';
    } else if (ref == "apos") {
      cp = U'\'';
    } else {
      cp = char_reference(ref);
    }
    if (!cp) {
      out += '&';
      continue;
    }
    append_utf8(out, *cp);
    i = semi;
  }
  return out;
}

std::string tag_text(std::string_view tag_name, std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  const TagPattern pattern = tag_re(tag_name);
  Scanner scanner;
  return std::string(scanner.element_text(pattern, valid));
}

}  // namespace velto
