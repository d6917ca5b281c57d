#include <talvo/protocol/pricing.h>

#include <talvo/protocol/raw_amount.h>

#include <array>
#include <utility>
#include <vector>

namespace talvo::protocol {

namespace {

constexpr std::array<std::string_view, 2> kRateSources = {"fixed", "chainlink"};
constexpr std::size_t kFixed = 0;

ReadResult<MicroUsd> read_micro_usd(Reader& value) {
  auto amount = deserialize_raw_amount(value);
  if (!amount) return talvo::unexpected(std::move(amount.error()));
  return MicroUsd(*amount);
}

// Keeps a member to be judged at its object's closing brace, when the whole object is known.
ReadStatus hold_member(std::string_view key, Reader& member, std::vector<HeldEntry>& held) {
  auto value = member.hold();
  if (!value) return talvo::unexpected(std::move(value.error()));
  held.push_back({std::string(key), *value});
  return {};
}

}  // namespace

ReadStatus read_value(Reader& value, LongContextPrice& out) {
  return read_record(value, "struct LongContextPrice",
                     {
                         Field::required("above_input_tokens", out.above_input_tokens),
                         Field::required("input_micros_per_mtok", out.input_micros_per_mtok, read_micro_usd),
                         Field::required("output_micros_per_mtok", out.output_micros_per_mtok, read_micro_usd),
                     });
}

ReadResult<ModelPrice> deserialize_model_price_flat(std::span<const HeldEntry> entries) {
  ModelPrice price;
  const Field fields[] = {
      Field::required("input_micros_per_mtok", price.input_micros_per_mtok, read_micro_usd),
      Field::required("output_micros_per_mtok", price.output_micros_per_mtok, read_micro_usd),
      Field::optional("long_context", price.long_context),
  };
  auto status = read_held_record(entries, fields);
  if (!status) return talvo::unexpected(std::move(status.error()));
  return price;
}

// "provider" is judged when met; the price keys share the object with it and with whatever else
// the gateway adds, so they can only be picked out once the object has ended.
ReadStatus read_value(Reader& value, PricedModel& out) {
  std::optional<std::string> provider;
  std::vector<HeldEntry> rest;
  return value.read_object(
      "struct PricedModel",
      [&](std::string_view key, Reader& member) -> ReadStatus {
        if (key != "provider") return hold_member(key, member, rest);
        if (provider) return talvo::unexpected(Fault::duplicate_field(key));
        return member.read(provider.emplace());
      },
      [&]() -> ReadStatus {
        if (!provider) return talvo::unexpected(Fault::missing_field("provider"));
        auto price = deserialize_model_price_flat(rest);
        if (!price) return talvo::unexpected(std::move(price.error()));
        out.provider = std::move(*provider);
        out.price = std::move(*price);
        return {};
      });
}

// The tag "source" may stand anywhere in the object, so the variant's own members are held back
// until the tag is known.
ReadStatus read_value(Reader& value, RateSource& out) {
  std::optional<std::size_t> tag;
  std::vector<HeldEntry> rest;
  return value.read_object(
      "internally tagged enum RateSource",
      [&](std::string_view key, Reader& member) -> ReadStatus {
        if (key != "source") return hold_member(key, member, rest);
        if (tag) return talvo::unexpected(Fault::duplicate_field(key));
        auto index = member.read_variant(kRateSources);
        if (!index) return talvo::unexpected(std::move(index.error()));
        tag = *index;
        return {};
      },
      [&]() -> ReadStatus {
        if (!tag) return talvo::unexpected(Fault::missing_field("source"));
        if (*tag == kFixed) {
          out.source = RateSource::Fixed{};
          return {};
        }
        RateSource::Chainlink chainlink;
        const Field fields[] = {
            Field::required("feed", chainlink.feed),
            Field::required("round_id", chainlink.round_id, deserialize_raw_amount),
            Field::required("updated_at", chainlink.updated_at),
        };
        auto status = read_held_record(rest, fields);
        if (!status) return status;
        out.source = std::move(chainlink);
        return {};
      });
}

ReadStatus read_value(Reader& value, PricingResponse& out) {
  return read_record(value, "struct PricingResponse",
                     {
                         Field::required("chain_id", out.chain_id),
                         Field::required("vault", out.vault),
                         Field::required("usd_per_eth_micros", out.usd_per_eth_micros, read_micro_usd),
                         Field::optional("rate", out.rate),
                         Field::required("models", out.models),
                     });
}

talvo::expected<PricingResponse, RecordError> deserialize_pricing_response(std::span<const std::uint8_t> body) {
  return read_json<PricingResponse>(body, kMaxPriceListBytes);
}

talvo::expected<PricingResponse, RecordError> deserialize_pricing_response(std::string_view body) {
  return deserialize_pricing_response(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

}  // namespace talvo::protocol
