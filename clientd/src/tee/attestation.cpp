/*
 * Renders an AttestationError as one line: a prefix chosen by its kind, then the cause's chained
 * text.
 */
#include "tee/attestation.h"

namespace talvo::clientd {

std::string AttestationError::display() const {
  const char* prefix = kind_ == Kind::Fetch ? "could not fetch the gateway's attestation: "
                                            : "the gateway's enclave attestation is invalid: ";
  return prefix + cause_.chain_text();
}

}  // namespace talvo::clientd
