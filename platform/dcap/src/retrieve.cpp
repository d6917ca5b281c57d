#include <talvo/dcap/retrieve.h>

#include <talvo/dcap/hex.h>
#include <talvo/dcap/quote.h>

#include "crl_distribution_point.h"
#include "openssl_util.h"
#include "pck_extensions.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>

namespace talvo::dcap {
namespace {

// A CRL body as DER: the service sends DER when asked, but a caching service may answer PEM or
// hex text; each is turned into DER here and parsed when the collateral is verified.
Result<std::vector<std::uint8_t>> crl_der(const std::vector<std::uint8_t>& body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (text.find("-----BEGIN X509 CRL-----") != std::string_view::npos) {
    talvo::Handle<BIO, BIO_free> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    X509CrlPtr crl(bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    unsigned char* der = nullptr;
    int size = crl ? i2d_X509_CRL(crl.get(), &der) : -1;
    ERR_clear_error();
    if (size <= 0) return fail("the PEM CRL does not parse");
    std::vector<std::uint8_t> out(der, der + size);
    OPENSSL_free(der);
    return out;
  }
  if (!body.empty() && body.size() % 2 == 0 &&
      std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c) >= 0; })) {
    return decode_hex(text);
  }
  return body;
}

struct Document {
  const char* name;
  const char* chain_header;  // nullptr: no issuer chain comes with it
};

constexpr Document kTcbInfo{"the TCB info", "tcb-info-issuer-chain"};
constexpr Document kQeIdentity{"the QE identity", "sgx-enclave-identity-issuer-chain"};
constexpr Document kPckCrl{"the PCK CRL", "sgx-pck-crl-issuer-chain"};
constexpr Document kRootCaCrl{"the root CA CRL", nullptr};

// The answer checked for its status and issuer chain; the chain decoded into `chain`.
Result<void> accept_answer(const Document& doc, const std::string& url, const FetchAnswer& answer, std::string* chain) {
  std::string where = std::string(doc.name) + " at " + url;
  if (answer.status < 200 || answer.status > 299) {
    return fail(where + " answered with status " + std::to_string(answer.status));
  }
  if (doc.chain_header == nullptr) return {};
  auto header = answer.headers.find(doc.chain_header);
  if (header == answer.headers.end()) return fail(where + " came without the " + doc.chain_header + " header");
  auto decoded = url_decode(header->second);
  if (!decoded) return talvo::unexpected(decoded.error().context(where + ": the " + doc.chain_header + " header"));
  *chain = std::move(*decoded);
  return {};
}

// One retrieval in flight: what it asks for, what it has, and whom to tell.
struct Retrieval : std::enable_shared_from_this<Retrieval> {
  CollateralUrls urls;
  Fetch fetch;
  CollateralDone done;
  Collateral collateral;

  void get(const Document& doc, const std::string& url, std::function<Result<void>(const FetchAnswer&)> store,
           std::function<void()> next) {
    auto self = shared_from_this();
    fetch(url, [self, &doc, url, store = std::move(store), next = std::move(next)](Result<FetchAnswer> answer) {
      if (!answer)
        return self->done(
            talvo::unexpected(answer.error().context(std::string("fetching ") + doc.name + " from " + url)));
      auto stored = store(*answer);
      if (!stored) return self->done(talvo::unexpected(stored.error()));
      next();
    });
  }

  Result<void> signed_body(const Document& doc, const std::string& url, const FetchAnswer& answer, const char* member,
                           std::string& chain, std::string& body, std::vector<std::uint8_t>& signature) {
    auto accepted = accept_answer(doc, url, answer, &chain);
    if (!accepted) return accepted;
    std::string_view text(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
    auto split = split_signed_body(text, member);
    if (!split) return talvo::unexpected(split.error().context(std::string(doc.name) + " at " + url));
    body = std::move(split->body);
    signature = std::move(split->signature);
    return {};
  }

  void start() {
    auto self = shared_from_this();
    get(
        kTcbInfo, urls.tcb_info,
        [self](const FetchAnswer& a) {
          auto& c = self->collateral;
          return self->signed_body(kTcbInfo, self->urls.tcb_info, a, "tcbInfo", c.tcb_info_issuer_chain, c.tcb_info,
                                   c.tcb_info_signature);
        },
        [self] { self->qe_identity(); });
  }

  void qe_identity() {
    auto self = shared_from_this();
    get(
        kQeIdentity, urls.qe_identity,
        [self](const FetchAnswer& a) {
          auto& c = self->collateral;
          return self->signed_body(kQeIdentity, self->urls.qe_identity, a, "enclaveIdentity",
                                   c.qe_identity_issuer_chain, c.qe_identity, c.qe_identity_signature);
        },
        [self] { self->pck_crl(); });
  }

  void pck_crl() {
    auto self = shared_from_this();
    get(
        kPckCrl, urls.pck_crl,
        [self](const FetchAnswer& a) -> Result<void> {
          auto accepted = accept_answer(kPckCrl, self->urls.pck_crl, a, &self->collateral.pck_crl_issuer_chain);
          if (!accepted) return accepted;
          auto der = crl_der(a.body);
          if (!der) return talvo::unexpected(der.error().context("the PCK CRL at " + self->urls.pck_crl));
          self->collateral.pck_crl = std::move(*der);
          return {};
        },
        [self] { self->root_ca_crl(); });
  }

  Result<void> store_root_ca_crl(const std::string& url, const FetchAnswer& answer) {
    auto accepted = accept_answer(kRootCaCrl, url, answer, nullptr);
    if (!accepted) return accepted;
    auto der = crl_der(answer.body);
    if (!der) return talvo::unexpected(der.error().context("the root CA CRL at " + url));
    collateral.root_ca_crl = std::move(*der);
    return {};
  }

  // Under the base URL first; a service without it (Intel's own) answers with an error status,
  // and the trusted root's distribution point serves the same CRL.
  void root_ca_crl() {
    auto self = shared_from_this();
    const std::string& url = urls.root_ca_crl;
    fetch(url, [self, url](Result<FetchAnswer> answer) {
      if (!answer)
        return self->done(
            talvo::unexpected(answer.error().context("fetching " + std::string(kRootCaCrl.name) + " from " + url)));
      const std::string& fallback = self->urls.root_ca_crl_distribution_point;
      bool served = answer->status >= 200 && answer->status <= 299;
      if (served || fallback.empty()) {
        auto stored = self->store_root_ca_crl(url, *answer);
        if (!stored) return self->done(talvo::unexpected(stored.error()));
        return self->done(std::move(self->collateral));
      }
      std::string why = "the root CA CRL at " + url + " answered with status " + std::to_string(answer->status) +
                        ", and its CRL distribution point failed";
      self->from_distribution_point(std::move(why));
    });
  }

  void from_distribution_point(std::string why) {
    auto self = shared_from_this();
    const std::string& url = urls.root_ca_crl_distribution_point;
    fetch(url, [self, url, why = std::move(why)](Result<FetchAnswer> answer) {
      Result<void> stored = answer ? self->store_root_ca_crl(url, *answer)
                                   : talvo::unexpected(answer.error().context("fetching the root CA CRL from " + url));
      if (!stored) return self->done(talvo::unexpected(stored.error().context(why)));
      self->done(std::move(self->collateral));
    });
  }
};

}  // namespace

Result<std::string> url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return fail("a truncated percent escape at position " + std::to_string(i));
    int hi = hex_digit_value(text[i + 1]);
    int lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return fail("a malformed percent escape at position " + std::to_string(i));
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

Result<CollateralUrls> collateral_urls(std::string_view base_url, std::span<const std::uint8_t> quote_bytes,
                                       std::span<const std::uint8_t> root_der) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  auto root = parse_der_certificate(root_der);
  if (!root) return talvo::unexpected(root.error().context("the trusted root"));
  auto quote = decode_quote(quote_bytes);
  if (!quote) return talvo::unexpected(quote.error().context("the quote is malformed"));
  auto chain = parse_pem_chain(quote->pck_chain_pem);
  if (!chain) return talvo::unexpected(chain.error().context("the quote's PCK certificate chain"));
  auto pck = read_pck_extensions(chain->front().get());
  if (!pck) return talvo::unexpected(pck.error().context("the PCK certificate"));
  std::string issuer = issuer_common_name(chain->front().get());
  const char* ca = issuer == "Intel SGX PCK Platform CA"    ? "platform"
                   : issuer == "Intel SGX PCK Processor CA" ? "processor"
                                                            : nullptr;
  if (ca == nullptr) return fail("the PCK certificate's issuer \"" + issuer + "\" is no PCK CA");
  std::string base(base_url);
  const char* tee = quote->td_report() != nullptr ? "tdx" : "sgx";
  return CollateralUrls{
      base + "/" + tee + "/certification/v4/tcb?fmspc=" + encode_hex(pck->fmspc, true),
      base + "/" + tee + "/certification/v4/qe/identity",
      base + "/sgx/certification/v4/pckcrl?ca=" + ca + "&encoding=der",
      base + "/sgx/certification/v4/rootcacrl",
      crl_distribution_point(root->get()).value_or(""),
  };
}

void retrieve_collateral(std::string_view base_url, std::span<const std::uint8_t> quote, Fetch fetch,
                         CollateralDone done, std::span<const std::uint8_t> root_der) {
  if (!done) return;
  if (!fetch) return done(fail("no fetch to retrieve the collateral with"));
  auto urls = collateral_urls(base_url, quote, root_der);
  if (!urls) return done(talvo::unexpected(urls.error()));
  auto retrieval = std::make_shared<Retrieval>();
  retrieval->urls = std::move(*urls);
  retrieval->fetch = std::move(fetch);
  retrieval->done = std::move(done);
  retrieval->start();
}

}  // namespace talvo::dcap
