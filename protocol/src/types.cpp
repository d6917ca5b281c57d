#include <talvo/protocol/types.h>

#include <talvo/error.h>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

namespace talvo::protocol {

std::string Deployment::text() const { return std::to_string(chain_id) + ":" + format_address(vault); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string format_address(const Address& address) { return "0x" + hex_lower(address); }

namespace {

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Length of the white-space character at the front of `text`, or 0.
std::size_t leading_space_length(std::string_view text) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  if (b(0) < 0x80) return is_unicode_whitespace(b(0)) ? 1 : 0;
  if ((b(0) & 0xe0) == 0xc0 && text.size() >= 2 && (b(1) & 0xc0) == 0x80) {
    char32_t c = (char32_t(b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    return is_unicode_whitespace(c) ? 2 : 0;
  }
  if ((b(0) & 0xf0) == 0xe0 && text.size() >= 3 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80) {
    char32_t c = (char32_t(b(0) & 0x0f) << 12) | (char32_t(b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    return is_unicode_whitespace(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character at the end of `text`, or 0. Every white-space character
// is at most three bytes long in UTF-8.
std::size_t trailing_space_length(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    std::string_view tail = text.substr(text.size() - len);
    if (leading_space_length(tail) == len) return len;
  }
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_fixed_hex(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  if (text.size() % 2 != 0) return std::nullopt;
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

std::optional<Hash48> parse_hash48_hex(std::string_view text) {
  return parse_fixed_hex<48>(trim_unicode_whitespace(text));
}

std::optional<Hash32> parse_hash32_hex(std::string_view text) {
  return parse_fixed_hex<32>(trim_unicode_whitespace(text));
}

talvo::expected<Hash32, ProtocolError> parse_key32_hex(std::string_view text, std::string_view label) {
  if (auto key = parse_fixed_hex<32>(text)) return *key;
  return talvo::unexpected(ProtocolError::malformed_hex(label));
}

Hash32 sha256(std::span<const std::uint8_t> bytes) {
  Hash32 out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

Hash32 sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void random_bytes(std::span<std::uint8_t> out) {
  // OpenSSL's generator is per thread and seeded from the operating system; it fails only when
  // the system has no entropy source at all, which leaves nothing safe to do but stop.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) panic("the system gives OpenSSL no entropy");
}

Hash32 random_nonce() {
  Hash32 nonce{};
  random_bytes(nonce);
  return nonce;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Bytes> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < symbols) {
        v = base64_value(text[i + j]);
        if (v < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (symbols == 4) out.push_back(static_cast<std::uint8_t>(group));
    // The bits of the last symbol that no output byte uses must be zero.
    if (symbols == 2 && (group & 0xffff) != 0) return std::nullopt;
    if (symbols == 3 && (group & 0xff) != 0) return std::nullopt;
  }
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t(bytes[i]) << 16;
    if (n > 1) group |= std::uint32_t(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    out += kBase64Alphabet[group >> 18 & 63];
    out += kBase64Alphabet[group >> 12 & 63];
    out += n > 1 ? kBase64Alphabet[group >> 6 & 63] : '=';
    out += n > 2 ? kBase64Alphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace talvo::protocol
