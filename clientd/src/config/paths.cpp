/*
 * Finds the default configuration file and resolves paths written in the configuration, both
 * through the profile folder given by talvo::os.
 */
#include "config/paths.h"

#include <talvo/os/profile.h>

namespace talvo::clientd {

namespace {

Result<std::filesystem::path> profile_folder() {
  auto folder = talvo::os::profile_folder();
  if (!folder) return fail("no home directory");
  return *folder;
}

}  // namespace

Result<std::filesystem::path> default_config_path() {
  auto folder = profile_folder();
  if (!folder) return folder;
  return *folder / ".talvo" / "clientd.toml";
}

Result<std::filesystem::path> resolve_config_path(const std::filesystem::path& value,
                                                  const std::filesystem::path& base) {
  auto first = value.begin();
  // Only a whole first component "~" counts; "~user/x" or "a/~" take the branches below.
  if (first != value.end() && *first == std::filesystem::path("~")) {
    auto folder = profile_folder();
    if (!folder) return folder;
    std::filesystem::path out = *folder;
    for (auto it = std::next(first); it != value.end(); ++it)
      if (!it->empty()) out /= *it;
    return out;
  }
  if (value.is_absolute()) return value;
  return base / value;
}

}  // namespace talvo::clientd
