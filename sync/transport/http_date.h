#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto {

// The seconds since 1970 an HTTP date names ("Sun, 06 Nov 1994 08:49:37 GMT", or one of the
// older forms HTTP allows), or nothing for a text that reads as no date, or names a day or a
// time that does not exist.
std::optional<std::int64_t> http_date_seconds(std::string_view text);

}  // namespace velto
