#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

namespace velto {

// How a state file read: not there, there and unusable (unreadable, or not what the file must
// hold), there and holding nothing, or there and holding something. What a damaged file means
// is for the caller to decide.
enum class Stored : std::uint8_t { Missing, Damaged, Empty, Held };

// What loading a state file gives: how it read, and its value (the empty value unless Held).
template <typename T>
struct Loaded {
  Stored state = Stored::Missing;
  T value{};
};

// Missing or Damaged, for a file that could not be used: only a file that is not there at all
// is missing.
Stored unusable(const std::filesystem::path& file);

// Empty or Held, by what a file that read well holds.
template <typename T>
Loaded<T> read_well(T value) {
  const Stored state = value.empty() ? Stored::Empty : Stored::Held;
  return Loaded<T>{state, std::move(value)};
}

}  // namespace velto
