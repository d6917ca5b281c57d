#include "nitro_es384.h"

#include <talvo/handle.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <nettle/bignum.h>  // GMP, or nettle's own mini-gmp in a build that carries it
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>

#include <cstring>
#include <vector>

namespace talvo::protocol::nitro_detail {
namespace {

constexpr std::size_t kSha384Size = 48;

using BnPtr = talvo::Handle<BIGNUM, BN_free>;

// nettle's values with their clear calls tied to scope.
struct Mpz {
  Mpz() { mpz_init(value); }
  ~Mpz() { mpz_clear(value); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_t value;
};
struct Point {
  Point() { ecc_point_init(&value, nettle_get_secp_384r1()); }
  ~Point() { ecc_point_clear(&value); }
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ecc_point value;
};
struct Signature {
  Signature() { dsa_signature_init(&value); }
  ~Signature() { dsa_signature_clear(&value); }
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;
  dsa_signature value;
};

void set_mpz(mpz_t out, const BIGNUM* bn) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  mpz_import(out, bytes.size(), 1, 1, 1, 0, bytes.data());
}

bool public_point(EVP_PKEY* key, Point& point) {
  BIGNUM* x_raw = nullptr;
  BIGNUM* y_raw = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x_raw) == 1 &&
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y_raw) == 1;
  BnPtr x(x_raw), y(y_raw);
  if (!got) return false;
  Mpz mx, my;
  set_mpz(mx.value, x.get());
  set_mpz(my.value, y.get());
  return ecc_point_set(&point.value, mx.value, my.value) == 1;  // refuses points off the curve
}

// r and s of a strict DER signature: the encoding must be the one OpenSSL itself would write.
bool read_signature(std::span<const std::uint8_t> der, Signature& out) {
  const unsigned char* p = der.data();
  talvo::Handle<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return false;
  unsigned char* again = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &again);
  const bool canonical =
      length > 0 && static_cast<std::size_t>(length) == der.size() && std::memcmp(again, der.data(), der.size()) == 0;
  OPENSSL_free(again);
  if (!canonical) return false;
  set_mpz(out.value.r, ECDSA_SIG_get0_r(sig.get()));
  set_mpz(out.value.s, ECDSA_SIG_get0_s(sig.get()));
  return true;
}

}  // namespace

bool is_p384_key(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
  return std::strcmp(group, SN_secp384r1) == 0;
}

bool es384_verify(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> der_signature) {
  bool ok = false;
  Point point;
  Signature signature;
  unsigned char digest[kSha384Size];
  unsigned int digest_length = 0;
  if (is_p384_key(key) && public_point(key, point) && read_signature(der_signature, signature) &&
      EVP_Digest(message.data(), message.size(), digest, &digest_length, EVP_sha384(), nullptr) == 1 &&
      digest_length == kSha384Size) {
    ok = ecdsa_verify(&point.value, kSha384Size, digest, &signature.value) == 1;  // checks 0 < r, s < n
  }
  ERR_clear_error();
  return ok;
}

}  // namespace talvo::protocol::nitro_detail
