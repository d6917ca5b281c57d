// The TDX quote decoder on arbitrary bytes: it must refuse or decode, never read outside its
// input. A decoded quote's pieces must lie inside the input too.
#include <talvo/dcap/quote.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto quote = talvo::dcap::decode_quote(std::span(data, size));
  if (quote) {
    std::size_t used = quote->signed_bytes.size() + quote->qe_report_bytes.size() + quote->qe_auth_data.size() +
                       quote->pck_chain_pem.size();
    if (used > size || quote->qe_report_bytes.size() != talvo::dcap::kEnclaveReportSize) std::abort();
  }
  return 0;
}
