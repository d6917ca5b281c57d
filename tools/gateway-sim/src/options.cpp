/*
 * Turns the command line into SimulatorOptions in two stages. parse_command_line() lets CLI11 fill
 * a RawArguments of plain strings and checks that one option of each alternative pair was given.
 * It then calls build_options(), which parses the addresses, amounts, model prices, keys and files
 * and stops at the first error. Every failure prints a message and gives exit status 2, except
 * help output, which gives 0.
 */
#include <talvo/gateway_sim/options.h>
#include <talvo/os/files.h>
#include <talvo/protocol/session_key.h>
#include <talvo/protocol/sub_account.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <limits>
#include <ostream>
#include <vector>

namespace talvo::gateway_sim {

namespace {

constexpr int kUsageStatus = 2;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is not a hex digit; the callers test for a negative value.
  return -1;
}

// "0x" and 40 hex digits of either case.
Result<protocol::Address> parse_address(std::string_view option, std::string_view text) {
  protocol::Address out{};
  // Without the "0x" prefix the digits are empty, and the length check below fails.
  std::string_view digits = text.starts_with("0x") ? text.substr(2) : std::string_view{};
  bool ok = digits.size() == 2 * out.size();
  for (std::size_t i = 0; ok && i < out.size(); ++i) {
    int hi = hex_digit(digits[2 * i]), lo = hex_digit(digits[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    // Two digits make a byte, high digit first: "a7" is 10 << 4 | 7 = 167.
    if (ok) out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (!ok) return fail(fmt::format("{}: expected 0x and 40 hex digits, got \"{}\"", option, text));
  return out;
}

Result<protocol::U128> parse_amount(std::string_view option, std::string_view text) {
  auto value = protocol::parse_u128_decimal(text);
  if (!value) return fail(fmt::format("{}: \"{}\": {}", option, text, protocol::decimal_error_message(value.error())));
  return *value;
}

// NAME=IN:OUT or NAME=IN:OUT:ABOVE:LONG_IN:LONG_OUT.
Result<std::pair<std::string, protocol::ModelPrice>> parse_model(std::string_view text) {
  auto equals = text.find('=');
  // An '=' at position 0 means an empty name, which is refused.
  if (equals == std::string_view::npos || equals == 0)
    return fail(fmt::format("--model: expected NAME=IN:OUT[:ABOVE:LONG_IN:LONG_OUT], got \"{}\"", text));
  std::vector<protocol::U128> numbers;
  std::string_view rest = text.substr(equals + 1);
  for (std::size_t at = 0;;) {
    auto colon = rest.find(':', at);
    // For the last field colon is npos, so the length is huge and substr takes the rest of the
    // text.
    auto number = TALVO_TRY(parse_amount("--model", rest.substr(at, colon - at)));
    numbers.push_back(number);
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  // "m=3:15" gives 2 numbers, and "m=3:15:200000:6:22" gives 5 and a long-context price; 1, 3 or 4
  // numbers are refused.
  if (numbers.size() != 2 && numbers.size() != 5)
    return fail(fmt::format("--model: expected 2 or 5 prices after the name, got \"{}\"", text));
  protocol::ModelPrice price{protocol::MicroUsd(numbers[0]), protocol::MicroUsd(numbers[1]), std::nullopt};
  if (numbers.size() == 5) {
    // The threshold is parsed as 128 bits but stored in 64, so a larger value is refused before
    // the cast.
    if (numbers[2] > std::numeric_limits<std::uint64_t>::max())
      return fail(fmt::format("--model: the long-context threshold of \"{}\" is over 2^64 - 1", text));
    price.long_context = protocol::LongContextPrice{static_cast<std::uint64_t>(numbers[2]),
                                                    protocol::MicroUsd(numbers[3]), protocol::MicroUsd(numbers[4])};
  }
  return std::pair{std::string(text.substr(0, equals)), price};
}

Result<protocol::Hash32> read_public_key(const std::string& key_file, const std::string& public_key) {
  // parse_command_line() has already required at least one of the two options and not both, so an
  // empty inline key means the file is read.
  if (!public_key.empty()) {
    auto key = protocol::parse_key32_hex(public_key, "session public key");
    if (!key) return fail("--session-public-key: " + key.error().display());
    return *key;
  }
  auto text = talvo::os::read_file(key_file);
  if (!text) return fail(fmt::format("reading the session key {}: {}", key_file, text.error().message()));
  auto key = protocol::parse_session_key(*text);
  if (!key) return fail(fmt::format("the session key file {} is malformed: {}", key_file, key.error().display()));
  // Only the public half of the parsed key is kept.
  return key->public_key();
}

struct RawArguments {
  // Defaults to loopback on port 0, so the system picks the port.
  std::string listen = "127.0.0.1:0";
  std::uint64_t chain_id = 0;
  std::string vault, master, sub_account, key_file, public_key, provider{kDefaultProvider}, rate, attestation;
  std::vector<std::string> models;
};

Result<SimulatorOptions> build_options(const RawArguments& raw) {
  SimulatorOptions options;
  options.listen = TALVO_TRY(parse_listen_address(raw.listen));
  options.deployment.chain_id = raw.chain_id;
  options.deployment.vault = TALVO_TRY(parse_address("--vault", raw.vault));
  // The session key is read before the sub-account, because deriving the sub-account from --master
  // needs it.
  options.session_public_key = TALVO_TRY(read_public_key(raw.key_file, raw.public_key));
  if (!raw.sub_account.empty())
    options.sub_account = TALVO_TRY(parse_address("--sub-account", raw.sub_account));
  else
    options.sub_account =
        protocol::derive_sub_account(TALVO_TRY(parse_address("--master", raw.master)), options.session_public_key);
  if (!raw.rate.empty())
    options.usd_per_eth_micros = protocol::MicroUsd(TALVO_TRY(parse_amount("--usd-per-eth-micros", raw.rate)));
  for (const auto& text : raw.models) {
    auto [name, price] = TALVO_TRY(parse_model(text));
    // A name given twice keeps the last price given.
    options.models[name] = protocol::PricedModel{raw.provider, price};
  }
  // Given models replace the defaults entirely; the defaults are used only when no --model is
  // given, under the chosen provider.
  if (raw.models.empty()) {
    options.models = default_models();
    for (auto& [name, model] : options.models) model.provider = raw.provider;
  }
  if (!raw.attestation.empty()) {
    auto evidence = talvo::os::read_file(raw.attestation);
    if (!evidence)
      return fail(fmt::format("reading the attestation {}: {}", raw.attestation, evidence.error().message()));
    // The file's bytes are kept as they are and are not parsed here.
    options.attestation = *evidence;
  }
  return options;
}

}  // namespace

std::map<std::string, protocol::PricedModel> default_models() {
  protocol::ModelPrice price{protocol::MicroUsd(kDefaultInputMicrosPerMtok),
                             protocol::MicroUsd(kDefaultOutputMicrosPerMtok), std::nullopt};
  return {{std::string(kDefaultModel), protocol::PricedModel{std::string(kDefaultProvider), price}}};
}

Result<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text) {
  // Splitting at the last colon lets IPv6 hosts keep their colons: "[::1]:8080" gives host "::1"
  // and port 8080.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("--listen: expected ADDRESS:PORT, got \"{}\"", text));
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = protocol::parse_u64_decimal(text.substr(colon + 1));
  // Port 0 is accepted; a port above 65535, or one that is not a decimal number, is refused.
  if (!port || *port > 65535) return fail(fmt::format("--listen: \"{}\" has no port from 0 to 65535", text));
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return fail(fmt::format("--listen: \"{}\" is not an IP address", host));
  // A host name such as localhost is not an IP address and has already been refused above; here
  // any IP that is not loopback is refused.
  if (address.is_v4() ? !address.to_v4().is_loopback() : !address.to_v6().is_loopback())
    return fail(fmt::format("--listen: {} is not a loopback address; the simulator listens on loopback only", host));
  return boost::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(*port));
}

CommandLine parse_command_line(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  RawArguments raw;
  CLI::App app{"A gateway simulator for talvo-clientd's tests and demo", "talvo-gateway-sim"};
  app.add_option("--listen", raw.listen, "Loopback address to listen on [127.0.0.1:0]");
  app.add_option("--chain-id", raw.chain_id, "The chain the gateway bills on")->required();
  app.add_option("--vault", raw.vault, "The vault's address")->required();
  auto* master = app.add_option("--master", raw.master, "The daemon's master owner address");
  auto* sub_account = app.add_option("--sub-account", raw.sub_account, "The sub-account served");
  auto* key_file = app.add_option("--session-key-file", raw.key_file, "The daemon's session key file");
  auto* public_key = app.add_option("--session-public-key", raw.public_key, "The session public key, 64 hex digits");
  app.add_option("--model", raw.models, "NAME=IN:OUT[:ABOVE:LONG_IN:LONG_OUT], micro-dollars per million tokens");
  app.add_option("--provider", raw.provider, "The provider shown for the models [talvo-sim]");
  app.add_option("--usd-per-eth-micros", raw.rate, "The ETH rate in micro-dollars [3000000000]");
  app.add_option("--attestation", raw.attestation, "A JSON file answered on GET /v1/attestation [501]");
  master->excludes(sub_account);
  key_file->excludes(public_key);
  // CLI11's parse() of a vector consumes it from the back, so the arguments are handed over
  // reversed.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    int status = app.exit(error, out, err);
    // app.exit() prints the help or the error and gives 0 for a help request; any other status
    // becomes 2.
    return {std::nullopt, status == 0 ? 0 : kUsageStatus};
  }
  // excludes() only rejects both options given together; these checks reject the case where
  // neither is given.
  if (master->count() + sub_account->count() == 0) {
    err << "Error: give the daemon's --master or the --sub-account to serve\n";
    return {std::nullopt, kUsageStatus};
  }
  if (key_file->count() + public_key->count() == 0) {
    err << "Error: give the daemon's --session-key-file or its --session-public-key\n";
    return {std::nullopt, kUsageStatus};
  }
  auto options = build_options(raw);
  if (!options) {
    err << "Error: " << options.error().chain_text() << "\n";
    return {std::nullopt, kUsageStatus};
  }
  return {std::move(*options), 0};
}

}  // namespace talvo::gateway_sim
