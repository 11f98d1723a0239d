#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velto {

// A failure as a person reads it: what failed, on what, and why. Built once where the
// failure is understood and passed up unchanged.
struct Error {
  std::string message;
  // The HTTP status the server refused a request with, when that is the failure; else 0.
  long status = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// A failure that is the server's refusal with `status`.
inline std::unexpected<Error> fail_with_status(std::string message, long status) {
  return std::unexpected(Error{std::move(message), status});
}

}  // namespace velto
