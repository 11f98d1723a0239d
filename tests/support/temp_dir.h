#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velto::test {

// A fresh folder under the system temp folder, removed with everything in it at the end
// (permissions are restored first, so tests may lock parts of it).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_text(const std::filesystem::path& path, std::string_view content);
// The whole file; fails the test when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace velto::test
