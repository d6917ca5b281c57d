// The TOML configuration reader on arbitrary text: it must give a FileConfig or an error whose
// report can be built, never crash.
#include "config/config_file.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = talvo::clientd::parse_file_config(text);
  if (!parsed) {
    std::string report = parsed.error().report();
    (void)report;
  }
  return 0;
}
