#include <talvo/dcap/tcb_status.h>

#include <array>
#include <utility>

namespace talvo::dcap {
namespace {

constexpr std::array<std::pair<TcbStatus, std::string_view>, 7> kNames{{
    {TcbStatus::UpToDate, "UpToDate"},
    {TcbStatus::OutOfDateConfigurationNeeded, "OutOfDateConfigurationNeeded"},
    {TcbStatus::OutOfDate, "OutOfDate"},
    {TcbStatus::ConfigurationAndSWHardeningNeeded, "ConfigurationAndSWHardeningNeeded"},
    {TcbStatus::ConfigurationNeeded, "ConfigurationNeeded"},
    {TcbStatus::SWHardeningNeeded, "SWHardeningNeeded"},
    {TcbStatus::Revoked, "Revoked"},
}};

bool needs_configuration(TcbStatus s) {
  return s == TcbStatus::ConfigurationNeeded || s == TcbStatus::ConfigurationAndSWHardeningNeeded ||
         s == TcbStatus::OutOfDateConfigurationNeeded;
}

}  // namespace

std::string_view tcb_status_name(TcbStatus status) {
  for (const auto& [value, name] : kNames) {
    if (value == status) return name;
  }
  return "Unknown";
}

std::optional<TcbStatus> parse_tcb_status(std::string_view name) {
  for (const auto& [value, text] : kNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

TcbStatus combine_tcb_status(TcbStatus platform, TcbStatus other) {
  if (platform == TcbStatus::Revoked || other == TcbStatus::Revoked) return TcbStatus::Revoked;
  if (other == TcbStatus::OutOfDate || other == TcbStatus::OutOfDateConfigurationNeeded) {
    return needs_configuration(platform) || other == TcbStatus::OutOfDateConfigurationNeeded
               ? TcbStatus::OutOfDateConfigurationNeeded
               : TcbStatus::OutOfDate;
  }
  return platform;
}

}  // namespace talvo::dcap
