/*
 * Creates a uniquely named folder under the system's temporary folder and removes its whole tree
 * on destruction. POSIX uses mkdtemp; Windows tries up to 100 random names. Each failure throws
 * std::runtime_error prefixed "temporary folder: ".
 */
#include <talvo/testing/temp_dir.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace talvo::testing {

namespace {

[[noreturn]] void fail_folder(const std::string& what) { throw std::runtime_error("temporary folder: " + what); }

}  // namespace

TempDir::TempDir() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) fail_folder("none to be found: " + error.message());
#ifdef _WIN32
  // No mkdtemp here: a random name, created only when it is new.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = base / ("talvo-test-" + std::to_string(random()));
    // create_directory gives false without an error when the name already exists, so that name is
    // skipped for another; any real error fails at once.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
    if (error) fail_folder("creating " + candidate.string() + ": " + error.message());
  }
  fail_folder("no unused name under " + base.string());
#else
  std::string pattern = (base / "talvo-test-XXXXXX").string();
  // mkdtemp replaces the trailing X's in place, so pattern then holds the created folder's path.
  if (mkdtemp(pattern.data()) == nullptr) fail_folder("creating " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps removal failures from throwing out of the destructor; such a
  // folder is simply left behind.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, std::string_view text) const {
  const std::filesystem::path file = path_ / name;
  std::error_code error;
  // The parent is created first so names such as "a/b.txt" work; an existing parent is no error.
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) fail_folder("creating the folder of " + file.string() + ": " + error.message());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the check makes a failed final flush show in the stream's state.
  out.close();
  if (!out) fail_folder("writing " + file.string() + " failed");
  return file;
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, std::span<const std::uint8_t> bytes) const {
  return write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace talvo::testing
