/*
 * Verifies a DCAP quote against its collateral and a trusted root. verify_quote decodes the quote,
 * parses every chain through one certificate pool seeded with the root, and checks the
 * collateral's time window. It then verifies all four chains with one ChainVerifier, checks the QE
 * report and quote signatures against the PCK leaf, evaluates the TCB and applies the policy. Each
 * stage returns the first failure with context naming what failed. verify_quote_evidence is a
 * lighter pass that checks only the PCK chain and the quote signatures, and check_policy can also
 * be called on its own.
 */
#include <talvo/dcap/verify.h>

#include "openssl_util.h"
#include "pck_extensions.h"
#include "tcb_eval.h"
#include "tcb_info.h"
#include "time_text.h"
#include "try.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace talvo::dcap {
namespace {

// Compared exactly with the common name of the first certificate of both signed-body chains; any
// other spelling is refused.
constexpr const char* kTcbSigningName = "Intel SGX TCB Signing";

// Owns the parsed form of every collateral part plus the quote's PCK chain. Later stages treat
// each chain's front() as its leaf or signer.
struct ParsedCollateral {
  CertChain pck_chain;
  CertChain pck_crl_chain;
  CertChain tcb_chain;
  CertChain qe_chain;
  X509CrlPtr root_crl;
  X509CrlPtr pck_crl;
  TcbInfo tcb_info;
  QeIdentity qe_identity;
};

// Parses in a fixed order and stops at the first failure, adding context that names the part. TCB
// info and QE identity errors pass through without added context. All four chains go through the
// same pool, so a root copy inside any of them is looked up against the seeded root.
Result<ParsedCollateral> parse_collateral(const Quote& quote, const Collateral& c, CertificatePool& pool) {
  ParsedCollateral p;
  DCAP_TRY_CTX(p.pck_chain, pool.parse_pem_chain(quote.pck_chain_pem), "the quote's PCK certificate chain");
  DCAP_TRY_CTX(p.pck_crl_chain, pool.parse_pem_chain(c.pck_crl_issuer_chain), "the PCK CRL issuer chain");
  DCAP_TRY_CTX(p.tcb_chain, pool.parse_pem_chain(c.tcb_info_issuer_chain), "the TCB info issuer chain");
  DCAP_TRY_CTX(p.qe_chain, pool.parse_pem_chain(c.qe_identity_issuer_chain), "the QE identity issuer chain");
  DCAP_TRY_CTX(p.root_crl, parse_der_crl(c.root_ca_crl), "the root CA CRL");
  DCAP_TRY_CTX(p.pck_crl, parse_der_crl(c.pck_crl), "the PCK CRL");
  auto tcb_info = parse_tcb_info(c.tcb_info);
  if (!tcb_info) return talvo::unexpected(tcb_info.error());
  p.tcb_info = std::move(*tcb_info);
  auto qe_identity = parse_qe_identity(c.qe_identity);
  if (!qe_identity) return talvo::unexpected(qe_identity.error());
  p.qe_identity = std::move(*qe_identity);
  return p;
}

// The earliest moment at which some part of the collateral (or the quote's chain) stops being
// valid, with a name for the message.
struct Expiry {
  // Starts at INT64_MAX so the first time considered always replaces it.
  std::int64_t at = INT64_MAX;
  std::string what;
  void consider(std::int64_t time, std::string name) {
    // Strict less-than keeps the first name on a tie: TCB info and QE identity both at 100 reports
    // "the TCB info".
    if (time < at) {
      at = time;
      what = std::move(name);
    }
  }
};

// Collects next-update times of the TCB info, QE identity and both CRLs, and the notAfter of the
// root and of every certificate in the four chains. A CRL without a next update is an error rather
// than a CRL that never expires.
Result<Expiry> earliest_expiry(const ParsedCollateral& p, X509* root) {
  Expiry e;
  e.consider(p.tcb_info.next_update, "the TCB info");
  e.consider(p.qe_identity.next_update, "the QE identity");
  for (auto [crl, name] : {std::pair{p.root_crl.get(), "the root CA CRL"}, std::pair{p.pck_crl.get(), "the PCK CRL"}}) {
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    if (next == nullptr) return fail(std::string(name) + " has no next update");
    std::int64_t at = 0;
    DCAP_TRY_CTX(at, asn1_time_unix(next), name);
    e.consider(at, name);
  }
  auto certificate = [&](X509* cert, const std::string& chain) -> Result<void> {
    std::int64_t at = 0;
    DCAP_TRY_CTX(at, asn1_time_unix(X509_get0_notAfter(cert)), chain);
    e.consider(at, "the certificate \"" + subject_common_name(cert) + "\" of " + chain);
    return {};
  };
  DCAP_CHECK(certificate(root, "the trusted root"));
  for (auto [chain, name] :
       {std::pair{&p.pck_chain, "the PCK chain"}, std::pair{&p.pck_crl_chain, "the PCK CRL issuer chain"},
        std::pair{&p.tcb_chain, "the TCB info issuer chain"}, std::pair{&p.qe_chain, "the QE identity issuer chain"}}) {
    for (const auto& cert : *chain) DCAP_CHECK(certificate(cert.get(), name));
  }
  return e;
}

// An expiry exactly equal to now still passes, because the test is strict. Of the issue dates,
// only those of the TCB info and QE identity are checked against now here. expiry is written only
// when every check passes.
Result<void> check_times(const ParsedCollateral& p, X509* root, std::int64_t now, std::int64_t& expiry) {
  Expiry e;
  DCAP_TRY_CTX(e, earliest_expiry(p, root), "the collateral");
  if (e.at < now) return fail("the collateral expired at " + format_utc_time(e.at) + " (" + e.what + ")");
  if (p.tcb_info.issue_date > now)
    return fail("the TCB info is not valid before " + format_utc_time(p.tcb_info.issue_date));
  if (p.qe_identity.issue_date > now) {
    return fail("the QE identity is not valid before " + format_utc_time(p.qe_identity.issue_date));
  }
  expiry = e.at;
  return {};
}

// Verifies chains to one root at one time, each chain once: a chain that is a tail of one built
// before (the PCK CRL's issuer chain below the PCK chain, the QE identity's chain the same as the
// TCB info's) was checked already, with every CRL it needs.
class ChainVerifier {
 public:
  // root is borrowed, not owned; it must outlive the verifier.
  ChainVerifier(X509* root, std::int64_t now) : root_(root), now_(now) {}

  // The root-copy check runs even for covered chains. A covered chain skips verify_chain, so the
  // CRLs passed here are not applied to it. This is why the PCK chain, with both CRLs, is verified
  // before its tail.
  Result<void> verify(const CertChain& chain, std::span<X509_CRL* const> crls, const std::string& what) {
    if (auto copies = check_root_copies(chain); !copies) return talvo::unexpected(copies.error().context(what));
    if (covered(chain)) return {};
    auto built = verify_chain(chain, root_, crls, now_);
    if (!built) return talvo::unexpected(built.error().context(what));
    built_.push_back(std::move(*built));
    return {};
  }

 private:
  // A chain may carry its own copy of the root, which path building never uses: the anchor is the
  // trusted root alone. A copy that differs from it (another key, or the same name re-issued) is
  // refused rather than ignored, as Intel's verifier does. The pool hands out the trusted root
  // itself for an identical copy, so a different pointer under the root's name is another
  // certificate.
  Result<void> check_root_copies(const CertChain& chain) const {
    for (const auto& cert : chain) {
      // The trusted root's own pointer is the one copy allowed.
      if (cert.get() == root_) continue;
      // Any self-issued certificate is refused under any name, so a chain cannot carry a second
      // anchor.
      bool self_issued = X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())) == 0;
      bool named_as_root = X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_subject_name(root_)) == 0;
      if (self_issued || named_as_root) {
        return fail("its copy of the root certificate differs from the trusted root");
      }
    }
    return {};
  }

  // True when the chain matches, pointer for pointer, the last chain.size() entries of some
  // earlier built path. Example: built size 3 and chain size 2 give offset 1, so chain[0] is
  // compared with built[1] and chain[1] with built[2].
  bool covered(const CertChain& chain) const {
    for (const auto& built : built_) {
      if (chain.size() > built.size()) continue;
      auto offset = built.size() - chain.size();
      bool tail = true;
      for (std::size_t i = 0; i < chain.size() && tail; ++i) tail = chain[i].get() == built[offset + i];
      if (tail) return true;
    }
    return false;
  }

  X509* root_;
  std::int64_t now_;
  // Paths returned by verify_chain, in the order the chains were verified.
  std::vector<std::vector<X509*>> built_;
};

// A signed JSON body: its issuer chain up to the root (with the root CA CRL), the signer being
// Intel's TCB signing certificate, and the signature over the exact text.
Result<void> verify_signed_body(ChainVerifier& chains, const CertChain& chain, X509_CRL* root_crl,
                                const std::string& body, std::span<const std::uint8_t> signature, const char* what) {
  // Signed-body chains are checked against the root CA CRL only.
  X509_CRL* crls[] = {root_crl};
  DCAP_CHECK(chains.verify(chain, crls, std::string(what) + " issuer chain"));
  if (subject_common_name(chain.front().get()) != kTcbSigningName) {
    return fail(std::string(what) + " is not signed by the Intel SGX TCB Signing certificate");
  }
  // The signature covers the body text exactly as received, with no reformatting of the JSON.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  if (!verify_p256_signature(X509_get0_pubkey(chain.front().get()), bytes, signature)) {
    return fail("the signature of " + std::string(what) + " does not verify");
  }
  return {};
}

// Order matters: the PCK chain goes first with both CRLs, so the PCK CRL issuer chain that follows
// can be found covered. The PCK CRL signature is then checked, then the TCB info, then the QE
// identity, whose chain may be covered by the TCB info's.
Result<void> verify_certificates(const ParsedCollateral& p, const Collateral& c, X509* root, std::int64_t now) {
  ChainVerifier chains(root, now);
  X509_CRL* crls[] = {p.root_crl.get(), p.pck_crl.get()};
  DCAP_CHECK(chains.verify(p.pck_chain, crls, "the PCK certificate chain"));
  // A one-element span, so this chain, if not covered, sees only the root CA CRL.
  DCAP_CHECK(chains.verify(p.pck_crl_chain, std::span(crls, 1), "the PCK CRL issuer chain"));
  // X509_CRL_verify returns 1 on success; 0 and negative values both count as failure.
  if (X509_CRL_verify(p.pck_crl.get(), X509_get0_pubkey(p.pck_crl_chain.front().get())) != 1) {
    // Clears the OpenSSL error queue so this failure leaves nothing for later calls to pick up.
    ERR_clear_error();
    return fail("the PCK CRL is not signed by the first certificate of its issuer chain");
  }
  DCAP_CHECK(
      verify_signed_body(chains, p.tcb_chain, p.root_crl.get(), c.tcb_info, c.tcb_info_signature, "the TCB info"));
  DCAP_CHECK(verify_signed_body(chains, p.qe_chain, p.root_crl.get(), c.qe_identity, c.qe_identity_signature,
                                "the QE identity"));
  return {};
}

// Hashes a followed by b, that is, the concatenation. Example: a 64-byte key and 32 bytes of auth
// data are hashed as 96 bytes.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int size = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &size);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The QE report signed by the PCK key, binding the attestation key that signs the quote.
Result<void> verify_quote_signatures(const Quote& quote, X509* pck_leaf) {
  // The PCK leaf key must sign the raw QE report bytes before the report's contents are trusted.
  if (!verify_p256_signature(X509_get0_pubkey(pck_leaf), quote.qe_report_bytes, quote.qe_report_signature)) {
    return fail("the QE report is not signed by the PCK certificate's key");
  }
  auto digest = sha256(quote.attestation_key, quote.qe_auth_data);
  const auto& data = quote.qe_report.report_data;
  // The first 32 bytes of report data must equal the digest, and every byte after them must be
  // zero.
  if (!std::equal(digest.begin(), digest.end(), data.begin()) ||
      std::any_of(data.begin() + 32, data.end(), [](std::uint8_t b) { return b != 0; })) {
    return fail("the QE report data does not bind the attestation key and the QE authentication data");
  }
  EvpPkeyPtr key;
  // The attestation key is read as raw P-256 x and y coordinates.
  DCAP_TRY_CTX(key, p256_key_from_xy(quote.attestation_key), "the quote");
  if (!verify_p256_signature(key.get(), quote.signed_bytes, quote.signature)) {
    return fail("the quote is not signed by its attestation key");
  }
  return {};
}

// A quote with a TD report needs a QE identity with id "TD_QE", any other needs "QE". Platform and
// QE statuses are merged by combine_tcb_status. QE advisories are appended after the platform's,
// skipping ids already present.
Result<TcbVerdict> evaluate_tcb(const ParsedCollateral& p, const Quote& quote) {
  const char* expected_qe = quote.td_report() != nullptr ? "TD_QE" : "QE";
  if (p.qe_identity.id != expected_qe) {
    return fail("the QE identity is for " + p.qe_identity.id + ", the quote needs " + expected_qe);
  }
  PckExtensions pck;
  DCAP_TRY_CTX(pck, read_pck_extensions(p.pck_chain.front().get()), "the PCK certificate");
  TcbVerdict platform;
  DCAP_TRY_CTX(platform, evaluate_platform_tcb(p.tcb_info, pck, quote), "TCB evaluation");
  TcbVerdict qe;
  DCAP_TRY_CTX(qe, evaluate_qe_identity(p.qe_identity, quote.qe_report), "QE identity");
  platform.status = combine_tcb_status(platform.status, qe.status);
  for (const auto& id : qe.advisory_ids) {
    if (std::find(platform.advisory_ids.begin(), platform.advisory_ids.end(), id) == platform.advisory_ids.end()) {
      platform.advisory_ids.push_back(id);
    }
  }
  return platform;
}

}  // namespace

Result<VerifiedQuote> verify_quote(std::span<const std::uint8_t> quote_bytes, const Collateral& collateral,
                                   std::span<const std::uint8_t> root_der, std::uint64_t now_seconds,
                                   const TcbPolicy& policy) {
  // Times beyond INT64_MAX are refused here, whereas verify_quote_evidence clamps them.
  if (now_seconds > static_cast<std::uint64_t>(INT64_MAX)) return fail("the time is out of range");
  auto now = static_cast<std::int64_t>(now_seconds);
  VerifiedQuote out;
  DCAP_TRY_CTX(out.quote, decode_quote(quote_bytes), "the quote is malformed");
  X509Ptr root;
  DCAP_TRY_CTX(root, parse_der_certificate(root_der), "the trusted root");
  CertificatePool pool;
  // Seeds the pool with the root, so later chain parsing can hand back this same pointer.
  pool.add(root_der, root.get());
  ParsedCollateral parsed;
  DCAP_TRY_CTX(parsed, parse_collateral(out.quote, collateral, pool), "reading the collateral");
  // Also stores the earliest expiry into out.collateral_expiry.
  DCAP_CHECK(check_times(parsed, root.get(), now, out.collateral_expiry));
  DCAP_CHECK(verify_certificates(parsed, collateral, root.get(), now));
  // The first certificate of the PCK chain is the leaf whose key signs the QE report.
  DCAP_CHECK(verify_quote_signatures(out.quote, parsed.pck_chain.front().get()));
  TcbVerdict verdict;
  DCAP_TRY_CTX(verdict, evaluate_tcb(parsed, out.quote), "the quote's TCB");
  out.tcb_status = verdict.status;
  out.advisory_ids = std::move(verdict.advisory_ids);
  // The lower of the two numbers is reported. Example: TCB info 17 and QE identity 16 give 16.
  out.tcb_evaluation_data_number =
      std::min(parsed.tcb_info.tcb_evaluation_data_number, parsed.qe_identity.tcb_evaluation_data_number);
  // Policy is applied last, so a quote refused here has passed every cryptographic check.
  DCAP_CHECK(check_policy(out, policy));
  return out;
}

// Parses the chain without a pool, so no root-copy check, collateral time check or TCB evaluation
// runs.
Result<void> verify_quote_evidence(const Quote& quote, std::span<const std::uint8_t> root_der,
                                   std::span<const std::uint8_t> root_ca_crl, std::span<const std::uint8_t> pck_crl,
                                   std::uint64_t now) {
  X509Ptr root;
  DCAP_TRY_CTX(root, parse_der_certificate(root_der), "the trusted root");
  CertChain chain;
  DCAP_TRY_CTX(chain, parse_pem_chain(quote.pck_chain_pem), "the quote's PCK certificate chain");
  X509CrlPtr root_crl, leaf_crl;
  DCAP_TRY_CTX(root_crl, parse_der_crl(root_ca_crl), "the root CA CRL");
  DCAP_TRY_CTX(leaf_crl, parse_der_crl(pck_crl), "the PCK CRL");
  X509_CRL* crls[] = {root_crl.get(), leaf_crl.get()};
  auto verified =
      verify_chain(chain, root.get(), crls, static_cast<std::int64_t>(std::min<std::uint64_t>(now, INT64_MAX)));
  if (!verified) return talvo::unexpected(verified.error().context("the PCK certificate chain"));
  return verify_quote_signatures(quote, chain.front().get());
}

Result<void> check_policy(const VerifiedQuote& verified, const TcbPolicy& policy) {
  const TdReport* td = verified.quote.td_report();
  if (!policy.allow_debug) {
    if (td != nullptr && td->debug()) return fail("the TDX VM runs in debug mode, where its host can read its memory");
    // With no TD report, the body is read as an SGX enclave report.
    if (td == nullptr && std::get<EnclaveReport>(verified.quote.body).debug()) {
      return fail("the SGX enclave runs in debug mode");
    }
  }
  // Only bodies that carry a service-TD measurement are checked; a report without one passes this
  // rule.
  if (policy.check_service_td && td != nullptr && td->mr_service_td &&
      std::any_of(td->mr_service_td->begin(), td->mr_service_td->end(), [](std::uint8_t b) { return b != 0; })) {
    return fail("the TD report's service-TD measurement is not 48 zero bytes");
  }
  const auto& accepted = policy.accepted_statuses;
  // An empty accepted list refuses every status.
  if (std::find(accepted.begin(), accepted.end(), verified.tcb_status) == accepted.end()) {
    std::string message = "the TCB status " + std::string(tcb_status_name(verified.tcb_status)) + " is not accepted";
    if (!verified.advisory_ids.empty()) {
      message += " (advisories";
      for (const auto& id : verified.advisory_ids) message += " " + id;
      message += ")";
    }
    return fail(message);
  }
  // Refused advisories are checked only after the status has been accepted.
  for (const auto& id : verified.advisory_ids) {
    const auto& refused = policy.refused_advisory_ids;
    if (std::find(refused.begin(), refused.end(), id) != refused.end())
      return fail("the advisory " + id + " is refused");
  }
  // Applies only when a minimum is set; an equal value passes.
  if (policy.min_tcb_evaluation_data_number &&
      verified.tcb_evaluation_data_number < *policy.min_tcb_evaluation_data_number) {
    return fail("the TCB evaluation data number " + std::to_string(verified.tcb_evaluation_data_number) +
                " is below the minimum " + std::to_string(*policy.min_tcb_evaluation_data_number));
  }
  return {};
}

}  // namespace talvo::dcap
