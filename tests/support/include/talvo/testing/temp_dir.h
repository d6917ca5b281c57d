// A folder of its own for a test, and the files the test writes into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace talvo::testing {

// A new, empty folder under the system's temporary folder, unique to this object, removed with
// everything in it when the object is destroyed. Failing to create the folder or to write a file
// throws std::runtime_error, which GoogleTest reports as a failure of the test.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const noexcept { return path_; }

  // Writes the file `name` (relative to the folder; folders on the way are created), replacing
  // what was there, and gives its whole path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view text) const;
  std::filesystem::path write(const std::filesystem::path& name, std::span<const std::uint8_t> bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace talvo::testing
