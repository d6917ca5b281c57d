// Access to the real attestation evidence kept beside the checkout (../shared/vectors).
// The folder is not part of the project; tests that need it skip, saying why, when it is absent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo::testing {

// The vectors folder, or nothing when it is absent.
std::optional<std::filesystem::path> vectors_dir();

// The whole content of a file below the vectors folder; fails the calling test when unreadable.
std::vector<std::uint8_t> read_vector_file(const std::string& relative_path);
std::string read_vector_text(const std::string& relative_path);

}  // namespace talvo::testing

// Skips the current test when the real evidence is not beside the checkout.
#define TALVO_REQUIRE_VECTORS()                                                               \
  do {                                                                                        \
    if (!::talvo::testing::vectors_dir())                                                     \
      GTEST_SKIP() << "the real attestation evidence (../shared/vectors) is not beside this " \
                      "checkout";                                                             \
  } while (0)
