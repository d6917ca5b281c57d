// The collateral service's JSON answers: the split into signed text and signature, and the TCB
// info and QE identity readers on whatever text comes out.
#include <talvo/dcap/collateral.h>

#include "tcb_info.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* member : {"tcbInfo", "enclaveIdentity"}) {
    auto body = talvo::dcap::split_signed_body(text, member);
    if (body && text.find(body->body) == std::string_view::npos) __builtin_trap();
  }
  (void)talvo::dcap::parse_tcb_info(text);
  (void)talvo::dcap::parse_qe_identity(text);
  (void)talvo::dcap::collateral_from_json(text);
  return 0;
}
