#include "keys.h"

namespace talvo::clientd {

Result<void> keys_new(const std::filesystem::path&, const std::optional<std::string>&,
                      const std::optional<std::filesystem::path>&, bool) {
  return fail("the keys commands are not built yet");
}

Result<void> keys_show(const std::filesystem::path&) { return fail("the keys commands are not built yet"); }

}  // namespace talvo::clientd
