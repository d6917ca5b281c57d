// Every message that the acceptance rules produce, one row each, as the attestation check then
// shows it under "the gateway's enclave attestation is invalid: ".
#include "tee/attestation.h"
#include "tee/nitro_acceptance.h"
#include "tee/tdx_acceptance.h"

#include "tee_fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace talvo::clientd {
namespace {

using namespace tee_testing;
using protocol::nitro_testing::bytes_value;

// One refusal: what to change, starting from an answer that is accepted.
struct Change {
  // Declaration order matters: config is built first because nitro and tdx are constructed from
  // it. The two answers are snapshots taken from the fixtures at construction. A later edit to
  // nitro or tdx reaches them only when the answer is rebuilt, as nitro_document and the event-log
  // row do.
  Config config = test_config();
  NitroAnswer nitro{config};
  TdxEvidence tdx{config};
  Json nitro_answer = nitro.answer();
  Json tdx_answer = tdx.answer();
};

// Each call starts from a fresh, accepted Change, applies one edit and verifies it through the
// fixture's own root. A refusal is rendered the same way the attestation check renders it, prefix
// included. An accepted answer returns "accepted", which matches no row, so the test fails for
// that row.
std::string nitro_refusal(const std::function<void(Change&)>& change) {
  Change c;
  change(c);
  // The possibly edited c.config is the one checked here, not the config the fixture was built
  // with.
  auto result = c.nitro.verify(c.nitro_answer, c.config);
  if (result) return "accepted";
  return AttestationError::invalid(result.error()).display();
}

// Refusals come from two stages: the fixture's quote verification, then the acceptance rules. Both
// are wrapped as "invalid" in the same way, so a row's expected text does not say which stage
// refused.
std::string tdx_refusal(const std::function<void(Change&)>& change) {
  Change c;
  change(c);
  auto verified = c.tdx.verify();
  if (!verified) return AttestationError::invalid(verified.error()).display();
  // The nonce is the fixed kNonce, so only edits to the answer, the quote or the config can change
  // the outcome.
  auto result = accept_tdx_attestation(c.tdx_answer, *verified, kNonce, c.config);
  if (result) return "accepted";
  return AttestationError::invalid(result.error()).display();
}

// Rebuilds the answer's document after a change to it.
void nitro_document(Change& c, const char* key, protocol::nitro_testing::Value value) {
  // Only the "document" member of c.nitro_answer is replaced. Earlier edits to other members, such
  // as validator or tls_url, are kept.
  c.nitro.document.set(key, std::move(value));
  c.nitro_answer["document"] = c.nitro.answer()["document"];
}

// Every row's expected text is this prefix followed by the row's message.
const std::string kMessageInvalid = "the gateway's enclave attestation is invalid: ";
// The binding text expected for test_config(). User_data mismatch rows quote it after "configured
// for".
const std::string kBinding = "talvo-gateway/1 chain=8453 vault=0x1111111111111111111111111111111111111111 validator=" +
                             std::string(kValidatorText);

// name is streamed on a mismatch to identify the row. produce runs only inside the loop, so each
// row builds its own Change.
struct Row {
  const char* name;
  std::function<std::string()> produce;
  std::string message;
};

TEST(AcceptanceMessages, EveryRefusalInOneTable) {
  const Row rows[] = {
      {"nitro: require_tee without tee_pcr0",
       [] {
         return nitro_refusal([](Change& c) {
           // Only a TDX pin is set and no tee_pcr0, so require_tee refuses a Nitro answer
           // outright.
           c.config.require_tee = true;
           c.config.tee_compose_hash = {kComposeHash};
           // With the document gone, a later check would say "no document". The expected text
           // shows the pin check runs first.
           c.nitro_answer.erase("document");  // not looked at
         });
       },
       "require_tee is set, but tee_pcr0 pins no AWS Nitro enclave image to accept"},
      {"nitro: no document", [] { return nitro_refusal([](Change& c) { c.nitro_answer.erase("document"); }); },
       "the attestation has no document"},
      {"nitro: document not a string",
       [] { return nitro_refusal([](Change& c) { c.nitro_answer["document"] = Json::array(); }); },
       "the attestation has no document"},
      {"nitro: answer not an object",
       [] { return nitro_refusal([](Change& c) { c.nitro_answer = Json::array({"aws-nitro"}); }); },
       "the attestation has no document"},
      {"nitro: document not Base64",
       [] { return nitro_refusal([](Change& c) { c.nitro_answer["document"] = "hEShATgi!"; }); },
       "malformed attestation document: document is not base64"},
      {"nitro: a document check failure",
       [] { return nitro_refusal([](Change& c) { nitro_document(c, "nonce", bytes_value(Bytes(32, 0x43))); }); },
       "the attestation does not carry the nonce that was sent"},
      {"nitro: an image that is not pinned",
       [] {
         return nitro_refusal([](Change& c) {
           // A single pin of 48 bytes of 0x01 does not match the fixture's PCR0. The message shows
           // the attested PCR0 (96 'a' digits), not the pin.
           c.config.tee_pcr0 = {protocol::Hash48{}};
           c.config.tee_pcr0[0].fill(0x01);
         });
       },
       "the enclave image (PCR0 " + std::string(96, 'a') + ") is not an accepted build"},
      {"nitro: no validator", [] { return nitro_refusal([](Change& c) { c.nitro_answer.erase("validator"); }); },
       "the attestation has no validator"},
      {"nitro: validator with a space",
       [] { return nitro_refusal([](Change& c) { c.nitro_answer["validator"] = std::string(" ") + kValidatorText; }); },
       "validator address: odd number of digits"},
      {"nitro: validator of 38 digits",
       [] { return nitro_refusal([](Change& c) { c.nitro_answer["validator"] = "0x" + std::string(38, 'a'); }); },
       "validator address: invalid string length"},
      {"nitro: validator with a non-hex digit",
       [] { return nitro_refusal([](Change& c) { c.nitro_answer["validator"] = "0x" + std::string(39, 'a') + "g"; }); },
       "validator address: invalid character 'g' at position 39"},
      {"nitro: no user_data",
       [] {
         // A null user_data is shown as empty text, hence "attests ," with nothing between.
         return nitro_refusal(
             [](Change& c) { nitro_document(c, "user_data", protocol::nitro_testing::Value::null()); });
       },
       "the enclave attests , but this daemon is configured for " + kBinding},
      {"nitro: another deployment's binding, invalid UTF-8 and control characters shown safely",
       [] {
         return nitro_refusal([](Change& c) {
           nitro_document(c, "user_data", bytes_value(Bytes{'c', 'h', 'a', 'i', 'n', 0xff, 0x1b, '[', '2', 'J'}));
         });
       },
       "the enclave attests chain\ufffd\\u{1b}[2J, but this daemon is configured for " + kBinding},
      {"nitro: no public_key",
       [] {
         // With no public_key there is no TLS key to pin, and the answer is refused.
         return nitro_refusal(
             [](Change& c) { nitro_document(c, "public_key", protocol::nitro_testing::Value::null()); });
       },
       "the enclave attests no TLS key"},
      {"nitro: no tls_url", [] { return nitro_refusal([](Change& c) { c.nitro_answer.erase("tls_url"); }); },
       "the attestation has no tls_url"},
      {"nitro: tls_url that does not parse",
       [] { return nitro_refusal([](Change& c) { c.nitro_answer["tls_url"] = "tee.gateway.example"; }); },
       "tls_url: Bad scheme"},
      {"nitro: gateway_url that does not parse",
       [] { return nitro_refusal([](Change& c) { c.config.gateway_url = "gateway"; }); }, "gateway_url: Bad scheme"},
      {"nitro: endpoint without a host",
       [] { return nitro_refusal([](Change& c) { c.nitro_answer["tls_url"] = "file:///tee"; }); },
       "tls_url and gateway_url need host names"},
      {"nitro: endpoint on another domain",
       [] { return nitro_refusal([](Change& c) { c.nitro_answer["tls_url"] = "https://tee.other.example/"; }); },
       "the TEE's TLS endpoint https://tee.other.example is not https on the gateway's host api.gateway.example"},

      {"tdx: an SGX enclave quote",
       [] {
         // The quote is made a version 5 SGX-enclave body, and the TCB and QE identity ids are
         // changed along with it. The refusal names the missing TDX VM.
         return tdx_refusal([](Change& c) {
           c.tdx.quote.version = 5;
           c.tdx.quote.body_type = dcap::BodyType::SgxEnclave;
           c.tdx.tcb.id = "SGX";
           c.tdx.qe.id = "QE";
         });
       },
       "the quote does not come from a TDX VM"},
      {"tdx: a debug TD", [] { return tdx_refusal([](Change& c) { c.tdx.quote.td.td_attributes[0] |= 0x01; }); },
       "the TDX VM runs in debug mode, where its host can read its memory"},
      {"tdx: a verifier failure", [] { return tdx_refusal([](Change& c) { c.tdx.tcb.levels[0].status = "Revoked"; }); },
       "the TCB status Revoked is not accepted"},
      {"tdx: no validator", [] { return tdx_refusal([](Change& c) { c.tdx_answer.erase("validator"); }); },
       "the attestation has no validator"},
      {"tdx: validator not hex",
       [] { return tdx_refusal([](Change& c) { c.tdx_answer["validator"] = "0x" + std::string(40, 'z'); }); },
       "validator address: invalid character 'z' at position 0"},
      {"tdx: no tls_spki_sha256", [] { return tdx_refusal([](Change& c) { c.tdx_answer.erase("tls_spki_sha256"); }); },
       "the attestation has no tls_spki_sha256"},
      {"tdx: tls_spki_sha256 of 31 bytes",
       [] { return tdx_refusal([](Change& c) { c.tdx_answer["tls_spki_sha256"] = std::string(62, 'a'); }); },
       "tls_spki_sha256 must be 32 bytes of hex"},
      {"tdx: another TLS key",
       [] { return tdx_refusal([](Change& c) { c.tdx_answer["tls_spki_sha256"] = std::string(64, 'a'); }); },
       "the quote does not bind this daemon's nonce, the advertised TLS key and its deployment (chain 8453, vault "
       "0x1111111111111111111111111111111111111111)"},
      {"tdx: another deployment", [] { return tdx_refusal([](Change& c) { c.config.deployment.chain_id = 1; }); },
       "the quote does not bind this daemon's nonce, the advertised TLS key and its deployment (chain 1, vault "
       "0x1111111111111111111111111111111111111111)"},
      {"tdx: no event_log", [] { return tdx_refusal([](Change& c) { c.tdx_answer.erase("event_log"); }); },
       "the attestation has no event_log"},
      {"tdx: event log not a list",
       [] { return tdx_refusal([](Change& c) { c.tdx_answer["event_log"] = "{\"imr\":3}"; }); },
       "malformed TDX evidence: event log"},
      {"tdx: event log that does not replay",
       [] { return tdx_refusal([](Change& c) { c.tdx_answer["event_log"] = "[]"; }); },
       "the event log does not replay to the quote's RTMR3"},
      {"tdx: event log without a compose hash",
       [] {
         // The log holds only an app-id event on IMR 3.
         return tdx_refusal([](Change& c) {
           c.tdx.set_event_log(R"([{"imr":3,"event_type":134217729,"event":"app-id","event_payload":"0102"}])");
           // The answer is rebuilt because the snapshot taken when Change was constructed still
           // carries the old event log.
           c.tdx_answer = c.tdx.answer();
         });
       },
       "the event log has no compose-hash event"},
      {"tdx: require_tee without app pins",
       [] {
         return tdx_refusal([](Change& c) {
           // Only a Nitro pin is set, so no compose hash or OS image is pinned for TDX and
           // require_tee refuses.
           c.config.require_tee = true;
           c.config.tee_pcr0 = {protocol::Hash48{}};
         });
       },
       "require_tee is set, but tee_compose_hash and tee_os_image pin no Intel TDX app to accept"},
      {"tdx: an app that is not pinned",
       [] {
         return tdx_refusal([](Change& c) {
           // The OS image is pinned to the fixture's own, so only the all-zero compose-hash pin
           // fails. The message shows the attested compose hash.
           c.config.tee_compose_hash = {Hash32{}};
           c.config.tee_os_image = {c.tdx.os_image()};
         });
       },
       "the gateway runs an app this daemon does not accept (compose hash " + hex(kComposeHash) + ")"},
      {"tdx: an OS image that is not pinned",
       [] {
         // The mirror case: the compose hash matches and the zero OS-image pin fails. The message
         // shows the fixture's OS image.
         return tdx_refusal([](Change& c) {
           c.config.tee_compose_hash = {kComposeHash};
           c.config.tee_os_image = {Hash32{}};
         });
       },
       "the gateway runs on an OS image this daemon does not accept (" + hex(TdxEvidence(test_config()).os_image()) +
           ")"},
      {"tdx: endpoint over http",
       [] { return tdx_refusal([](Change& c) { c.tdx_answer["tls_url"] = "http://tee.gateway.example"; }); },
       "the TEE's TLS endpoint http://tee.gateway.example is not https on the gateway's host api.gateway.example"},
  };
  // EXPECT rather than ASSERT, so every row runs and each mismatch is reported under its name.
  for (const auto& row : rows) EXPECT_EQ(row.produce(), kMessageInvalid + row.message) << row.name;
}

// The cause carries one context layer on top of its root message.
TEST(AcceptanceMessages, FetchAndInvalidDisplayTheWholeChain) {
  Error cause = Error("the root CA CRL at https://pccs.example answered with status 404")
                    .context("fetching Intel's collateral from https://pccs.example");
  // A fetch failure uses its own prefix. The context chain is joined outermost first with ": ",
  // ending at the root message.
  EXPECT_EQ(
      AttestationError::fetch(cause).display(),
      "could not fetch the gateway's attestation: fetching Intel's collateral from https://pccs.example: the root "
      "CA CRL at https://pccs.example answered with status 404");
  EXPECT_EQ(AttestationError::invalid(Error("the attestation has no quote")).display(),
            "the gateway's enclave attestation is invalid: the attestation has no quote");
  // kind() tells fetch from invalid, and cause() returns the Error it was built from, unchanged.
  EXPECT_EQ(AttestationError::fetch(cause).kind(), AttestationError::Kind::Fetch);
  EXPECT_EQ(AttestationError::invalid(cause).cause(), cause);
}

}  // namespace
}  // namespace talvo::clientd
