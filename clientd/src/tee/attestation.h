// What one attestation check finds out about the gateway (Attestation) or why it failed
// (AttestationError), and the accepted evidence of each TEE kind.
#pragma once

#include <talvo/error.h>
#include <talvo/protocol/types.h>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>
#include <vector>

namespace talvo::clientd {

// The gateway's attestation answer, key order kept as received.
using Json = nlohmann::ordered_json;

// An accepted AWS Nitro attestation.
struct NitroAttestation {
  std::string tls_url;     // the TEE's TLS endpoint, as check_tls_url returns it
  protocol::Hash32 pin{};  // SHA-256 of the document's public_key
  std::string pcr0;        // lower-case hex
  std::string module_id;
  protocol::Address validator{};
  friend bool operator==(const NitroAttestation&, const NitroAttestation&) = default;
};

// An accepted Intel TDX attestation.
struct TdxAttestation {
  std::string tls_url;
  protocol::Hash32 pin{};                 // the advertised tls_spki_sha256
  std::string compose_hash;               // 64 lower-case hex digits
  std::string os_image;                   // 64 lower-case hex digits
  std::string tcb_status;                 // one of the four names that the TCB policy accepts
  std::vector<std::string> advisory_ids;  // in the verifier's order, often empty
  protocol::Address validator{};
  friend bool operator==(const TdxAttestation&, const TdxAttestation&) = default;
};

// The outcome of one attestation check: exactly one of four kinds.
class Attestation {
 public:
  enum class Kind {
    Unattested,  // the gateway answered 501: it attests no TEE
    Other,       // the answer names no provider this daemon knows; the answer as received
    Nitro,
    Tdx,
  };

  // Unattested, so that the outcome can travel where a default value is needed (co_spawn).
  Attestation() = default;
  static Attestation unattested() { return Attestation(std::monostate{}); }
  static Attestation other(Json answer) { return Attestation(std::move(answer)); }
  static Attestation nitro(NitroAttestation nitro) { return Attestation(std::move(nitro)); }
  static Attestation tdx(TdxAttestation tdx) { return Attestation(std::move(tdx)); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // The payload of the kind, or nullptr for another kind.
  const Json* other_answer() const noexcept { return std::get_if<Json>(&value_); }
  const NitroAttestation* nitro() const noexcept { return std::get_if<NitroAttestation>(&value_); }
  const TdxAttestation* tdx() const noexcept { return std::get_if<TdxAttestation>(&value_); }

  friend bool operator==(const Attestation&, const Attestation&) = default;

 private:
  using Value = std::variant<std::monostate, Json, NitroAttestation, TdxAttestation>;
  explicit Attestation(Value value) : value_(std::move(value)) {}
  Value value_;
};

// Why one attestation check failed: no usable answer (Fetch: the gateway or Intel's collateral
// service unreachable, an error status, an answer that is not JSON) or an answer that was obtained
// and refused (Invalid: a missing or malformed quote or document, every acceptance failure, a
// pinned client that cannot be built, a gateway that stopped attesting).
class AttestationError {
 public:
  enum class Kind { Fetch, Invalid };

  static AttestationError fetch(Error cause) { return {Kind::Fetch, std::move(cause)}; }
  static AttestationError invalid(Error cause) { return {Kind::Invalid, std::move(cause)}; }

  Kind kind() const noexcept { return kind_; }
  const Error& cause() const noexcept { return cause_; }

  // One line: "could not fetch the gateway's attestation: {}" or "the gateway's enclave
  // attestation is invalid: {}", the cause followed by each of its causes, joined by ": ".
  std::string display() const;

  friend bool operator==(const AttestationError&, const AttestationError&) = default;

 private:
  AttestationError(Kind kind, Error cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  Error cause_;
};

// The display text of `error`, as log fields and the start-up's exit message carry it.
inline std::string fmt_attestation_error(const AttestationError& error) { return error.display(); }

}  // namespace talvo::clientd
