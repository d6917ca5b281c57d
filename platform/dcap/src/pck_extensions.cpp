#include "pck_extensions.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvo::dcap {
namespace {

using Span = std::span<const std::uint8_t>;

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagEnumerated = 0x0a;
constexpr std::uint8_t kTagSequence = 0x30;

// The content octets of OID 1.2.840.113741.1.13.1; its fields are arcs below it.
constexpr std::uint8_t kSgxOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf8, 0x4d, 0x01, 0x0d, 0x01};

struct Tlv {
  std::uint8_t tag = 0;
  Span value;
};

// A minimal DER reader: one tag byte, definite lengths of up to four bytes, bounds checked.
class DerReader {
 public:
  explicit DerReader(Span bytes) : bytes_(bytes) {}
  bool done() const { return pos_ == bytes_.size(); }

  std::optional<Tlv> next() {
    if (bytes_.size() - pos_ < 2) return std::nullopt;
    std::uint8_t tag = bytes_[pos_++];
    std::size_t length = bytes_[pos_++];
    if (length & 0x80) {
      std::size_t count = length & 0x7f;
      if (count == 0 || count > 4 || bytes_.size() - pos_ < count) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = length << 8 | bytes_[pos_++];
    }
    if (length > bytes_.size() - pos_) return std::nullopt;
    Tlv tlv{tag, bytes_.subspan(pos_, length)};
    pos_ += length;
    return tlv;
  }

 private:
  Span bytes_;
  std::size_t pos_ = 0;
};

// The arcs of `oid` below the SGX extension's OID, or nothing for another OID.
std::optional<std::vector<std::uint8_t>> sgx_arcs(Span oid) {
  if (oid.size() <= sizeof kSgxOid || !std::equal(std::begin(kSgxOid), std::end(kSgxOid), oid.begin())) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> arcs(oid.begin() + sizeof kSgxOid, oid.end());
  // Every arc used here is below 128, so one byte each.
  if (std::any_of(arcs.begin(), arcs.end(), [](std::uint8_t b) { return b & 0x80; })) return std::nullopt;
  return arcs;
}

std::optional<unsigned> small_unsigned(const Tlv& tlv, std::uint8_t tag, unsigned max) {
  if (tlv.tag != tag || tlv.value.empty() || tlv.value.size() > 3 || (tlv.value[0] & 0x80)) return std::nullopt;
  unsigned value = 0;
  for (auto b : tlv.value) value = value << 8 | b;
  if (value > max) return std::nullopt;
  return value;
}

template <std::size_t N>
bool octets(const Tlv& tlv, std::array<std::uint8_t, N>& out) {
  if (tlv.tag != kTagOctetString || tlv.value.size() != N) return false;
  std::copy(tlv.value.begin(), tlv.value.end(), out.begin());
  return true;
}

// The sequence of (OID, value) pairs inside `bytes`, each given to `field` with its arcs.
template <class Field>
bool for_each_field(Span bytes, Field field) {
  DerReader outer(bytes);
  while (!outer.done()) {
    auto pair = outer.next();
    if (!pair || pair->tag != kTagSequence) return false;
    DerReader inner(pair->value);
    auto oid = inner.next();
    auto value = inner.next();
    if (!oid || !value || oid->tag != kTagOid || !inner.done()) return false;
    auto arcs = sgx_arcs(oid->value);
    if (!arcs) return false;
    if (!field(*arcs, *value)) return false;
  }
  return true;
}

bool read_tcb(Span bytes, PckExtensions& out, unsigned& seen) {
  return for_each_field(bytes, [&](const std::vector<std::uint8_t>& arcs, const Tlv& value) {
    if (arcs.size() != 2 || arcs[0] != 2) return false;
    unsigned index = arcs[1];
    if (index >= 1 && index <= 16) {
      auto svn = small_unsigned(value, kTagInteger, 255);
      if (!svn) return false;
      out.tcb_components[index - 1] = static_cast<std::uint8_t>(*svn);
    } else if (index == 17) {
      auto svn = small_unsigned(value, kTagInteger, 65535);
      if (!svn) return false;
      out.pce_svn = static_cast<std::uint16_t>(*svn);
    } else if (index == 18) {
      if (!octets(value, out.cpu_svn)) return false;
    } else {
      return true;  // a later field of the TCB, not read here
    }
    seen |= 1u << index;
    return true;
  });
}

}  // namespace

Result<PckExtensions> read_pck_extensions(X509* cert) {
  ASN1_OBJECT* oid = OBJ_txt2obj("1.2.840.113741.1.13.1", 1);
  int index = oid != nullptr ? X509_get_ext_by_OBJ(cert, oid, -1) : -1;
  ASN1_OBJECT_free(oid);
  if (index < 0) return fail("the PCK certificate has no SGX extensions");
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, index));
  Span bytes(ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data)));

  DerReader top(bytes);
  auto sequence = top.next();
  if (!sequence || sequence->tag != kTagSequence || !top.done()) return fail("the SGX extensions are malformed");
  PckExtensions out;
  unsigned tcb_seen = 0;
  bool have_pce_id = false, have_fmspc = false, have_type = false, have_tcb = false;
  bool ok = for_each_field(sequence->value, [&](const std::vector<std::uint8_t>& arcs, const Tlv& value) {
    if (arcs.size() != 1) return false;
    switch (arcs[0]) {
      case 2: have_tcb = value.tag == kTagSequence && read_tcb(value.value, out, tcb_seen); return have_tcb;
      case 3: return have_pce_id = octets(value, out.pce_id);
      case 4: return have_fmspc = octets(value, out.fmspc);
      case 5: {
        auto type = small_unsigned(value, kTagEnumerated, 2);
        if (type) out.sgx_type = static_cast<int>(*type);
        return have_type = type.has_value();
      }
      default: return true;  // PPID, platform instance ID, configuration: not used in verification
    }
  });
  constexpr unsigned kAllTcbFields = ((1u << 19) - 1) & ~1u;
  if (!ok) return fail("the SGX extensions are malformed");
  if (!have_tcb || tcb_seen != kAllTcbFields) return fail("the SGX extensions lack part of the TCB");
  if (!have_pce_id || !have_fmspc || !have_type) return fail("the SGX extensions lack the PCE-ID, FMSPC or SGX type");
  return out;
}

}  // namespace talvo::dcap
