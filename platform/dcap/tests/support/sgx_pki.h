// Synthetic Intel SGX/TDX evidence for tests: a PKI shaped like Intel's (root, PCK CA, PCK leaf
// with SGX extensions, TCB signing certificate, both CRLs), quotes signed through it, and signed
// TCB info and QE identity documents. Everything is generated at test time.
#pragma once

#include <talvo/dcap/collateral.h>
#include <talvo/dcap/quote.h>
#include <talvo/dcap/verify.h>
#include <talvo/testing/test_pki.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvo::dcap::testing {

using ::talvo::testing::Certificate;
using ::talvo::testing::EcKey;

// The platform's TCB as its PCK certificate states it.
struct PlatformTcb {
  std::array<std::uint8_t, 16> components{2, 2, 2, 2, 3, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0};
  std::uint16_t pce_svn = 13;
  std::array<std::uint8_t, 6> fmspc{0xB0, 0xC0, 0x6F, 0x00, 0x00, 0x00};
  std::array<std::uint8_t, 2> pce_id{0, 0};
};

struct PkiSpec {
  std::int64_t not_before = 1700000000;  // 2023-11-14
  std::int64_t not_after = 1900000000;   // 2030-03-17
  bool processor_ca = false;             // issue the PCK from a "Processor CA" instead of "Platform CA"
  PlatformTcb platform;
  std::uint64_t pck_serial = 0x5C;
  // A CRL distribution point written into the root certificate, as Intel's root has one.
  std::optional<std::string> root_crl_url;
};

struct SgxPki {
  explicit SgxPki(const PkiSpec& spec = {});

  PkiSpec spec;
  EcKey root_key, ca_key, pck_key, tcb_key;
  Certificate root, ca, pck, tcb_signing;
};

// What a synthetic quote holds. The defaults make a TDX 1.0 quote that matches the defaults of
// the documents below.
struct QuoteSpec {
  std::uint16_t version = 4;
  BodyType body_type = BodyType::TdReport10;
  TdReport td;
  EnclaveReport enclave;  // the body of an SGX quote
  EnclaveReport qe;       // the QE report (its report data is filled in)
  std::vector<std::uint8_t> qe_auth_data = std::vector<std::uint8_t>(32, 0x5A);
  // The PEM text of the certification data in place of the PKI's PCK leaf, CA and root.
  std::optional<std::string> pck_chain_pem;

  QuoteSpec();
};

// The quote, signed by a fresh attestation key whose binding the QE report carries, the QE
// report signed by the PKI's PCK key, the PCK chain (leaf, CA, root) as certification data.
std::vector<std::uint8_t> build_quote(const QuoteSpec& spec, const SgxPki& pki);

struct IsvLevel {
  std::uint16_t isv_svn = 0;
  std::string status = "UpToDate";
  std::vector<std::string> advisory_ids;
};

struct PlatformLevel {
  std::array<std::uint8_t, 16> sgx{2, 2, 2, 2, 3, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0};
  std::uint16_t pce_svn = 13;
  std::array<std::uint8_t, 16> tdx{5, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::string status = "UpToDate";
  std::vector<std::string> advisory_ids;
};

struct ModuleIdentitySpec {
  std::string id = "TDX_01";
  std::vector<IsvLevel> levels{{4, "UpToDate", {}}};
};

struct TcbInfoSpec {
  std::string id = "TDX";
  int version = 3;
  std::int64_t issue_date = 1750000000;
  std::int64_t next_update = 1760000000;
  std::string fmspc = "B0C06F000000";
  std::string pce_id = "0000";
  std::uint32_t tcb_evaluation_data_number = 17;
  std::vector<ModuleIdentitySpec> modules{ModuleIdentitySpec{}};
  std::vector<PlatformLevel> levels{PlatformLevel{}};
};

struct QeIdentitySpec {
  std::string id = "TD_QE";
  std::int64_t issue_date = 1750000000;
  std::int64_t next_update = 1760000000;
  std::uint32_t tcb_evaluation_data_number = 17;
  std::string mr_signer = std::string(64, 'D');
  std::uint16_t isv_prod_id = 2;
  std::vector<IsvLevel> levels{{4, "UpToDate", {}}};
};

std::string tcb_info_json(const TcbInfoSpec& spec);
std::string qe_identity_json(const QeIdentitySpec& spec);

struct CrlSpecs {
  std::int64_t this_update = 1750000000;
  std::int64_t next_update = 1760000000;
  std::vector<std::uint64_t> revoked_pck_serials;
  std::vector<std::uint64_t> revoked_ca_serials;
};

// Collateral for the PKI: both documents signed by its TCB signing key, both CRLs.
Collateral build_collateral(const SgxPki& pki, const std::string& tcb_info, const std::string& qe_identity,
                            const CrlSpecs& crls = {});

// A policy that accepts every TCB status, to see the status itself.
TcbPolicy accept_every_status();
// The statuses the daemon accepts: UpToDate, SWHardeningNeeded, ConfigurationNeeded and
// ConfigurationAndSWHardeningNeeded.
TcbPolicy accept_daemon_statuses();

// A moment inside every default validity window above (2025-07-01).
inline constexpr std::uint64_t kSyntheticNow = 1751328000;

}  // namespace talvo::dcap::testing
