// The user's profile folder (the home directory).
#pragma once

#include <filesystem>
#include <optional>

namespace talvo::os {

// The profile folder: on POSIX the HOME variable when it is set and not empty, otherwise the
// home directory of the process's user in the password database; on Windows the known folder
// FOLDERID_Profile. Nothing when none can be obtained. Reads the environment; never fails otherwise.
std::optional<std::filesystem::path> profile_folder();

}  // namespace talvo::os
