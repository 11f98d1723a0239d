#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velto {

// A failure as a person reads it: what failed, on what, and why. Built once where the
// failure is understood and passed up unchanged.
struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace velto
