/*
 * Reads one figure from a Linux /proc status file: the number after the first line that starts
 * with the field name and a colon.
 */
#include <talvo/testing/process_memory.h>

#include <fstream>
#include <string>

namespace talvo::testing {
namespace {

long memory_figure_kib(const std::string& status_path, std::string_view field) {
  std::ifstream status(status_path);
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  // A missing file leaves the stream failed, so the loop ends at once and 0 comes back.
  return 0;
}

}  // namespace

long process_memory_kib(long pid, std::string_view field) {
  return memory_figure_kib("/proc/" + std::to_string(pid) + "/status", field);
}

long own_memory_kib(std::string_view field) { return memory_figure_kib("/proc/self/status", field); }

}  // namespace talvo::testing
