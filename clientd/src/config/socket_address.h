// An IP socket address (the `listen` setting): IPv4 or IPv6 address, port and IPv6 zone index.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::clientd {

struct SocketAddress {
  bool is_v6 = false;
  // The address bytes: the first four for IPv4, all sixteen for IPv6.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;
  std::uint32_t zone = 0;  // IPv6 only; 0 when none was given

  static SocketAddress v4(std::array<std::uint8_t, 4> address, std::uint16_t port);

  // "a.b.c.d:port", or "[v6]:port" with "%zone" inside the brackets when the zone is not 0.
  std::string to_string() const;

  // True for an IPv4 address in 127.0.0.0/8 and for exactly ::1 (not an IPv4-mapped form).
  bool is_loopback() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Reads "a.b.c.d:port" (dotted decimal, no leading zeros) or "[v6]:port" / "[v6%zone]:port"
// with a decimal port from 0 to 65535 and a decimal zone. Host names, unbracketed IPv6
// addresses, a missing port and white space anywhere give nothing.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace talvo::clientd
