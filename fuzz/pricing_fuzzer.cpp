// Fuzzes the two gateway answers read as records: the price list and the gateway's error body,
// each input given to both. A refused input must carry a message with a position inside it; an
// accepted one is written back as JSON and read again, which must give the same records (a value
// read into the wrong field, or text that is not valid UTF-8 let through, shows up there).
#include <talvo/protocol/gateway_error.h>
#include <talvo/protocol/pricing.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace talvo::protocol;
using nlohmann::ordered_json;

void check_error(const RecordError& error, std::size_t size) {
  if (error.message.empty() || error.line == 0 || error.line > size + 1 || error.column > size) std::abort();
}

// Amounts as decimal strings, so that values above 2^64 - 1 stay exact.
ordered_json amount(MicroUsd value) { return value.to_string(); }

ordered_json write(const PricingResponse& list) {
  ordered_json models = ordered_json::object();
  for (const auto& [name, model] : list.models) {
    ordered_json entry = {{"provider", model.provider},
                          {"input_micros_per_mtok", amount(model.price.input_micros_per_mtok)},
                          {"output_micros_per_mtok", amount(model.price.output_micros_per_mtok)}};
    if (const auto& lc = model.price.long_context) {
      entry["long_context"] = {{"above_input_tokens", lc->above_input_tokens},
                               {"input_micros_per_mtok", amount(lc->input_micros_per_mtok)},
                               {"output_micros_per_mtok", amount(lc->output_micros_per_mtok)}};
    }
    models[name] = std::move(entry);
  }
  ordered_json rate = nullptr;
  if (list.rate) {
    if (const auto* chainlink = std::get_if<RateSource::Chainlink>(&list.rate->source)) {
      rate = {{"source", "chainlink"},
              {"feed", chainlink->feed},
              {"round_id", format_u128(chainlink->round_id)},
              {"updated_at", chainlink->updated_at}};
    } else {
      rate = {{"source", "fixed"}};
    }
  }
  return {{"chain_id", list.chain_id},
          {"vault", list.vault},
          {"usd_per_eth_micros", amount(list.usd_per_eth_micros)},
          {"rate", rate},
          {"models", models}};
}

void fuzz_price_list(const std::uint8_t* data, std::size_t size) {
  auto list = deserialize_pricing_response(std::span(data, size));
  if (!list) return check_error(list.error(), size);
  // dump() throws on text that is not valid UTF-8: the reader must never accept such text.
  auto again = deserialize_pricing_response(write(*list).dump());
  if (!again || !(*again == *list)) std::abort();
}

void fuzz_error_body(const std::uint8_t* data, std::size_t size) {
  auto body = parse_gateway_error_body(std::span(data, size));
  if (!body) return check_error(body.error(), size);
  ordered_json written = {{"error", {{"code", body->error.code}}}};
  auto again = parse_gateway_error_body(written.dump());
  if (!again || !(*again == *body)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_price_list(data, size);
  fuzz_error_body(data, size);
  return 0;
}
