// Where the configuration lies, and how paths written in it are resolved.
#pragma once

#include <talvo/error.h>

#include <filesystem>

namespace talvo::clientd {

// The profile folder, then ".talvo", then "clientd.toml". Fails with "no home directory".
Result<std::filesystem::path> default_config_path();

// A path written in the configuration, as used: a first component of exactly "~" stands for the
// profile folder ("no home directory" when there is none), an absolute path stays as written,
// anything else is joined to `base`.
Result<std::filesystem::path> resolve_config_path(const std::filesystem::path& value,
                                                  const std::filesystem::path& base);

}  // namespace talvo::clientd
