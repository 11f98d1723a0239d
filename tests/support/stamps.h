#pragma once

#include <ctime>
#include <string>

namespace velto::test {

// The stamp of a conflict name, as a pattern: 2024-05-01T09-30-00Z.
inline const std::string STAMP = R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ)";

// The stamp a conflict name made at `seconds` carries.
inline std::string stamp_at(std::time_t seconds) {
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &parts));
}

}  // namespace velto::test
