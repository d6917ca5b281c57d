/*
 * Parses and prints the `listen` socket address. parse_socket_address splits off the port at the
 * last colon, then reads a bracketed host as IPv6 with an optional decimal zone through inet_pton,
 * or any other host as a strict dotted-quad IPv4 address; to_string prints the same forms back
 * with inet_ntop.
 */
#include "config/socket_address.h"

#include <fmt/format.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace talvo::clientd {

namespace {

// The longest IPv6 text inet_pton needs to see (eight groups of four and seven colons, or the
// form with a dotted IPv4 tail).
constexpr std::size_t kMaxV6Text = 45;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of at least one digit up to `max`, leading zeros allowed.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps value at most max before the next multiply; with the bounds
    // used here (255, 65535, 2^32 - 1) the next step cannot overflow 64 bits.
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.');
    bool last = i == 3;
    // A dot must follow each of the first three parts and none may follow the fourth, so "1.2.3"
    // and "1.2.3.4.5" both fail.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    auto value = parse_decimal(part, 255);
    if (!value) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*value);
    if (!last) text.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  if (text.empty() || text.size() > kMaxV6Text) return std::nullopt;
  // The length bound and character filter reject white space, zone marks and overlong text before
  // inet_pton judges the layout.
  for (char c : text)
    if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not give.
  std::string copy(text);
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, copy.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  SocketAddress out;
  std::copy(address.begin(), address.end(), out.bytes.begin());
  out.port = port;
  return out;
}

std::string SocketAddress::to_string() const {
  if (!is_v6) return fmt::format("{}.{}.{}.{}:{}", bytes[0], bytes[1], bytes[2], bytes[3], port);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  if (zone != 0) return fmt::format("[{}%{}]:{}", text, zone, port);
  return fmt::format("[{}]:{}", text, port);
}

bool SocketAddress::is_loopback() const {
  // Any address 127.x.y.z counts as loopback for IPv4.
  if (!is_v6) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon is taken because an IPv6 host holds colons of its own, while the port holds
  // none.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  SocketAddress out;
  out.port = static_cast<std::uint16_t>(*port);
  // Brackets select IPv6; for example "[::1]:80" leaves host "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::size_t percent = host.find('%');
    if (percent != std::string_view::npos) {
      // The zone follows the first "%" and must be decimal, so a named zone such as "eth0" fails.
      auto zone = parse_decimal(host.substr(percent + 1), 0xFFFFFFFFu);
      if (!zone) return std::nullopt;
      out.zone = static_cast<std::uint32_t>(*zone);
      host = host.substr(0, percent);
    }
    auto v6 = parse_v6(host);
    if (!v6) return std::nullopt;
    out.is_v6 = true;
    out.bytes = *v6;
    return out;
  }
  auto v4 = parse_v4(host);
  if (!v4) return std::nullopt;
  // The v4 factory leaves is_v6 false and zone 0.
  return SocketAddress::v4(*v4, out.port);
}

}  // namespace talvo::clientd
