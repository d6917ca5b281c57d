// Intel DCAP ECDSA quotes, versions 4 and 5, as the quoting enclave writes them: the header, the
// report body (a TD report of TDX 1.0 or 1.5, or an SGX enclave report), and the ECDSA P-256
// signature data with certification data type 6 (QE report, its signature, the QE authentication
// data and the PCK certificate chain as PEM, certification data type 5).
//
// All integers in a quote are little-endian. The decoder checks every length against what is
// left and never reads past the end of its input.
#pragma once

#include <talvo/error.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace talvo::dcap {

using Bytes = std::vector<std::uint8_t>;
using Measurement = std::array<std::uint8_t, 48>;

inline constexpr std::uint16_t kAttestationKeyEcdsaP256 = 2;
inline constexpr std::uint32_t kTeeTypeSgx = 0x00000000;
inline constexpr std::uint32_t kTeeTypeTdx = 0x00000081;

inline constexpr std::size_t kQuoteHeaderSize = 48;
inline constexpr std::size_t kEnclaveReportSize = 384;
inline constexpr std::size_t kTdReport10Size = 584;
inline constexpr std::size_t kTdReport15Size = 648;
// A quote is about 5 KiB, most of it the PCK certificate chain (three certificates, under 4 KiB
// of PEM). The limits keep what a hostile sender can make the verifier parse small; both are
// checked before any certificate is read.
inline constexpr std::size_t kMaxQuoteSize = 64 * 1024;
inline constexpr std::size_t kMaxPckChainSize = 16 * 1024;

struct QuoteHeader {
  std::uint16_t version = 0;
  std::uint16_t attestation_key_type = 0;
  std::uint32_t tee_type = 0;
  std::uint16_t qe_svn = 0;
  std::uint16_t pce_svn = 0;
  std::array<std::uint8_t, 16> qe_vendor_id{};
  std::array<std::uint8_t, 20> user_data{};
};

// SGX enclave report body (also the quoting enclave's report).
struct EnclaveReport {
  std::array<std::uint8_t, 16> cpu_svn{};
  std::uint32_t misc_select = 0;
  std::array<std::uint8_t, 16> isv_ext_prod_id{};
  std::array<std::uint8_t, 16> attributes{};
  std::array<std::uint8_t, 32> mr_enclave{};
  std::array<std::uint8_t, 32> mr_signer{};
  std::array<std::uint8_t, 64> config_id{};
  std::uint16_t isv_prod_id = 0;
  std::uint16_t isv_svn = 0;
  std::uint16_t config_svn = 0;
  std::array<std::uint8_t, 16> isv_family_id{};
  std::array<std::uint8_t, 64> report_data{};

  // Bit 1 of the attributes' flags.
  bool debug() const { return (attributes[0] & 0x02) != 0; }
};

// TD report body. The TDX 1.5 fields are present only in a version 5 quote of body type 3.
struct TdReport {
  std::array<std::uint8_t, 16> tee_tcb_svn{};
  Measurement mr_seam{};
  Measurement mr_signer_seam{};
  std::array<std::uint8_t, 8> seam_attributes{};
  std::array<std::uint8_t, 8> td_attributes{};
  std::array<std::uint8_t, 8> xfam{};
  Measurement mr_td{};
  Measurement mr_config_id{};
  Measurement mr_owner{};
  Measurement mr_owner_config{};
  std::array<Measurement, 4> rtmr{};
  std::array<std::uint8_t, 64> report_data{};
  std::optional<std::array<std::uint8_t, 16>> tee_tcb_svn_2;
  std::optional<Measurement> mr_service_td;

  // Bit 0 of the first byte of the TD attributes.
  bool debug() const { return (td_attributes[0] & 0x01) != 0; }
};

enum class BodyType : std::uint16_t { SgxEnclave = 1, TdReport10 = 2, TdReport15 = 3 };

struct Quote {
  QuoteHeader header;
  BodyType body_type = BodyType::TdReport10;
  std::variant<EnclaveReport, TdReport> body;
  // The bytes the attestation key signs: the header and the body (with the body descriptor of a
  // version 5 quote).
  Bytes signed_bytes;
  std::array<std::uint8_t, 64> signature{};        // r ‖ s
  std::array<std::uint8_t, 64> attestation_key{};  // X ‖ Y of the P-256 point
  EnclaveReport qe_report;
  Bytes qe_report_bytes;  // the 384 bytes that the PCK key signs
  std::array<std::uint8_t, 64> qe_report_signature{};
  Bytes qe_auth_data;
  std::string pck_chain_pem;  // leaf first

  const TdReport* td_report() const { return std::get_if<TdReport>(&body); }
};

// Decodes `bytes` as a quote of version 4 or 5 with an ECDSA P-256 attestation key and
// certification data type 6 around type 5. Fails with a message naming the first field that
// is missing, out of range or inconsistent: a truncated quote, an unknown version, key type,
// TEE type, body type or certification data type, a body size that does not fit its type,
// inner lengths that do not add up, or non-zero bytes after the signature data (zero padding
// is allowed), a quote larger than kMaxQuoteSize or a PCK certificate chain larger than
// kMaxPckChainSize. Reads nothing outside `bytes`.
Result<Quote> decode_quote(std::span<const std::uint8_t> bytes);

// Decodes a 384-byte SGX enclave report body.
Result<EnclaveReport> decode_enclave_report(std::span<const std::uint8_t> bytes);

}  // namespace talvo::dcap
