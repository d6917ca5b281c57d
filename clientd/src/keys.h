// The session key file and the `keys` commands.
#pragma once

#include "error.h"

#include <filesystem>
#include <optional>
#include <string>

namespace talvo::clientd {

// `keys new`: creates a session key file and prints where it went and the summary.
Result<void> keys_new(const std::filesystem::path& config_path, const std::optional<std::string>& master,
                      const std::optional<std::filesystem::path>& key_file, bool force);

// `keys show`: prints the summary of the configured session key.
Result<void> keys_show(const std::filesystem::path& config_path);

}  // namespace talvo::clientd
