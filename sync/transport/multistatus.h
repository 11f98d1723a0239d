#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// One <response> element of a PROPFIND answer, with the properties a listing reads.
struct MultistatusResponse {
  std::string href;     // XML references decoded; percent-encoding kept
  bool is_dir = false;  // a collection marker, in any of its forms
  std::string etag;     // getetag, XML references decoded, quotes stripped; "" when absent
  std::optional<std::int64_t> length;  // getcontentlength, when it is a decimal integer
  std::string lastmodified;            // getlastmodified, decoded and trimmed
};

// The response elements of a multistatus body, in document order. Any bytes are accepted
// (ill-formed UTF-8 is replaced first); elements without a closing tag are dropped. Runs in
// time linear in the body, whatever the body holds.
std::vector<MultistatusResponse> scan_multistatus(std::string_view body);

// Reads a multistatus body piece by piece as it arrives, and hands each response element to
// `take` as soon as its closing tag is in: the elements scan_multistatus finds in the whole
// body, in the same order, however the body is cut into pieces. Holds one element at a time
// (with what may begin the next tag), and never more than `limit` bytes of it.
class MultistatusReader {
 public:
  MultistatusReader(std::function<void(MultistatusResponse&& item)> take, std::size_t limit);
  ~MultistatusReader();
  MultistatusReader(const MultistatusReader&) = delete;
  MultistatusReader& operator=(const MultistatusReader&) = delete;

  // How a body ended.
  enum class End {
    Whole,     // with the multistatus closing tag after the last element, none left open
    Unended,   // without that: an element left open, or no closing tag at all
    TooLarge,  // an element outgrew the limit; nothing after it was taken
  };

  // Reads the next piece. False once an element outgrows the limit: nothing more is taken.
  [[nodiscard]] bool feed(std::string_view piece);
  // After the last piece: takes what is left, and tells how the body ended.
  [[nodiscard]] End finish();
  // Whether a response element began so far: the body is a listing, and one that ends
  // without its end left entries out.
  bool began() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Capture group 1 of the first match of the element pattern for `tag_name`, untouched, or
// "". Runs in time linear in the text, whatever the text holds.
std::string tag_text(std::string_view tag_name, std::string_view text);

// `text` with the XML predefined entities and numeric character references replaced;
// anything else, unknown entities included, is kept as it is.
std::string decode_xml_text(std::string_view text);

}  // namespace velto
