// Intel's SGX Root CA certificate, the trust anchor of every DCAP quote and its collateral
// (subject and issuer "Intel SGX Root CA", Intel Corporation, Santa Clara; valid 2018-05-21 to
// 2049-12-31; SHA-256 44a0196b2b99f889b8e149e95b807a350e7424964399e885a7cbb8ccfab674d3).
#pragma once

#include <cstdint>
#include <span>

namespace talvo::dcap {

// The 659 bytes of its DER encoding.
std::span<const std::uint8_t> intel_sgx_root_ca_der();

}  // namespace talvo::dcap
