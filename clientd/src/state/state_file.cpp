/*
 * Reads and writes the daemon's state file as JSON. Reading uses the protocol record reader:
 * amounts are parsed by deserialize_raw_amount into each field's own Amount type, and records
 * accept either an object or an array form. load_state starts fresh when the file is missing or
 * names another deployment or sub-account, and fails on any other read or parse error, with the
 * path as context. Writing dumps the fields in a fixed order with amounts as decimal strings, then
 * hands the text to os::write_file_replacing.
 */
#include "state/state_file.h"

#include "base/logging.h"

#include <talvo/os/durable.h>
#include <talvo/os/files.h>
#include <talvo/protocol/raw_amount.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace talvo::clientd {

namespace {

using protocol::Field;
using protocol::Reader;
using protocol::ReadStatus;

template <class Amount>
Field amount_field(std::string_view key, Amount& target) {
  // The lambda keeps a reference to target, so the Field is only usable while the record being
  // filled is alive.
  return Field::custom(key, true, [&target](Reader& value) -> ReadStatus {
    auto amount = protocol::deserialize_raw_amount(value);
    if (!amount) return talvo::unexpected(std::move(amount.error()));
    // The raw amount is converted into the field's own type, so one helper serves every amount
    // field.
    target = Amount(*amount);
    return {};
  });
}

}  // namespace

ReadStatus read_value(Reader& value, DailySpend& out) {
  return protocol::read_record(value, "struct DailySpend",
                               {Field::required("day", out.day), amount_field("spent_micros", out.spent_micros)},
                               protocol::RecordForms::ObjectOrArray);
}

// deployment and sub_account must be present, while agents is optional, so a file without it still
// parses.
ReadStatus read_value(Reader& value, State& out) {
  return protocol::read_record(
      value, "struct State",
      {Field::required("deployment", out.deployment), Field::required("sub_account", out.sub_account),
       amount_field("verified", out.verified), amount_field("acknowledged", out.acknowledged),
       amount_field("abandoned", out.abandoned), amount_field("last_sent", out.last_sent),
       Field::optional("agents", out.agents)},
      protocol::RecordForms::ObjectOrArray);
}

// Everything except the two identities keeps the value of a default-constructed State.
State fresh_state(std::string deployment, std::string sub_account) {
  State state;
  state.deployment = std::move(deployment);
  state.sub_account = std::move(sub_account);
  return state;
}

talvo::expected<State, protocol::RecordError> parse_state(std::string_view text) {
  // The text is viewed as bytes in place, without a copy.
  return protocol::read_json<State>(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<State> load_state(const std::filesystem::path& path, std::string_view deployment, std::string_view sub_account) {
  auto bytes = os::read_file(path);
  if (!bytes) {
    // Only a missing file counts as a first start; any other read error, a denied permission for
    // example, stops with "reading <path>".
    if (bytes.error() == std::errc::no_such_file_or_directory)
      return fresh_state(std::string(deployment), std::string(sub_account));
    return talvo::unexpected(Error(bytes.error().message()).context(fmt::format("reading {}", path.string())));
  }
  auto state = parse_state(*bytes);
  if (!state)
    return talvo::unexpected(Error(state.error().display()).context(fmt::format("parsing {}", path.string())));
  // A mismatch warns and discards the file, so figures of another sub-account or vault never carry
  // over.
  if (state->deployment != deployment || state->sub_account != sub_account) {
    logging::log(logging::Level::warn, "talvo_clientd::state",
                 "saved state belongs to another sub-account or vault; starting fresh",
                 {logging::text("path", path.string())});
    return fresh_state(std::string(deployment), std::string(sub_account));
  }
  return std::move(*state);
}

std::string serialize_state(const State& state) {
  nlohmann::ordered_json agents = nlohmann::ordered_json::object();
  for (const auto& [name, spend] : state.agents) {
    nlohmann::ordered_json entry;
    entry["day"] = spend.day;
    // spent_micros goes out as a string, as do the totals below.
    entry["spent_micros"] = spend.spent_micros.to_string();
    agents[name] = std::move(entry);
  }
  nlohmann::ordered_json document;
  document["deployment"] = state.deployment;
  document["sub_account"] = state.sub_account;
  document["verified"] = state.verified.to_string();
  document["acknowledged"] = state.acknowledged.to_string();
  document["abandoned"] = state.abandoned.to_string();
  document["last_sent"] = state.last_sent.to_string();
  document["agents"] = std::move(agents);
  // Names and days come from the configuration and the clock, so they are UTF-8; a stray byte
  // from a hand-edited file is replaced rather than refused, so that a save always succeeds.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> save_state(const std::filesystem::path& path, const State& state) {
  // The whole document is serialized before the write begins, and the result of the write is
  // returned as is.
  return os::write_file_replacing(path, serialize_state(state));
}

}  // namespace talvo::clientd
