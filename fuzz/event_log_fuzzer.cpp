// Fuzzes the TDX event log: reading the log text, then every digest, the replay of each register
// and the compose-hash lookup over whatever events it gave.
#include <talvo/protocol/event_log.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo::protocol;
  auto events = parse_event_log(std::span(data, size));
  if (!events) {
    if (events.error().message.empty()) std::abort();
    return 0;
  }
  for (const Event& event : *events) {
    auto digest = event_digest(event);
    if (!digest && digest.error().display().empty()) std::abort();
  }
  for (std::uint32_t index = 0; index < 4; ++index) (void)replay_rtmr(*events, index);
  auto compose = find_compose_hash(*events);
  if (!compose && compose.error().debug().empty()) std::abort();
  return 0;
}
