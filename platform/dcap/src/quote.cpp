#include <talvo/dcap/quote.h>

#include "byte_reader.h"
#include "try.h"

#include <algorithm>

namespace talvo::dcap {
namespace {

constexpr std::uint16_t kCertDataQeReport = 6;
constexpr std::uint16_t kCertDataPckChain = 5;
constexpr std::size_t kEcdsaSignatureSize = 64;
constexpr std::size_t kEcdsaKeySize = 64;

Result<QuoteHeader> read_header(ByteReader& in) {
  QuoteHeader h;
  DCAP_TRY(h.version, in.u16("version"));
  DCAP_TRY(h.attestation_key_type, in.u16("attestation key type"));
  DCAP_TRY(h.tee_type, in.u32("TEE type"));
  DCAP_TRY(h.qe_svn, in.u16("QE SVN"));
  DCAP_TRY(h.pce_svn, in.u16("PCE SVN"));
  DCAP_TRY(h.qe_vendor_id, in.array<16>("QE vendor ID"));
  DCAP_TRY(h.user_data, in.array<20>("user data"));
  if (h.version != 4 && h.version != 5) {
    return fail("unsupported quote version " + std::to_string(h.version));
  }
  if (h.attestation_key_type != kAttestationKeyEcdsaP256) {
    return fail("unsupported attestation key type " + std::to_string(h.attestation_key_type));
  }
  if (h.tee_type != kTeeTypeSgx && h.tee_type != kTeeTypeTdx) {
    return fail("unsupported TEE type " + std::to_string(h.tee_type));
  }
  return h;
}

Result<EnclaveReport> read_enclave_report(ByteReader& in) {
  EnclaveReport r;
  std::span<const std::uint8_t> reserved;
  DCAP_TRY(r.cpu_svn, in.array<16>("CPU SVN"));
  DCAP_TRY(r.misc_select, in.u32("MISCSELECT"));
  DCAP_TRY(reserved, in.take(12, "reserved"));
  DCAP_TRY(r.isv_ext_prod_id, in.array<16>("ISV extended product ID"));
  DCAP_TRY(r.attributes, in.array<16>("attributes"));
  DCAP_TRY(r.mr_enclave, in.array<32>("MRENCLAVE"));
  DCAP_TRY(reserved, in.take(32, "reserved"));
  DCAP_TRY(r.mr_signer, in.array<32>("MRSIGNER"));
  DCAP_TRY(reserved, in.take(32, "reserved"));
  DCAP_TRY(r.config_id, in.array<64>("config ID"));
  DCAP_TRY(r.isv_prod_id, in.u16("ISVPRODID"));
  DCAP_TRY(r.isv_svn, in.u16("ISVSVN"));
  DCAP_TRY(r.config_svn, in.u16("config SVN"));
  DCAP_TRY(reserved, in.take(42, "reserved"));
  DCAP_TRY(r.isv_family_id, in.array<16>("ISV family ID"));
  DCAP_TRY(r.report_data, in.array<64>("report data"));
  return r;
}

Result<TdReport> read_td_report(ByteReader& in, bool tdx15) {
  TdReport r;
  DCAP_TRY(r.tee_tcb_svn, in.array<16>("TEE TCB SVN"));
  DCAP_TRY(r.mr_seam, in.array<48>("MRSEAM"));
  DCAP_TRY(r.mr_signer_seam, in.array<48>("MRSIGNERSEAM"));
  DCAP_TRY(r.seam_attributes, in.array<8>("SEAM attributes"));
  DCAP_TRY(r.td_attributes, in.array<8>("TD attributes"));
  DCAP_TRY(r.xfam, in.array<8>("XFAM"));
  DCAP_TRY(r.mr_td, in.array<48>("MRTD"));
  DCAP_TRY(r.mr_config_id, in.array<48>("MRCONFIGID"));
  DCAP_TRY(r.mr_owner, in.array<48>("MROWNER"));
  DCAP_TRY(r.mr_owner_config, in.array<48>("MROWNERCONFIG"));
  for (auto& rtmr : r.rtmr) DCAP_TRY(rtmr, in.array<48>("RTMR"));
  DCAP_TRY(r.report_data, in.array<64>("report data"));
  if (tdx15) {
    std::array<std::uint8_t, 16> svn2{};
    Measurement service_td{};
    DCAP_TRY(svn2, in.array<16>("TEE TCB SVN 2"));
    DCAP_TRY(service_td, in.array<48>("MRSERVICETD"));
    r.tee_tcb_svn_2 = svn2;
    r.mr_service_td = service_td;
  }
  return r;
}

std::size_t body_size(BodyType type) {
  switch (type) {
    case BodyType::SgxEnclave: return kEnclaveReportSize;
    case BodyType::TdReport10: return kTdReport10Size;
    case BodyType::TdReport15: return kTdReport15Size;
  }
  return 0;
}

// Version 4 implies its body by the TEE type; version 5 names it in a descriptor.
Result<BodyType> read_body_descriptor(ByteReader& in, const QuoteHeader& header) {
  if (header.version == 4) {
    return header.tee_type == kTeeTypeTdx ? BodyType::TdReport10 : BodyType::SgxEnclave;
  }
  std::uint16_t type = 0;
  std::uint32_t size = 0;
  DCAP_TRY(type, in.u16("body type"));
  DCAP_TRY(size, in.u32("body size"));
  if (type < 1 || type > 3) return fail("unsupported quote body type " + std::to_string(type));
  auto body_type = static_cast<BodyType>(type);
  bool tdx_body = body_type != BodyType::SgxEnclave;
  if (tdx_body != (header.tee_type == kTeeTypeTdx)) {
    return fail("quote body type " + std::to_string(type) + " does not fit TEE type " +
                std::to_string(header.tee_type));
  }
  if (size != body_size(body_type)) {
    return fail("quote body size " + std::to_string(size) + " does not fit body type " + std::to_string(type));
  }
  return body_type;
}

// Certification data type 6: the QE report, its signature, the QE authentication data and the
// PCK chain (type 5). Its size must be used up exactly.
Result<void> read_qe_certification(std::span<const std::uint8_t> data, Quote& quote) {
  ByteReader in(data);
  std::span<const std::uint8_t> report;
  DCAP_TRY(report, in.take(kEnclaveReportSize, "QE report"));
  quote.qe_report_bytes.assign(report.begin(), report.end());
  ByteReader report_in(report);
  DCAP_TRY(quote.qe_report, read_enclave_report(report_in));
  DCAP_TRY(quote.qe_report_signature, in.array<kEcdsaSignatureSize>("QE report signature"));
  std::uint16_t auth_size = 0;
  std::span<const std::uint8_t> auth;
  DCAP_TRY(auth_size, in.u16("QE authentication data size"));
  DCAP_TRY(auth, in.take(auth_size, "QE authentication data"));
  quote.qe_auth_data.assign(auth.begin(), auth.end());
  std::uint16_t type = 0;
  std::uint32_t size = 0;
  DCAP_TRY(type, in.u16("PCK certification data type"));
  DCAP_TRY(size, in.u32("PCK certification data size"));
  if (type != kCertDataPckChain) {
    return fail("unsupported PCK certification data type " + std::to_string(type));
  }
  std::span<const std::uint8_t> chain;
  DCAP_TRY(chain, in.take(size, "PCK certificate chain"));
  if (chain.size() > kMaxPckChainSize) return fail("the PCK certificate chain is larger than 16 KiB");
  if (in.remaining() != 0) return fail("unexpected data after the PCK certificate chain");
  // The chain is PEM text; a terminating NUL that some quoting libraries append is not part of it.
  std::size_t length = chain.size();
  while (length > 0 && chain[length - 1] == 0) --length;
  quote.pck_chain_pem.assign(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(length));
  return {};
}

Result<void> read_signature_data(std::span<const std::uint8_t> data, Quote& quote) {
  ByteReader in(data);
  DCAP_TRY(quote.signature, in.array<kEcdsaSignatureSize>("quote signature"));
  DCAP_TRY(quote.attestation_key, in.array<kEcdsaKeySize>("attestation key"));
  std::uint16_t type = 0;
  std::uint32_t size = 0;
  DCAP_TRY(type, in.u16("certification data type"));
  DCAP_TRY(size, in.u32("certification data size"));
  if (type != kCertDataQeReport) return fail("unsupported certification data type " + std::to_string(type));
  std::span<const std::uint8_t> cert_data;
  DCAP_TRY(cert_data, in.take(size, "certification data"));
  if (in.remaining() != 0) return fail("unexpected data after the certification data");
  return read_qe_certification(cert_data, quote);
}

}  // namespace

Result<EnclaveReport> decode_enclave_report(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kEnclaveReportSize) return fail("an enclave report is 384 bytes");
  ByteReader in(bytes);
  return read_enclave_report(in);
}

Result<Quote> decode_quote(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxQuoteSize) return fail("the quote is larger than 64 KiB");
  ByteReader in(bytes);
  Quote quote;
  DCAP_TRY(quote.header, read_header(in));
  DCAP_TRY(quote.body_type, read_body_descriptor(in, quote.header));
  if (quote.body_type == BodyType::SgxEnclave) {
    DCAP_TRY(quote.body, read_enclave_report(in));
  } else {
    DCAP_TRY(quote.body, read_td_report(in, quote.body_type == BodyType::TdReport15));
  }
  quote.signed_bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(in.offset()));
  std::uint32_t signature_size = 0;
  std::span<const std::uint8_t> signature_data;
  DCAP_TRY(signature_size, in.u32("signature data size"));
  DCAP_TRY(signature_data, in.take(signature_size, "signature data"));
  auto padding = bytes.subspan(in.offset());
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
    return fail("unexpected data after the quote's signature data");
  }
  auto sig = read_signature_data(signature_data, quote);
  if (!sig) return talvo::unexpected(sig.error());
  return quote;
}

}  // namespace talvo::dcap
