// The SGX extensions of a PCK certificate (OID 1.2.840.113741.1.13.1): the platform's TCB
// (sixteen SGX TCB component SVNs, the PCESVN and the CPUSVN), the PCE-ID, the FMSPC and the
// SGX type.
#pragma once

#include <talvo/error.h>

#include <openssl/x509.h>

#include <array>
#include <cstdint>

namespace talvo::dcap {

struct PckExtensions {
  std::array<std::uint8_t, 16> tcb_components{};
  std::uint16_t pce_svn = 0;
  std::array<std::uint8_t, 16> cpu_svn{};
  std::array<std::uint8_t, 2> pce_id{};
  std::array<std::uint8_t, 6> fmspc{};
  int sgx_type = 0;
};

// Reads the SGX extensions of `cert`; fails when the extension is missing or malformed or lacks
// one of the fields above.
Result<PckExtensions> read_pck_extensions(X509* cert);

}  // namespace talvo::dcap
