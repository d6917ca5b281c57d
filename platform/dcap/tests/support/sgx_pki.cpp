#include "sgx_pki.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace talvo::dcap::testing {
namespace {

using ::talvo::testing::CertificateSpec;
using ::talvo::testing::Crl;
using ::talvo::testing::CrlSpec;
using ::talvo::testing::Curve;
using ::talvo::testing::Der;
using ::talvo::testing::Digest;
using ::talvo::testing::Name;
using ::talvo::testing::RawExtension;

Name intel_name(const std::string& cn) {
  return {{"CN", cn}, {"O", "Intel Corporation"}, {"L", "Santa Clara"}, {"ST", "CA"}, {"C", "US"}};
}

// DER writing, just enough for the SGX extension.
Der tlv(std::uint8_t tag, const Der& content) {
  Der out{tag};
  std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Der cat(std::initializer_list<Der> parts) {
  Der out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Der sgx_oid(std::initializer_list<std::uint8_t> arcs) {
  Der content{0x2a, 0x86, 0x48, 0x86, 0xf8, 0x4d, 0x01, 0x0d, 0x01};
  content.insert(content.end(), arcs);
  return tlv(0x06, content);
}

Der integer(unsigned value) {
  Der content;
  if (value >= 0x100) content.push_back(static_cast<std::uint8_t>(value >> 8));
  content.push_back(static_cast<std::uint8_t>(value));
  if (content.front() & 0x80) content.insert(content.begin(), 0);
  return tlv(0x02, content);
}

template <std::size_t N>
Der octets(const std::array<std::uint8_t, N>& bytes) {
  return tlv(0x04, Der(bytes.begin(), bytes.end()));
}

// CRLDistributionPoints with one distribution point whose full name is one URI.
Der crl_distribution_points(const std::string& uri) {
  Der name = tlv(0x86, Der(uri.begin(), uri.end()));
  return tlv(0x30, tlv(0x30, tlv(0xa0, tlv(0xa0, name))));
}

::talvo::testing::CertificateSpec root_spec(const PkiSpec& s) {
  auto spec = CertificateSpec::ca(intel_name("Test SGX Root CA"), s.not_before, s.not_after);
  if (s.root_crl_url)
    spec.extra_extensions.push_back(RawExtension{"2.5.29.31", crl_distribution_points(*s.root_crl_url)});
  return spec;
}

Der sgx_extension(const PlatformTcb& platform) {
  Der tcb;
  for (std::uint8_t i = 0; i < 16; ++i) {
    tcb = cat({tcb, tlv(0x30, cat({sgx_oid({2, static_cast<std::uint8_t>(i + 1)}), integer(platform.components[i])}))});
  }
  tcb = cat({tcb, tlv(0x30, cat({sgx_oid({2, 17}), integer(platform.pce_svn)}))});
  std::array<std::uint8_t, 16> cpu_svn{};
  std::copy(platform.components.begin(), platform.components.end(), cpu_svn.begin());
  tcb = cat({tcb, tlv(0x30, cat({sgx_oid({2, 18}), octets(cpu_svn)}))});
  std::array<std::uint8_t, 16> ppid{};
  ppid.fill(0x77);
  return tlv(0x30, cat({
                       tlv(0x30, cat({sgx_oid({1}), octets(ppid)})),
                       tlv(0x30, cat({sgx_oid({2}), tlv(0x30, tcb)})),
                       tlv(0x30, cat({sgx_oid({3}), octets(platform.pce_id)})),
                       tlv(0x30, cat({sgx_oid({4}), octets(platform.fmspc)})),
                       tlv(0x30, cat({sgx_oid({5}), tlv(0x0a, {0})})),
                   }));
}

void put16(Der& out, std::uint16_t v) {
  out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}
void put32(Der& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
template <std::size_t N>
void put(Der& out, const std::array<std::uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void zeros(Der& out, std::size_t n) { out.insert(out.end(), n, 0); }

Der enclave_report_bytes(const EnclaveReport& r) {
  Der out;
  put(out, r.cpu_svn);
  put32(out, r.misc_select);
  zeros(out, 12);
  put(out, r.isv_ext_prod_id);
  put(out, r.attributes);
  put(out, r.mr_enclave);
  zeros(out, 32);
  put(out, r.mr_signer);
  zeros(out, 32);
  put(out, r.config_id);
  put16(out, r.isv_prod_id);
  put16(out, r.isv_svn);
  put16(out, r.config_svn);
  zeros(out, 42);
  put(out, r.isv_family_id);
  put(out, r.report_data);
  return out;
}

Der td_report_bytes(const TdReport& r, bool tdx15) {
  Der out;
  put(out, r.tee_tcb_svn);
  put(out, r.mr_seam);
  put(out, r.mr_signer_seam);
  put(out, r.seam_attributes);
  put(out, r.td_attributes);
  put(out, r.xfam);
  put(out, r.mr_td);
  put(out, r.mr_config_id);
  put(out, r.mr_owner);
  put(out, r.mr_owner_config);
  for (const auto& rtmr : r.rtmr) put(out, rtmr);
  put(out, r.report_data);
  if (tdx15) {
    put(out, r.tee_tcb_svn_2.value_or(std::array<std::uint8_t, 16>{}));
    put(out, r.mr_service_td.value_or(Measurement{}));
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(const Der& data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

std::string utc(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds{seconds}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

nlohmann::ordered_json isv_levels(const std::vector<IsvLevel>& levels) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& level : levels) {
    nlohmann::ordered_json j{
        {"tcb", {{"isvsvn", level.isv_svn}}}, {"tcbDate", "2024-03-13T00:00:00Z"}, {"tcbStatus", level.status}};
    if (!level.advisory_ids.empty()) j["advisoryIDs"] = level.advisory_ids;
    out.push_back(j);
  }
  return out;
}

nlohmann::ordered_json components(const std::array<std::uint8_t, 16>& svns) {
  auto out = nlohmann::ordered_json::array();
  for (auto svn : svns) out.push_back({{"svn", svn}});
  return out;
}

}  // namespace

SgxPki::SgxPki(const PkiSpec& s)
    : spec(s),
      root_key(EcKey::generate(Curve::P256)),
      ca_key(EcKey::generate(Curve::P256)),
      pck_key(EcKey::generate(Curve::P256)),
      tcb_key(EcKey::generate(Curve::P256)),
      root(Certificate::self_signed(root_spec(s), root_key)),
      ca(Certificate::issue(
          CertificateSpec::ca(intel_name(s.processor_ca ? "Intel SGX PCK Processor CA" : "Intel SGX PCK Platform CA"),
                              s.not_before, s.not_after),
          ca_key, root, root_key)),
      pck([&] {
        auto leaf = CertificateSpec::leaf(intel_name("Intel SGX PCK Certificate"), s.not_before, s.not_after);
        leaf.serial = s.pck_serial;
        leaf.digest = Digest::Sha256;
        leaf.extra_extensions.push_back(RawExtension{"1.2.840.113741.1.13.1", sgx_extension(s.platform), false});
        return Certificate::issue(leaf, pck_key, ca, ca_key);
      }()),
      tcb_signing([&] {
        auto leaf = CertificateSpec::leaf(intel_name("Intel SGX TCB Signing"), s.not_before, s.not_after);
        leaf.serial = 0x7C;
        return Certificate::issue(leaf, tcb_key, root, root_key);
      }()) {}

QuoteSpec::QuoteSpec() {
  td.tee_tcb_svn = {6, 1, 3};
  td.td_attributes = {0, 0, 0, 0x10, 0, 0, 0, 0};
  td.mr_td.fill(0x11);
  td.report_data.fill(0x22);
  enclave.attributes[0] = 0x05;
  enclave.mr_enclave.fill(0x33);
  qe.mr_signer.fill(0xDD);
  qe.isv_prod_id = 2;
  qe.isv_svn = 4;
  qe.attributes = {0x15, 0, 0, 0, 0, 0, 0, 0, 0xe7};
}

std::vector<std::uint8_t> build_quote(const QuoteSpec& spec, const SgxPki& pki) {
  bool sgx = spec.body_type == BodyType::SgxEnclave;
  Der quote;
  put16(quote, spec.version);
  put16(quote, kAttestationKeyEcdsaP256);
  put32(quote, sgx ? kTeeTypeSgx : kTeeTypeTdx);
  zeros(quote, 4);
  put(quote, std::array<std::uint8_t, 16>{0x93, 0x9A, 0x72, 0x33, 0xF7, 0x9C, 0x4C, 0xA9, 0x94, 0x0A, 0x0D, 0xB3, 0x95,
                                          0x7F, 0x06, 0x07});
  zeros(quote, 20);
  Der body =
      sgx ? enclave_report_bytes(spec.enclave) : td_report_bytes(spec.td, spec.body_type == BodyType::TdReport15);
  if (spec.version == 5) {
    put16(quote, static_cast<std::uint16_t>(spec.body_type));
    put32(quote, static_cast<std::uint32_t>(body.size()));
  }
  quote.insert(quote.end(), body.begin(), body.end());

  auto attestation_key = EcKey::generate(Curve::P256);
  Der key_xy = attestation_key.public_xy();
  EnclaveReport qe = spec.qe;
  auto binding = sha256(cat({key_xy, spec.qe_auth_data}));
  qe.report_data = {};
  std::copy(binding.begin(), binding.end(), qe.report_data.begin());
  Der qe_bytes = enclave_report_bytes(qe);

  std::array<Certificate, 3> chain{pki.pck, pki.ca, pki.root};
  std::string pem = spec.pck_chain_pem.value_or(::talvo::testing::pem_chain(chain));
  Der certification = qe_bytes;
  Der qe_signature = pki.pck_key.sign_raw(qe_bytes, Digest::Sha256);
  certification.insert(certification.end(), qe_signature.begin(), qe_signature.end());
  put16(certification, static_cast<std::uint16_t>(spec.qe_auth_data.size()));
  certification.insert(certification.end(), spec.qe_auth_data.begin(), spec.qe_auth_data.end());
  put16(certification, 5);
  put32(certification, static_cast<std::uint32_t>(pem.size()));
  certification.insert(certification.end(), pem.begin(), pem.end());

  Der signature_data = attestation_key.sign_raw(quote, Digest::Sha256);
  signature_data.insert(signature_data.end(), key_xy.begin(), key_xy.end());
  put16(signature_data, 6);
  put32(signature_data, static_cast<std::uint32_t>(certification.size()));
  signature_data.insert(signature_data.end(), certification.begin(), certification.end());
  put32(quote, static_cast<std::uint32_t>(signature_data.size()));
  quote.insert(quote.end(), signature_data.begin(), signature_data.end());
  return quote;
}

std::string tcb_info_json(const TcbInfoSpec& spec) {
  nlohmann::ordered_json j{{"id", spec.id},
                           {"version", spec.version},
                           {"issueDate", utc(spec.issue_date)},
                           {"nextUpdate", utc(spec.next_update)},
                           {"fmspc", spec.fmspc},
                           {"pceId", spec.pce_id},
                           {"tcbType", 0},
                           {"tcbEvaluationDataNumber", spec.tcb_evaluation_data_number}};
  bool tdx = spec.id == "TDX";
  if (tdx) {
    j["tdxModule"] = {
        {"mrsigner", std::string(96, '0')}, {"attributes", "0000000000000000"}, {"attributesMask", "FFFFFFFFFFFFFFFF"}};
    auto modules = nlohmann::ordered_json::array();
    for (const auto& m : spec.modules) {
      modules.push_back({{"id", m.id},
                         {"mrsigner", std::string(96, '0')},
                         {"attributes", "0000000000000000"},
                         {"attributesMask", "FFFFFFFFFFFFFFFF"},
                         {"tcbLevels", isv_levels(m.levels)}});
    }
    j["tdxModuleIdentities"] = modules;
  }
  auto levels = nlohmann::ordered_json::array();
  for (const auto& level : spec.levels) {
    nlohmann::ordered_json tcb{{"sgxtcbcomponents", components(level.sgx)}, {"pcesvn", level.pce_svn}};
    if (tdx) tcb["tdxtcbcomponents"] = components(level.tdx);
    nlohmann::ordered_json entry{{"tcb", tcb}, {"tcbDate", "2024-03-13T00:00:00Z"}, {"tcbStatus", level.status}};
    if (!level.advisory_ids.empty()) entry["advisoryIDs"] = level.advisory_ids;
    levels.push_back(entry);
  }
  j["tcbLevels"] = levels;
  return j.dump();
}

std::string qe_identity_json(const QeIdentitySpec& spec) {
  nlohmann::ordered_json j{{"id", spec.id},
                           {"version", 2},
                           {"issueDate", utc(spec.issue_date)},
                           {"nextUpdate", utc(spec.next_update)},
                           {"tcbEvaluationDataNumber", spec.tcb_evaluation_data_number},
                           {"miscselect", "00000000"},
                           {"miscselectMask", "FFFFFFFF"},
                           {"attributes", "11000000000000000000000000000000"},
                           {"attributesMask", "FBFFFFFFFFFFFFFF0000000000000000"},
                           {"mrsigner", spec.mr_signer},
                           {"isvprodid", spec.isv_prod_id},
                           {"tcbLevels", isv_levels(spec.levels)}};
  return j.dump();
}

Collateral build_collateral(const SgxPki& pki, const std::string& tcb_info, const std::string& qe_identity,
                            const CrlSpecs& crls) {
  auto revoked = [&](const std::vector<std::uint64_t>& serials) {
    std::vector<::talvo::testing::RevokedEntry> out;
    for (auto serial : serials) out.push_back({serial, crls.this_update});
    return out;
  };
  CrlSpec root_crl;
  root_crl.this_update = crls.this_update;
  root_crl.next_update = crls.next_update;
  root_crl.revoked = revoked(crls.revoked_ca_serials);
  CrlSpec pck_crl = root_crl;
  pck_crl.revoked = revoked(crls.revoked_pck_serials);
  auto text_bytes = [](const std::string& s) { return Der(s.begin(), s.end()); };
  std::array<Certificate, 2> ca_chain{pki.ca, pki.root};
  std::array<Certificate, 2> tcb_chain{pki.tcb_signing, pki.root};
  Collateral c;
  c.pck_crl_issuer_chain = ::talvo::testing::pem_chain(ca_chain);
  c.root_ca_crl = Crl::issue(root_crl, pki.root, pki.root_key).der();
  c.pck_crl = Crl::issue(pck_crl, pki.ca, pki.ca_key).der();
  c.tcb_info_issuer_chain = ::talvo::testing::pem_chain(tcb_chain);
  c.tcb_info = tcb_info;
  c.tcb_info_signature = pki.tcb_key.sign_raw(text_bytes(tcb_info), Digest::Sha256);
  c.qe_identity_issuer_chain = c.tcb_info_issuer_chain;
  c.qe_identity = qe_identity;
  c.qe_identity_signature = pki.tcb_key.sign_raw(text_bytes(qe_identity), Digest::Sha256);
  return c;
}

TcbPolicy accept_every_status() {
  TcbPolicy policy;
  for (int s = 0; s <= static_cast<int>(TcbStatus::Revoked); ++s)
    policy.accepted_statuses.push_back(static_cast<TcbStatus>(s));
  return policy;
}

TcbPolicy accept_daemon_statuses() {
  TcbPolicy policy;
  policy.accepted_statuses = {TcbStatus::UpToDate, TcbStatus::SWHardeningNeeded, TcbStatus::ConfigurationNeeded,
                              TcbStatus::ConfigurationAndSWHardeningNeeded};
  return policy;
}

}  // namespace talvo::dcap::testing
