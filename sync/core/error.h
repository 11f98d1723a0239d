#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace velto {

// What the network did to a request that failed on the way, when it did something: the
// same request may well go through when it is sent again.
enum class NetFault : std::uint8_t {
  None,
  Unreachable,  // no connection could be made: refused, no route, no such host, too slow
  Broken,       // the connection broke, or moved nothing for too long, before the answer was in
};

// A failure as a person reads it: what failed, on what, and why. Built once where the
// failure is understood and passed up unchanged.
struct Error {
  std::string message;
  // The HTTP status the server refused a request with, when that is the failure; else 0.
  long status = 0;
  NetFault fault = NetFault::None;
  // How long the server asked to be left alone before the request comes again (its
  // Retry-After), when it refused with a status that said so.
  std::optional<std::chrono::milliseconds> retry_after{};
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

// A failure that is a fault of the network.
inline std::unexpected<Error> fail_with_fault(std::string message, NetFault fault) {
  return std::unexpected(Error{std::move(message), 0, fault});
}

}  // namespace velto
