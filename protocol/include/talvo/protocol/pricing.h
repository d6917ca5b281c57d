// The gateway's price list: the models it serves with their token prices, and the ETH rate that
// turns micro-dollars into wei. Read from the body of GET /v1/pricing by the record rules of
// json_records.h; a list once read is never changed, so it can be shared read-only.
//
// Units: prices are micro-dollars per million tokens (3000000 is 3 US dollars per million), the
// rate is micro-dollars per ETH (an ETH at 3,000 dollars is 3000000000). Every amount is written
// by the `Raw` rule of raw_amount.h: a decimal string up to 2^128 - 1 or an integer up to 2^64 - 1.
#pragma once

#include <talvo/expected.h>
#include <talvo/protocol/amount.h>
#include <talvo/protocol/json_records.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace talvo::protocol {

// The longest price list read. The reader refuses a longer body before parsing any of it, which
// bounds its memory at about 100 MiB (the token list takes up to about 100 bytes per byte of
// input); a list of 4,000 models with long-context prices still fits. The price refresh passes
// it as the body limit of its whole-answer read, so that a longer answer is not even buffered.
inline constexpr std::size_t kMaxPriceListBytes = 1024 * 1024;

// Prices for requests whose input tokens are strictly more than `above_input_tokens`: both
// replace both ordinary prices of the model.
struct LongContextPrice {
  std::uint64_t above_input_tokens = 0;
  MicroUsd input_micros_per_mtok;  // per million tokens
  MicroUsd output_micros_per_mtok;

  friend bool operator==(const LongContextPrice&, const LongContextPrice&) = default;
};

// A model's prices; in the document its keys stand beside `provider` in the model's object.
struct ModelPrice {
  MicroUsd input_micros_per_mtok;   // per million prompt tokens
  MicroUsd output_micros_per_mtok;  // per million completion tokens
  std::optional<LongContextPrice> long_context;

  friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
};

// One entry of the models map.
struct PricedModel {
  std::string provider;  // shown as the model's owner in the model list
  ModelPrice price;

  friend bool operator==(const PricedModel&, const PricedModel&) = default;
};

// Where the gateway takes its ETH rate from. Carried with the list; nothing acts on it.
struct RateSource {
  // "source": "fixed".
  struct Fixed {
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  // "source": "chainlink": the on-chain feed and the round that gave the rate.
  struct Chainlink {
    std::string feed;
    U128 round_id = 0;             // a round number of the feed, not an amount
    std::uint64_t updated_at = 0;  // the round's update time as the gateway states it

    friend bool operator==(const Chainlink&, const Chainlink&) = default;
  };

  std::variant<Fixed, Chainlink> source;

  friend bool operator==(const RateSource&, const RateSource&) = default;
};

// The whole price list.
struct PricingResponse {
  std::uint64_t chain_id = 0;  // the chain on which the gateway bills
  // As the gateway writes it; the price refresh compares it with the configured vault.
  std::string vault;
  MicroUsd usd_per_eth_micros;  // every conversion into wei uses it
  std::optional<RateSource> rate;
  // Ordered by the names' bytes compared unsigned (std::string's order), a prefix first; a name
  // the document repeats holds its last entry.
  std::map<std::string, PricedModel> models;

  friend bool operator==(const PricingResponse&, const PricingResponse&) = default;
};

// Reads a price list from the whole answer body. The body must hold exactly one JSON object (white
// space around it allowed) with "chain_id" (an integer 0 to 2^64 - 1), "vault" (a string),
// "usd_per_eth_micros" (an amount), "models" (an object of model entries) and optionally "rate"
// (null or a rate object); a model entry holds "provider" (a string) and the price keys of
// deserialize_model_price_flat; a rate object is tagged by "source", "fixed" or "chainlink", the
// latter with "feed" (a string), "round_id" (an amount) and "updated_at" (an integer). Keys no
// record defines are skipped at every level; records are objects only.
// Fails, with the first fault in document order and its line and column (json_records.h):
// - a body longer than kMaxPriceListBytes: "the document is longer than 1048576 bytes";
// - syntax errors, nesting beyond 128 levels, anything but white space after the object;
// - "missing field `k`" (in each object's declared order, `provider` before the prices),
//   "duplicate field `k`" (a second "provider", "source" or price key included), "invalid
//   type: ..., expected struct PricingResponse | a map | struct PricedModel | struct
//   LongContextPrice | internally tagged enum RateSource | variant identifier | u64 | a string",
//   "invalid value: integer `-1`, expected u64", "unknown variant `s`, expected `fixed` or
//   `chainlink`", and the amount messages of deserialize_raw_amount.
// Nothing partial is returned. Pure: no state, no lock, any thread.
talvo::expected<PricingResponse, RecordError> deserialize_pricing_response(std::span<const std::uint8_t> body);
talvo::expected<PricingResponse, RecordError> deserialize_pricing_response(std::string_view body);

// Builds a model's prices from the members of its object that remain after "provider", in
// document order: takes "input_micros_per_mtok" and "output_micros_per_mtok" (amounts, read by
// deserialize_raw_amount_content) and "long_context" (null or a long-context object) and drops the
// rest. Fails with "duplicate field `k`" for one of the three given twice, the amount or
// long-context object's own faults, then "missing field `input_micros_per_mtok`" and after it
// "missing field `output_micros_per_mtok`". Faults are unplaced: the model's closing brace places
// them. The entries must belong to a document being read.
ReadResult<ModelPrice> deserialize_model_price_flat(std::span<const HeldEntry> entries);

// The records' readers, for composing them into other records.
ReadStatus read_value(Reader& value, LongContextPrice& out);
ReadStatus read_value(Reader& value, PricedModel& out);
ReadStatus read_value(Reader& value, RateSource& out);
ReadStatus read_value(Reader& value, PricingResponse& out);

}  // namespace talvo::protocol
