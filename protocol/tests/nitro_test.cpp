// The Nitro document check on synthetic documents signed by a test PKI made at test time: every
// refusal that the real documents cannot show.
#include <talvo/cbor/encode.h>
#include <talvo/protocol/nitro.h>

#include "nitro_documents.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace talvo::protocol {
namespace {

using namespace nitro_testing;

class NitroSynthetic : public ::testing::Test {
 protected:
  const NitroPki& pki = NitroPki::shared();
  Bytes root_der = pki.root.der();
  Bytes nonce = repeat(32, 0x42);
  std::vector<Hash48> accepted;
  std::chrono::system_clock::time_point now{std::chrono::milliseconds(kTimestampMs)};

  talvo::expected<AttestationDocument, NitroError> verify(const Bytes& document) const {
    return verify_nitro_document(document, NitroExpectations{root_der, accepted, nonce, now, Duration{300, 0}});
  }
  talvo::expected<AttestationDocument, NitroError> verify(const DocumentBuilder& builder) const {
    return verify(builder.build());
  }
};

TEST_F(NitroSynthetic, AcceptsTaggedAndUntaggedWithAnyUnprotectedHeader) {
  DocumentBuilder builder(pki);
  auto result = verify(builder);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->module_id, "i-test-enc0123");
  EXPECT_EQ(result->timestamp, kTimestampMs);
  EXPECT_EQ(result->nonce, repeat(32, 0x42));
  EXPECT_EQ(result->public_key, (Bytes{'p', 'k'}));
  EXPECT_EQ(result->user_data, (Bytes{'u', 'd'}));
  EXPECT_EQ(result->pcrs.size(), 3u);
  EXPECT_EQ(pcr0_hex(*result), std::string(96, 'a'));

  builder.tags.clear();
  EXPECT_TRUE(verify(builder).has_value());
  for (Value unprotected : {Value::integer(7), Value::null(), Value::map({{Value::integer(4), Value::bytes({1})}})}) {
    builder.unprotected = unprotected;
    EXPECT_TRUE(verify(builder).has_value());
  }
}

TEST_F(NitroSynthetic, MalformedDocumentsNameTheirReason) {
  struct Case {
    const char* name;
    std::function<void(DocumentBuilder&)> change;
    const char* reason;
  };
  const Bytes big_certificate = repeat(2000, 0x30);
  const Case cases[] = {
      {"two tags",
       [](DocumentBuilder& b) {
         b.tags = {18, 18};
       },
       "not a COSE_Sign1 array"},
      {"another tag", [](DocumentBuilder& b) { b.tags = {98}; }, "not a COSE_Sign1 array"},
      {"three parts",
       [](DocumentBuilder& b) {
         b.parts_override = [](auto p) {
           p.pop_back();
           return p;
         };
       },
       "COSE_Sign1 needs four parts"},
      {"five parts",
       [](DocumentBuilder& b) {
         b.parts_override = [](auto p) {
           p.push_back(Value::null());
           return p;
         };
       },
       "COSE_Sign1 needs four parts"},
      {"text header",
       [](DocumentBuilder& b) {
         b.parts_override = [](auto p) {
           p[0] = Value::text("x");
           return p;
         };
       },
       "COSE_Sign1 parts have the wrong types"},
      {"map payload",
       [](DocumentBuilder& b) {
         b.parts_override = [](auto p) {
           p[2] = Value::map({});
           return p;
         };
       },
       "COSE_Sign1 parts have the wrong types"},
      {"array signature",
       [](DocumentBuilder& b) {
         b.parts_override = [](auto p) {
           p[3] = Value::array({});
           return p;
         };
       },
       "COSE_Sign1 parts have the wrong types"},
      {"empty header", [](DocumentBuilder& b) { b.protected_header = {}; }, "protected header"},
      {"truncated header",
       [](DocumentBuilder& b) {
         b.protected_header = {0xa1, 0x01};
       },
       "protected header"},
      {"empty payload", [](DocumentBuilder& b) { b.payload_override = Bytes{}; }, "payload is not CBOR"},
      {"break payload", [](DocumentBuilder& b) { b.payload_override = Bytes{0xff}; }, "payload is not CBOR"},
      {"array payload", [](DocumentBuilder& b) { b.payload_override = Bytes{0x80}; }, "payload is not a map"},
      {"integer key", [](DocumentBuilder& b) { b.payload.emplace_back(Value::integer(1), Value::integer(2)); },
       "payload key is not text"},
      {"bytes key", [](DocumentBuilder& b) { b.payload.emplace_back(Value::bytes({'n'}), Value::integer(2)); },
       "payload key is not text"},
      {"no module_id", [](DocumentBuilder& b) { b.erase("module_id"); }, "module_id"},
      {"empty module_id", [](DocumentBuilder& b) { b.set("module_id", Value::text("")); }, "module_id"},
      {"bytes module_id", [](DocumentBuilder& b) { b.set("module_id", Value::bytes({'m'})); }, "module_id"},
      {"SHA256 digest", [](DocumentBuilder& b) { b.set("digest", Value::text("SHA256")); }, "digest"},
      {"no digest", [](DocumentBuilder& b) { b.erase("digest"); }, "digest"},
      {"negative timestamp", [](DocumentBuilder& b) { b.set("timestamp", Value::integer(-1)); }, "timestamp"},
      {"float timestamp", [](DocumentBuilder& b) { b.set("timestamp", Value::floating(1e12)); }, "timestamp"},
      {"no pcrs", [](DocumentBuilder& b) { b.erase("pcrs"); }, "pcrs"},
      {"empty pcrs", [](DocumentBuilder& b) { b.set("pcrs", Value::map({})); }, "pcrs"},
      {"array pcrs", [](DocumentBuilder& b) { b.set("pcrs", Value::array({bytes_value(repeat(48, 1))})); }, "pcrs"},
      {"33 pcrs",
       [](DocumentBuilder& b) {
         std::vector<std::pair<Value, Value>> pcrs;
         for (int i = 0; i < 33; ++i) pcrs.emplace_back(Value::integer(i % 32), bytes_value(repeat(48, 1)));
         b.set("pcrs", Value::map(std::move(pcrs)));
       },
       "pcrs"},
      {"PCR 32",
       [](DocumentBuilder& b) {
         b.set("pcrs", Value::map({{Value::integer(32), bytes_value(repeat(48, 1))}}));
       },
       "PCR index"},
      {"PCR -1",
       [](DocumentBuilder& b) {
         b.set("pcrs", Value::map({{Value::integer(-1), bytes_value(repeat(48, 1))}}));
       },
       "PCR index"},
      {"PCR text index",
       [](DocumentBuilder& b) {
         b.set("pcrs", Value::map({{Value::text("0"), bytes_value(repeat(48, 1))}}));
       },
       "PCR index"},
      {"PCR text value",
       [](DocumentBuilder& b) {
         b.set("pcrs", Value::map({{Value::integer(0), Value::text("aa")}}));
       },
       "PCR value"},
      {"PCR 40 bytes",
       [](DocumentBuilder& b) {
         b.set("pcrs", Value::map({{Value::integer(0), bytes_value(repeat(40, 1))}}));
       },
       "PCR length"},
      // The index is checked before the value of the same entry.
      {"PCR 32 with text value",
       [](DocumentBuilder& b) {
         b.set("pcrs", Value::map({{Value::integer(32), Value::text("aa")}}));
       },
       "PCR index"},
      {"no certificate", [](DocumentBuilder& b) { b.erase("certificate"); }, "certificate"},
      {"text certificate", [](DocumentBuilder& b) { b.set("certificate", Value::text("c")); }, "certificate"},
      {"empty certificate", [](DocumentBuilder& b) { b.set("certificate", Value::bytes({})); }, "certificate"},
      {"1025-byte certificate", [](DocumentBuilder& b) { b.set("certificate", bytes_value(repeat(1025, 0x30))); },
       "certificate"},
      {"big certificate, empty cabundle",
       [&](DocumentBuilder& b) {
         b.set("certificate", bytes_value(big_certificate));
         b.set("cabundle", Value::array({}));
       },
       "cabundle"},
      {"no cabundle", [](DocumentBuilder& b) { b.erase("cabundle"); }, "cabundle"},
      {"map cabundle", [](DocumentBuilder& b) { b.set("cabundle", Value::map({})); }, "cabundle"},
      {"text cabundle entry", [](DocumentBuilder& b) { b.set("cabundle", Value::array({Value::text("c")})); },
       "cabundle entry"},
      {"empty cabundle entry", [](DocumentBuilder& b) { b.set("cabundle", Value::array({Value::bytes({})})); },
       "cabundle entry"},
      // The count is refused before any entry is looked at.
      {"17 cabundle entries",
       [](DocumentBuilder& b) {
         b.set("cabundle", Value::array(std::vector<Value>(17, Value::text("not even bytes"))));
       },
       "cabundle holds more than 16 certificates"},
      {"1025-byte cabundle entry",
       [](DocumentBuilder& b) { b.set("cabundle", Value::array({bytes_value(repeat(1025, 0x30))})); },
       "cabundle entry"},
      {"1025-byte public_key", [](DocumentBuilder& b) { b.set("public_key", bytes_value(repeat(1025, 1))); },
       "public_key"},
      {"text public_key", [](DocumentBuilder& b) { b.set("public_key", Value::text("k")); }, "public_key"},
      {"undefined user_data", [](DocumentBuilder& b) { b.set("user_data", Value::undefined()); }, "user_data"},
      {"1025-byte user_data", [](DocumentBuilder& b) { b.set("user_data", bytes_value(repeat(1025, 1))); },
       "user_data"},
      {"1025-byte nonce", [](DocumentBuilder& b) { b.set("nonce", bytes_value(repeat(1025, 1))); }, "nonce"},
      {"integer nonce", [](DocumentBuilder& b) { b.set("nonce", Value::integer(5)); }, "nonce"},
      {"95-byte signature", [](DocumentBuilder& b) { b.signature = repeat(95, 0x11); }, "signature length"},
      {"134-byte signature", [](DocumentBuilder& b) { b.signature = repeat(134, 0x11); }, "signature length"},
      {"empty signature", [](DocumentBuilder& b) { b.signature = Bytes{}; }, "signature length"},
      {"no PCR0",
       [](DocumentBuilder& b) {
         b.set("pcrs", Value::map({{Value::integer(1), bytes_value(repeat(48, 1))}}));
       },
       "PCR0 missing"},
  };
  for (const auto& c : cases) {
    DocumentBuilder builder(pki);
    c.change(builder);
    auto result = verify(builder);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), NitroError::malformed(c.reason)) << c.name << ": " << result.error().debug();
  }
  for (const Bytes& document : {Bytes{}, Bytes{0xff}, Bytes{0x84, 0x40}, Bytes{0x1c}}) {
    auto result = verify(document);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), NitroError::malformed("not CBOR"));
  }
}

TEST_F(NitroSynthetic, TheFirstAlgorithmEntryMustBeEs384) {
  struct Case {
    Bytes header;
    bool accepted;
  } cases[] = {
      {{0xa1, 0x01, 0x38, 0x22}, true},                      // {1: -35}
      {{0xa2, 0x04, 0x40, 0x01, 0x38, 0x22}, true},          // {4: h'', 1: -35}
      {{0xa2, 0x01, 0x38, 0x22, 0x01, 0x26}, true},          // {1: -35, 1: -7}
      {{0xa2, 0x01, 0x26, 0x01, 0x38, 0x22}, false},         // {1: -7, 1: -35}
      {{0xa1, 0x01, 0x26}, false},                           // {1: -7}
      {{0xa0}, false},                                       // {}
      {{0xa1, 0x04, 0x40}, false},                           // {4: h''}
      {{0xa1, 0x61, 0x31, 0x38, 0x22}, false},               // {"1": -35}
      {{0xa1, 0x01, 0x18, 0x23}, false},                     // {1: 35}
      {{0xa1, 0x01, 0x65, 'E', 'S', '3', '8', '4'}, false},  // {1: "ES384"}
      {{0x82, 0x01, 0x38, 0x22}, false},                     // [1, -35]
      {{0x38, 0x22}, false},                                 // -35
  };
  for (const auto& c : cases) {
    DocumentBuilder builder(pki);
    builder.protected_header = c.header;
    auto result = verify(builder);
    EXPECT_EQ(result.has_value(), c.accepted) << hex_lower(c.header);
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error(), NitroError::unsupported_algorithm()) << hex_lower(c.header);
    }
  }
}

TEST_F(NitroSynthetic, ChainFailuresCarryTheVerifierText) {
  const NitroPki other;  // an unrelated PKI with its own root
  auto ca = [](const char* cn) { return CertificateSpec::ca({{"CN", cn}}, kTimestamp - kYear, kTimestamp + kYear); };
  EcKey p256_key = EcKey::generate(Curve::P256);
  Certificate p256_issuer = Certificate::issue(ca("p256 issuer"), p256_key, pki.mid, pki.mid_key);
  auto leaf_spec = CertificateSpec::leaf({{"CN", "leaf"}}, kTimestamp - 3, kTimestamp + kHour);
  Certificate leaf_under_p256 = Certificate::issue(leaf_spec, pki.leaf_key, p256_issuer, p256_key);
  auto sha256_spec = ca("sha256 issuer");
  sha256_spec.digest = Digest::Sha256;
  Certificate sha256_issuer = Certificate::issue(sha256_spec, pki.issuer_key, pki.mid, pki.mid_key);
  Certificate leaf_under_sha256 = Certificate::issue(leaf_spec, pki.leaf_key, sha256_issuer, pki.issuer_key);
  auto eku_spec = leaf_spec;
  eku_spec.extra_extensions.push_back({.oid = "2.5.29.37", .value = {0x30, 0x00}, .critical = false});
  Certificate empty_eku_leaf = Certificate::issue(eku_spec, pki.leaf_key, pki.issuer, pki.issuer_key);

  // Named like the real instance CA and pointing at its issuer, but signed by another key.
  Certificate forged_issuer =
      Certificate::issue(CertificateSpec::ca({{"CN", "test instance"}}, kTimestamp - kYear, kTimestamp + kYear),
                         pki.issuer_key, pki.mid, other.mid_key);

  struct Case {
    const char* name;
    std::function<void(DocumentBuilder&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"bundle without the root",
       [&](DocumentBuilder& b) {
         b.chain({pki.mid, pki.issuer}, pki.leaf);
       },
       "the CA bundle does not start with the trusted root"},
      {"expired at the timestamp",
       [&](DocumentBuilder& b) {
         b.chain({pki.root, pki.mid, pki.issuer}, pki.issue_leaf(kTimestamp - 7200, kTimestamp - 1, Digest::Sha384));
       },
       "certificate has expired"},
      {"not yet valid",
       [&](DocumentBuilder& b) {
         b.chain({pki.root, pki.mid, pki.issuer}, pki.issue_leaf(kTimestamp + 1, kTimestamp + 7200, Digest::Sha384));
       },
       "certificate is not yet valid"},
      {"wrong root",
       [&](DocumentBuilder& b) {
         b.chain({pki.root, other.mid, other.issuer}, pki.leaf);
       },
       "unable to get local issuer certificate"},
      {"forged intermediate",
       [&](DocumentBuilder& b) {
         b.chain({pki.root, pki.mid, forged_issuer}, pki.leaf);
       },
       "certificate signature failure"},
      {"leaf signed by another key",
       [&](DocumentBuilder& b) {
         b.chain({pki.root, pki.mid, pki.issuer},
                 Certificate::issue(leaf_spec, pki.leaf_key, pki.issuer, other.issuer_key));
       },
       "certificate signature failure"},
      {"P-256 link",
       [&](DocumentBuilder& b) {
         b.chain({pki.root, pki.mid, p256_issuer}, leaf_under_p256);
       },
       "certificate at depth 0 is not signed with ECDSA P-384 and SHA-384"},
      {"SHA-256 link",
       [&](DocumentBuilder& b) {
         b.chain({pki.root, pki.mid, sha256_issuer}, leaf_under_sha256);
       },
       "certificate at depth 1 is not signed with ECDSA P-384 and SHA-384"},
      {"SHA-256 leaf",
       [&](DocumentBuilder& b) {
         b.chain({pki.root, pki.mid, pki.issuer}, pki.issue_leaf(kTimestamp - 3, kTimestamp + kHour, Digest::Sha256));
       },
       "certificate at depth 0 is not signed with ECDSA P-384 and SHA-384"},
      {"empty extended key usage",
       [&](DocumentBuilder& b) {
         b.chain({pki.root, pki.mid, pki.issuer}, empty_eku_leaf);
       },
       "certificate at depth 0 has an empty extended key usage"},
      {"certificate not DER",
       [&](DocumentBuilder& b) {
         b.set("certificate", bytes_value({0x30, 0x03, 0x02, 0x01}));
       },
       "certificate: "},
      {"intermediate not DER",
       [&](DocumentBuilder& b) {
         b.set("cabundle", Value::array({bytes_value(pki.root.der()), bytes_value({0x04, 0x00})}));
       },
       "intermediate 1: "},
  };
  for (const auto& c : cases) {
    DocumentBuilder builder(pki);
    c.change(builder);
    auto result = verify(builder);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), NitroError::Kind::Chain) << c.name << ": " << result.error().debug();
    EXPECT_EQ(result.error().detail().substr(0, c.text.size()), c.text) << c.name << ": " << result.error().debug();
  }
}

TEST_F(NitroSynthetic, ARootThatIsNotDerIsAChainFailure) {
  root_der = {0x30, 0x01};
  DocumentBuilder builder(pki);
  builder.set("cabundle", Value::array({bytes_value(root_der)}));
  auto result = verify(builder);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), NitroError::Kind::Chain);
  EXPECT_EQ(result.error().detail().substr(0, 6), "root: ") << result.error().debug();
}

TEST_F(NitroSynthetic, AtMostSixIntermediates) {
  auto bundle_of = [&](std::size_t intermediates) {
    std::vector<Certificate> bundle = {pki.root};
    Certificate parent = pki.root;
    EcKey parent_key = pki.root_key;
    for (std::size_t i = 0; i < intermediates; ++i) {
      EcKey key = EcKey::generate(Curve::P384);
      std::string cn = "level " + std::to_string(i);
      parent = Certificate::issue(CertificateSpec::ca({{"CN", cn}}, kTimestamp - kYear, kTimestamp + kYear), key,
                                  parent, parent_key);
      parent_key = key;
      bundle.push_back(parent);
    }
    Certificate leaf = Certificate::issue(CertificateSpec::leaf({{"CN", "leaf"}}, kTimestamp - 3, kTimestamp + kHour),
                                          pki.leaf_key, parent, parent_key);
    DocumentBuilder builder(pki);
    builder.chain(bundle, leaf);
    return builder;
  };
  EXPECT_TRUE(verify(bundle_of(0)).has_value());
  EXPECT_TRUE(verify(bundle_of(6)).has_value());
  auto seven = verify(bundle_of(7));
  ASSERT_FALSE(seven.has_value());
  EXPECT_EQ(seven.error(), NitroError::chain("certificate chain too long"));
}

// A certificate is valid through the second of its notAfter (RFC 5280); the document is checked at
// its timestamp's whole second, here kTimestamp.
TEST_F(NitroSynthetic, TheExpirySecondItselfStillChains) {
  for (const auto& [not_after, chains] :
       {std::pair{kTimestamp + 1, true}, std::pair{kTimestamp, true}, std::pair{kTimestamp - 1, false}}) {
    for (bool leaf : {true, false}) {
      DocumentBuilder builder(pki);
      if (leaf) {
        builder.chain({pki.root, pki.mid, pki.issuer}, pki.issue_leaf(kTimestamp - 3, not_after, Digest::Sha384));
      } else {
        Certificate issuer =
            Certificate::issue(CertificateSpec::ca({{"CN", "test instance"}}, kTimestamp - kYear, not_after),
                               pki.issuer_key, pki.mid, pki.mid_key);
        builder.chain({pki.root, pki.mid, issuer},
                      Certificate::issue(CertificateSpec::leaf({{"CN", "leaf"}}, kTimestamp - 3, kTimestamp + kHour),
                                         pki.leaf_key, issuer, pki.issuer_key));
      }
      auto result = verify(builder);
      EXPECT_EQ(result.has_value(), chains) << (leaf ? "leaf" : "intermediate") << " expiring at " << not_after;
      if (!chains) {
        EXPECT_EQ(result.error(), NitroError::chain("certificate has expired")) << result.error().debug();
      }
    }
  }
}

// A hostile bundle is refused before a single certificate is parsed, at once.
TEST_F(NitroSynthetic, TenThousandCabundleEntriesAreRefusedUnparsed) {
  DocumentBuilder builder(pki);
  builder.set("cabundle", Value::array(std::vector<Value>(10'000, bytes_value(pki.mid.der()))));
  auto result = verify(builder);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), NitroError::malformed("cabundle holds more than 16 certificates"));
  // Sixteen pass: the root, the path, and copies of an intermediate that path building skips.
  std::vector<Value> sixteen(13, bytes_value(pki.mid.der()));
  sixteen.insert(sixteen.begin(),
                 {bytes_value(pki.root.der()), bytes_value(pki.mid.der()), bytes_value(pki.issuer.der())});
  builder.set("cabundle", Value::array(std::move(sixteen)));
  auto at_limit = verify(builder);
  EXPECT_TRUE(at_limit.has_value()) << at_limit.error().debug();
}

TEST_F(NitroSynthetic, ExpiredByNowButValidAtTheTimestampStillChains) {
  DocumentBuilder builder(pki);
  // The leaf expires one second after the document was made; `now` is 299 s later.
  builder.chain({pki.root, pki.mid, pki.issuer}, pki.issue_leaf(kTimestamp - 3, kTimestamp + 1, Digest::Sha384));
  now += std::chrono::seconds(299);
  EXPECT_TRUE(verify(builder).has_value());
}

TEST_F(NitroSynthetic, BadSignatures) {
  struct Case {
    const char* name;
    std::function<void(DocumentBuilder&)> change;
  };
  EcKey p256 = EcKey::generate(Curve::P256);
  Certificate p256_leaf =
      Certificate::issue(CertificateSpec::leaf({{"CN", "p256 leaf"}}, kTimestamp - 3, kTimestamp + kHour), p256,
                         pki.issuer, pki.issuer_key);
  const Case cases[] = {
      {"another key", [](DocumentBuilder& b) { b.signer = EcKey::generate(Curve::P384); }},
      {"zero signature", [](DocumentBuilder& b) { b.signature = repeat(96, 0); }},
      {"132-byte signature", [](DocumentBuilder& b) { b.signature = repeat(132, 0x11); }},
      {"2-byte signature", [](DocumentBuilder& b) { b.signature = repeat(2, 0x01); }},
      {"P-256 leaf key",
       [&](DocumentBuilder& b) {
         b.chain({pki.root, pki.mid, pki.issuer}, p256_leaf);
         b.signer = p256;
       }},
      {"r begins with 0x80",
       [](DocumentBuilder& b) {
         Bytes sig = repeat(96, 0x22);
         sig[0] = 0x80;
         b.signature = sig;
       }},
  };
  for (const auto& c : cases) {
    DocumentBuilder builder(pki);
    c.change(builder);
    auto result = verify(builder);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), NitroError::bad_signature()) << c.name << ": " << result.error().debug();
  }
  // A signature over other bytes: the payload as signed differs from the one sent.
  DocumentBuilder builder(pki);
  Bytes sent = builder.build();
  builder.set("user_data", bytes_value({'x'}));
  Bytes other = builder.build();
  // Swap in the signature of the other document.
  Bytes tampered(sent.begin(), sent.end() - 96);
  tampered.insert(tampered.end(), other.end() - 96, other.end());
  auto result = verify(tampered);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), NitroError::bad_signature());
}

TEST_F(NitroSynthetic, NonceMustBePresentAndEqual) {
  for (auto change : std::vector<std::function<void(DocumentBuilder&)>>{
           [](DocumentBuilder& b) { b.erase("nonce"); },
           [](DocumentBuilder& b) { b.set("nonce", Value::null()); },
           [](DocumentBuilder& b) { b.set("nonce", Value::bytes({})); },
           [](DocumentBuilder& b) { b.set("nonce", bytes_value(repeat(31, 0x42))); },
           [](DocumentBuilder& b) { b.set("nonce", bytes_value(repeat(33, 0x42))); },
       }) {
    DocumentBuilder builder(pki);
    change(builder);
    auto result = verify(builder);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), NitroError::nonce_mismatch()) << result.error().debug();
  }
  // A repeated key counts with its last value.
  DocumentBuilder builder(pki);
  builder.payload.emplace_back(Value::text("nonce"), bytes_value(repeat(32, 0x43)));
  EXPECT_EQ(verify(builder).error(), NitroError::nonce_mismatch());
  nonce = repeat(32, 0x43);
  EXPECT_TRUE(verify(builder).has_value());
}

TEST_F(NitroSynthetic, OptionalFieldsMayBeEmptyNullOrAbsent) {
  DocumentBuilder builder(pki);
  builder.set("public_key", Value::bytes({}));
  builder.set("user_data", Value::null());
  builder.set("other", Value::array({Value::integer(1)}));
  auto result = verify(builder);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(result->public_key, Bytes{});
  EXPECT_EQ(result->user_data, std::nullopt);
  builder.erase("public_key");
  EXPECT_EQ(verify(builder)->public_key, std::nullopt);
}

TEST_F(NitroSynthetic, FreshnessIsCheckedAfterTheSignature) {
  DocumentBuilder builder(pki);
  now += std::chrono::milliseconds(300'001);
  EXPECT_EQ(verify(builder).error(), NitroError::stale());
  builder.signature = repeat(96, 0x11);
  EXPECT_EQ(verify(builder).error(), NitroError::bad_signature());
}

TEST_F(NitroSynthetic, RegisterZeroDecidesTheImage) {
  auto with_pcr0 = [&](Bytes pcr0) {
    DocumentBuilder builder(pki);
    builder.set("pcrs", Value::map({{Value::integer(0), bytes_value(pcr0)},
                                    {Value::integer(0), bytes_value(pcr0)},  // a repeated index replaces
                                    {Value::integer(31), bytes_value(repeat(32, 0))}}));
    return verify(builder);
  };
  EXPECT_EQ(with_pcr0(repeat(48, 0)).error(), NitroError::debug_mode());
  EXPECT_EQ(with_pcr0(repeat(32, 0)).error(), NitroError::debug_mode());
  for (std::size_t length : {32u, 48u, 64u}) EXPECT_TRUE(with_pcr0(repeat(length, 0x07)).has_value()) << length;

  Hash48 image{};
  image.fill(0x07);
  accepted = {image};
  EXPECT_TRUE(with_pcr0(repeat(48, 0x07)).has_value());
  EXPECT_EQ(with_pcr0(repeat(48, 0x08)).error(), NitroError::unknown_image(hex_lower(repeat(48, 0x08))));
  EXPECT_EQ(with_pcr0(repeat(32, 0x07)).error(), NitroError::unknown_image(hex_lower(repeat(32, 0x07))));
  EXPECT_EQ(with_pcr0(repeat(64, 0x07)).error(), NitroError::unknown_image(hex_lower(repeat(64, 0x07))));
  EXPECT_EQ(with_pcr0(repeat(48, 0)).error(), NitroError::debug_mode());
}

}  // namespace
}  // namespace talvo::protocol
