#include <talvo/protocol/sse.h>

#include "line_scan.h"
#include "utf8_lossy.h"

#include <talvo/utf8.h>

namespace talvo::protocol {

namespace {

constexpr std::string_view kDataField = "data:";
constexpr std::string_view kChargePrefix = ": talvo-charge ";

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads one "key=value" piece of a charge line into its slot. False for a piece that spoils the
// whole line: no "=", or a key other than the two amounts.
bool read_charge_piece(std::string_view piece, std::optional<U128>& wei, std::optional<U128>& cumulative) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view key = piece.substr(0, eq);
  std::optional<U128>* slot = key == "wei" ? &wei : key == "cumulative" ? &cumulative : nullptr;
  if (slot == nullptr) return false;
  // The last occurrence decides; one that does not read leaves the key unreadable.
  auto amount = parse_u128_decimal(piece.substr(eq + 1));
  *slot = amount ? std::optional<U128>(*amount) : std::nullopt;
  return true;
}

}  // namespace

std::optional<std::string> event_data(std::span<const std::uint8_t> block) {
  std::optional<std::string> data;
  detail::LineSplitter lines(block);
  while (auto line = lines.next()) {
    if (line->size() < kDataField.size() || as_text(line->first(kDataField.size())) != kDataField) continue;
    auto value = line->subspan(kDataField.size());
    if (!value.empty() && value.front() == ' ') value = value.subspan(1);
    if (data) {
      data->push_back('\n');
    } else {
      data.emplace();
    }
    detail::append_utf8_lossy(*data, value);
  }
  return data;
}

std::optional<StreamCharge> charge_comment(std::span<const std::uint8_t> block) {
  std::optional<StreamCharge> charge;
  detail::LineSplitter lines(block);
  while (auto line = lines.next()) {
    if (line->empty()) continue;
    // A charge counts only in a block of comments: any other line voids the block.
    if (line->front() != ':') return std::nullopt;
    if (!talvo::is_valid_utf8(*line)) continue;
    if (auto parsed = parse_charge_comment(as_text(*line))) charge = parsed;
  }
  return charge;
}

std::optional<StreamCharge> parse_charge_comment(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (!line.starts_with(kChargePrefix)) return std::nullopt;
  line.remove_prefix(kChargePrefix.size());

  std::optional<U128> wei;
  std::optional<U128> cumulative;
  // Pieces are separated by single spaces, so "a  b" and a trailing space make empty pieces,
  // which have no "=" and spoil the line.
  for (;;) {
    const auto space = line.find(' ');
    if (!read_charge_piece(line.substr(0, space), wei, cumulative)) return std::nullopt;
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (!wei || !cumulative) return std::nullopt;
  return StreamCharge{Wei(*wei), Wei(*cumulative)};
}

}  // namespace talvo::protocol
