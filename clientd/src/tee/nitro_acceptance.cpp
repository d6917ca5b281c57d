/*
 * Turns a Nitro attestation answer into a NitroAttestation. The public entry passes the built-in
 * AWS Nitro root to the anchored variant, which does every check, so tests can supply another
 * root. The anchored variant decodes the Base64 document and passes it, with the pins, nonce,
 * clock and a fixed maximum age, to the protocol's document check. It then matches the attested
 * user data against this daemon's gateway binding, and requires a TLS key and an acceptable
 * tls_url.
 */
#include "tee/nitro_acceptance.h"

#include "tee/answer_fields.h"
#include "tee/shown_text.h"
#include "tee/anchored.h"
#include "tee/tls_url.h"

#include <talvo/protocol/nitro.h>
#include <talvo/protocol/text.h>
#include <talvo/protocol/types.h>

#include <fmt/format.h>

#include <algorithm>

namespace talvo::clientd {
namespace {

using protocol::NitroError;

// Keeps the protocol's wording by carrying only its display text into the daemon's Error.
Error nitro_error(const NitroError& error) { return Error(error.display()); }

}  // namespace

Result<NitroAttestation> verify_nitro_attestation(const Json& answer, std::span<const std::uint8_t> nonce,
                                                  const Config& config, std::chrono::system_clock::time_point now) {
  return anchored::verify_nitro_attestation(answer, nonce, config, now, protocol::kNitroRootCertificate);
}

Result<NitroAttestation> anchored::verify_nitro_attestation(const Json& answer, std::span<const std::uint8_t> nonce,
                                                            const Config& config,
                                                            std::chrono::system_clock::time_point now,
                                                            std::span<const std::uint8_t> root_der) {
  // Runs before the answer is read. An empty tee_pcr0 lets the document check accept any image, so
  // under require_tee the configuration itself is refused.
  if (config.require_tee && config.tee_pcr0.empty())
    return fail("require_tee is set, but tee_pcr0 pins no AWS Nitro enclave image to accept");
  auto text = answer_string(answer, "document");
  if (!text) return talvo::unexpected(text.error());
  auto document = protocol::decode_base64(protocol::trim_unicode_whitespace(**text));
  if (!document) return talvo::unexpected(nitro_error(NitroError::malformed("document is not base64")));

  const protocol::NitroExpectations expected{root_der, config.tee_pcr0, nonce, now,
                                             protocol::Duration{protocol::kNitroMaxAgeSeconds, 0}};
  auto verified = protocol::verify_nitro_document(*document, expected);
  if (!verified) return talvo::unexpected(nitro_error(verified.error()));

  auto validator = answer_validator(answer);
  if (!validator) return talvo::unexpected(validator.error());
  const std::string binding = protocol::gateway_binding(config.deployment, *validator);
  // An absent user_data becomes zero bytes and is still compared below, never skipped.
  const protocol::Bytes user_data = verified->user_data.value_or(protocol::Bytes{});
  // The four-iterator std::equal also compares lengths, so user_data that merely begins with the
  // binding, or is a prefix of it, fails.
  if (!std::equal(user_data.begin(), user_data.end(), binding.begin(), binding.end())) {
    return fail(fmt::format("the enclave attests {}, but this daemon is configured for {}",
                            shown_text(protocol::utf8_lossy(user_data)), binding));
  }
  if (!verified->public_key) return fail("the enclave attests no TLS key");

  auto tls_url = attestation_tls_url(answer);
  if (!tls_url) return talvo::unexpected(tls_url.error());
  auto endpoint = check_tls_url(*tls_url, config.gateway_url);
  if (!endpoint) return talvo::unexpected(endpoint.error());

  // The pin is the SHA-256 of the attested public key bytes. When pcr0_hex gives nothing, pcr0
  // becomes an empty string.
  return NitroAttestation{
      .tls_url = std::move(*endpoint),
      .pin = protocol::sha256(*verified->public_key),
      .pcr0 = protocol::pcr0_hex(*verified).value_or(""),
      .module_id = std::move(verified->module_id),
      .validator = *validator,
  };
}

}  // namespace talvo::clientd
