/*
 * Reads named string members of an attestation answer. answer_string returns a pointer into the
 * JSON, valid only while that answer lives, and answer_validator decodes that text as a hex
 * address.
 */
#include "tee/answer_fields.h"

#include "config/address_hex.h"

namespace talvo::clientd {

Result<const std::string*> answer_string(const Json& answer, const char* key) {
  if (answer.is_object()) {
    auto it = answer.find(key);
    if (it != answer.end() && it->is_string()) return &it->get_ref<const std::string&>();
  }
  return fail(std::string("the attestation has no ") + key);
}

Result<protocol::Address> answer_validator(const Json& answer) {
  auto text = answer_string(answer, "validator");
  if (!text) return talvo::unexpected(text.error());
  auto address = decode_address_hex(**text);
  // The decoder's error is kept as the cause beneath this context.
  if (!address) return talvo::unexpected(Error(address.error()).context("validator address"));
  return *address;
}

}  // namespace talvo::clientd
