#include "utf8.h"

#include <cstddef>

namespace talvo::protocol::detail {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

struct Sequence {
  std::size_t length;  // of the well-formed sequence, or of the maximal ill-formed subpart
  bool valid;
};

// The sequence at p (p < end), by the table of well-formed byte sequences in Unicode 15,
// section 3.9: the second byte's range depends on the lead byte, later ones are 80..BF.
Sequence sequence_at(const std::uint8_t* p, const std::uint8_t* end) {
  std::uint8_t lead = *p;
  if (lead < 0x80) return {1, true};
  std::size_t continuation = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= continuation; ++i) {
    if (p + i == end || p[i] < low || p[i] > high) return {i, false};
    low = 0x80;
    high = 0xBF;
  }
  return {continuation + 1, true};
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    Sequence s = sequence_at(p, end);
    if (!s.valid) return false;
    p += s.length;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  const std::uint8_t* good = p;  // start of the well-formed run not yet appended
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    Sequence s = sequence_at(p, end);
    if (s.valid) {
      p += s.length;
      continue;
    }
    out.append(reinterpret_cast<const char*>(good), static_cast<std::size_t>(p - good));
    out.append(kReplacement, sizeof kReplacement - 1);
    p += s.length;
    good = p;
  }
  out.append(reinterpret_cast<const char*>(good), static_cast<std::size_t>(p - good));
}

}  // namespace talvo::protocol::detail
