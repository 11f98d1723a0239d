#include "sync/transport/multistatus.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

// `partial`: also for matching a text whose end may not be the end of the body.
CodePtr compile(const std::string& pattern, bool partial = false) {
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
  // Falls back to the interpreter when absent.
  pcre2_jit_compile(re, partial ? PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_HARD : PCRE2_JIT_COMPLETE);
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
  static const TagPattern RE_RESPONSE{compile("(?is)<(?:\\w+:)?response\\b", true),
                                      compile("(?i)</(?:\\w+:)?response>", true)};
  return RE_RESPONSE;
}

// Between response elements: the opening tag of the next one, or the closing tag of the
// multistatus element, whichever comes first.
const pcre2_code* between_pattern() {
  static const CodePtr RE_BETWEEN =
      compile("(?i)<(?:\\w+:)?response\\b|</(?:\\w+:)?multistatus\\s*>", true);
  return RE_BETWEEN.get();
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

// What a search of a text that may go on in the next piece found: a match, the start of
// one that the next piece may complete, or nothing.
struct Found {
  enum Kind { None, Whole, Part };
  Kind kind = None;
  Span span;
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

  // As find, but a match that runs into the end of `subject` is reported as a part.
  Found find_part(const pcre2_code* re, std::string_view subject, std::size_t from) {
    if (from > subject.size()) return {};
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               from, PCRE2_NO_UTF_CHECK | PCRE2_PARTIAL_HARD, data_.get(),
                               const_cast<pcre2_match_context*>(match_context()));
    if (rc < 0 && rc != PCRE2_ERROR_PARTIAL) return {};
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
    return Found{rc == PCRE2_ERROR_PARTIAL ? Found::Part : Found::Whole, Span{ov[0], ov[1]}};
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

// The properties one response element holds, or nothing when it names no href.
std::optional<MultistatusResponse> read_response(Scanner& scanner, std::string_view element) {
  const PropertyPatterns& property = property_patterns();
  MultistatusResponse item;
  item.href = decode_xml_text(scanner.element_text(property.href, element));
  if (item.href.empty()) return std::nullopt;
  item.is_dir = scanner.find(collection_pattern(), element, 0).has_value();
  item.etag = strip_quotes(decode_xml_text(scanner.element_text(property.getetag, element)));
  item.length = parse_size(scanner.element_text(property.getcontentlength, element));
  item.lastmodified =
      decode_xml_text(trim_unicode(scanner.element_text(property.getlastmodified, element)));
  return item;
}

// Where the complete characters of `piece` end: before a last sequence that the next piece
// may continue. A lead byte never continues a sequence, so decoding restarts there whatever
// came before, and the two halves decode as the whole would.
std::size_t character_end(std::string_view piece) {
  for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
    const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    return byte >= 0xC0 ? piece.size() - back : piece.size();
  }
  return piece.size();
}

}  // namespace

std::vector<MultistatusResponse> scan_multistatus(std::string_view body) {
  std::vector<MultistatusResponse> out;
  MultistatusReader reader([&](MultistatusResponse&& item) { out.push_back(std::move(item)); },
                           SIZE_MAX);
  static_cast<void>(reader.feed(body));
  static_cast<void>(reader.finish());
  return out;
}

struct MultistatusReader::State {
  std::function<void(MultistatusResponse&&)> take;
  std::size_t limit = 0;
  Scanner scanner;
  std::string held;      // the end of the last piece, when the next one may finish its character
  std::string text;      // valid UTF-8 not yet read through
  std::size_t from = 0;  // where the next search in `text` starts
  std::optional<std::size_t> open;  // the start of the element whose closing tag is awaited
  bool ended = false;               // the multistatus closing tag came after the last element
  bool over = false;
  bool began = false;  // a response element began

  // Takes every element `text` holds, then drops what no later match can need. With `last`,
  // the end of `text` is the end of the body.
  void read(bool last);
};

void MultistatusReader::State::read(bool last) {
  const TagPattern& response = response_pattern();
  const auto find = [&](const pcre2_code* re) {
    if (!last) return scanner.find_part(re, text, from);
    const std::optional<Span> span = scanner.find(re, text, from);
    return span ? Found{Found::Whole, *span} : Found{};
  };
  std::size_t keep = 0;  // the first byte still needed
  for (;;) {
    if (!open) {
      const Found next = find(between_pattern());
      if (next.kind != Found::Whole) {
        keep = next.kind == Found::Part ? next.span.start : text.size();
        from = keep;
        break;
      }
      from = next.span.end;
      ended = text[next.span.start + 1] == '/';
      if (!ended) open = next.span.start;
      began = began || !ended;
      continue;
    }
    const Found close = find(response.close.get());
    if (close.kind != Found::Whole) {
      keep = *open;
      from = close.kind == Found::Part ? close.span.start : text.size();
      break;
    }
    const std::string_view element = std::string_view(text).substr(*open, close.span.end - *open);
    // However the body was cut into pieces, the same elements are too large.
    if (element.size() > limit) {
      over = true;
      return;
    }
    if (std::optional<MultistatusResponse> item = read_response(scanner, element)) {
      take(std::move(*item));
    }
    open.reset();
    from = close.span.end;
  }
  text.erase(0, keep);
  from -= keep;
  if (open) *open -= keep;
  if (text.size() > limit) over = true;
}

MultistatusReader::MultistatusReader(std::function<void(MultistatusResponse&&)> take,
                                     std::size_t limit)
    : state_(std::make_unique<State>()) {
  state_->take = std::move(take);
  state_->limit = limit;
}

MultistatusReader::~MultistatusReader() = default;

bool MultistatusReader::feed(std::string_view piece) {
  State& s = *state_;
  if (s.over) return false;
  std::string joined;
  if (!s.held.empty()) {
    joined = s.held + std::string(piece);
    piece = joined;
  }
  const std::size_t cut = character_end(piece);
  s.text += to_valid_utf8(piece.substr(0, cut));
  s.held.assign(piece.substr(cut));
  s.read(false);
  return !s.over;
}

bool MultistatusReader::began() const { return state_->began; }

MultistatusReader::End MultistatusReader::finish() {
  State& s = *state_;
  if (!s.over) {
    s.text += to_valid_utf8(s.held);
    s.held.clear();
    s.read(true);
  }
  const End end = s.over ? End::TooLarge : s.ended && !s.open ? End::Whole : End::Unended;
  s.text.clear();
  s.open.reset();
  s.from = 0;
  return end;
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
