#include <talvo/testing/vectors.h>

#include <fstream>
#include <iterator>

namespace talvo::testing {

std::optional<std::filesystem::path> vectors_dir() {
  std::filesystem::path dir = std::filesystem::path(TALVO_SHARED_DIR) / "vectors";
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

std::vector<std::uint8_t> read_vector_file(const std::string& relative_path) {
  auto dir = vectors_dir();
  if (!dir) {
    ADD_FAILURE() << "no vectors folder";
    return {};
  }
  std::ifstream in(*dir / relative_path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << (*dir / relative_path);
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_vector_text(const std::string& relative_path) {
  auto bytes = read_vector_file(relative_path);
  return {bytes.begin(), bytes.end()};
}

}  // namespace talvo::testing
