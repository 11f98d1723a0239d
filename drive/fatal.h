#pragma once

#include <cstdlib>
#include <iostream>
#include <type_traits>
#include <utility>

#include "sync/core/error.h"

namespace velto {

// Every fatal error leaves through here, so they all look alike.
template <typename T>
T fatal(Result<T> result) {
  if (!result) {
    std::cout.flush();
    std::cerr << "✗ " << result.error().message << '\n';
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace velto
