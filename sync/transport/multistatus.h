#pragma once

#include <cstdint>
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

// Capture group 1 of the first match of the element pattern for `tag_name`, untouched, or
// "". Runs in time linear in the text, whatever the text holds.
std::string tag_text(std::string_view tag_name, std::string_view text);

// `text` with the XML predefined entities and numeric character references replaced;
// anything else, unknown entities included, is kept as it is.
std::string decode_xml_text(std::string_view text);

}  // namespace velto
