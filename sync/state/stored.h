#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <utility>
#include <vector>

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

// Reads `file` as a JSON array (strictly, as parse_json_strict does), handing each item to
// `take`, which keeps what it accepts. Damaged when the file is no such array or `take`
// refuses an item.
Stored read_json_array(const std::filesystem::path& file,
                       const std::function<bool(const nlohmann::ordered_json& item)>& take);

// A file that is an array of records, each read by `from_json`: used whole or not at all.
template <typename T>
Loaded<std::vector<T>> load_json_records(
    const std::filesystem::path& file,
    std::optional<T> (*from_json)(const nlohmann::ordered_json&)) {
  std::vector<T> records;
  const Stored state = read_json_array(file, [&](const nlohmann::ordered_json& item) {
    std::optional<T> record = from_json(item);
    if (record) records.push_back(std::move(*record));
    return record.has_value();
  });
  if (state != Stored::Held) records.clear();
  return Loaded<std::vector<T>>{state, std::move(records)};
}

}  // namespace velto
