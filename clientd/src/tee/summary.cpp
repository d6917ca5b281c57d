/*
 * Builds the JSON shown by the status answer. It picks a builder by the attestation's kind, and
 * the Nitro and TDX builders copy display fields only, leaving out the pin.
 */
#include "tee/summary.h"

#include <talvo/protocol/types.h>

namespace talvo::clientd {
namespace {

// Keys are inserted one at a time so that the ordered object keeps them in this order.
Json nitro_summary(const NitroAttestation& nitro) {
  Json out = Json::object();
  out["provider"] = "aws-nitro";
  out["tee"] = true;
  out["verified"] = true;
  out["pcr0"] = nitro.pcr0;
  out["module_id"] = nitro.module_id;
  out["tls_url"] = nitro.tls_url;
  out["validator"] = protocol::format_address(nitro.validator);
  return out;
}

Json tdx_summary(const TdxAttestation& tdx) {
  Json out = Json::object();
  out["provider"] = "dstack-tdx";
  out["tee"] = true;
  out["verified"] = true;
  out["compose_hash"] = tdx.compose_hash;
  out["os_image"] = tdx.os_image;
  out["tcb_status"] = tdx.tcb_status;
  // Set before the loop so that an attestation without advisories still shows "advisory_ids": []
  // instead of lacking the key.
  out["advisory_ids"] = Json::array();
  for (const auto& id : tdx.advisory_ids) out["advisory_ids"].push_back(id);
  out["tls_url"] = tdx.tls_url;
  out["validator"] = protocol::format_address(tdx.validator);
  return out;
}

}  // namespace

std::optional<Json> attestation_summary(const Attestation& attestation) {
  switch (attestation.kind()) {
    case Attestation::Kind::Unattested: return std::nullopt;
    // An Other attestation is shown as the stored answer, unchanged.
    case Attestation::Kind::Other: return *attestation.other_answer();
    case Attestation::Kind::Nitro: return nitro_summary(*attestation.nitro());
    case Attestation::Kind::Tdx: return tdx_summary(*attestation.tdx());
  }
  // Reached only if kind() yields a value outside the four enumerators; no summary then.
  return std::nullopt;
}

}  // namespace talvo::clientd
