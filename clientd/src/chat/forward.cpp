/*
 * Sends one pricing round to the gateway and turns its answer into a round outcome. Each send is
 * signed with the ledger's acknowledged receipt. A 402 is sent again when the ledger accepts its
 * cumulative claim. Otherwise the round releases the record on errors, reports 409 price_changed
 * to the caller, hands a 2xx event stream to the relay, or settles a JSON answer from its charge
 * headers. On every path the in-flight record is consumed once: released, abandoned by
 * destruction, settled or moved out.
 */
#include "chat/forward.h"

#include "base/logging.h"
#include "chat/log_target.h"
#include "chat/header_amount.h"
#include "chat/json_text.h"
#include "gateway/signed_request.h"

#include <talvo/protocol/gateway_error.h>

#include <utility>

namespace talvo::clientd {

namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";
// Bounds the 402 loop. After the third send whose claim was accepted, the round gives up with
// ReceiptBehind.
constexpr int kMaxSendsPerRound = 3;

bool is_event_stream(const http::Fields& headers) {
  const auto type = http::find_field(headers, "content-type");
  if (!type) return false;
  for (const char c : *type)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  return type->starts_with("text/event-stream");
}

bool is_price_changed(int status, const std::string& body) {
  // Only a 409 whose JSON body carries the price-changed code counts, and any other 409 is relayed
  // as an error.
  if (status != 409) return false;
  const auto parsed = protocol::parse_gateway_error_body(body);
  return parsed && parsed->error.code == protocol::kPriceChangedCode;
}

// A send that failed: nothing reached the gateway when no connection stood (or the request could
// not even be built), so nothing can have been charged; otherwise the gateway may have charged.
ApiError send_failed(InFlight in_flight, const http::HttpError& error) {
  // Connect and build failures release the record. Every other failure abandons it instead.
  if (error.is_connect() || error.kind() == http::FailureKind::Build) {
    release_in_flight(std::move(in_flight));
    return api_error(ErrorCode::GatewayUnavailable, "the gateway could not be reached");
  }
  if (error.kind() != http::FailureKind::Cancelled)
    logging::log(logging::Level::warn, kLogTarget, "gateway connection failed mid-request",
                 {logging::text("error", error.chain_text())});
  { InFlight abandoned = std::move(in_flight); }
  return api_error(ErrorCode::GatewayUnavailable, "the connection to the gateway failed");
}

ApiError abandon_with(InFlight in_flight, ApiError error) {
  { InFlight abandoned = std::move(in_flight); }
  return error;
}

boost::asio::awaitable<RoundOutcome> json_answer(const ChatContext& context, http::StreamedResponse answer,
                                                 InFlight in_flight) {
  const auto charge = header_u128(answer.headers, kChargeHeader);
  const auto cumulative = header_u128(answer.headers, kCumulativeHeader);
  auto body = co_await read_gateway_body(answer.body, kMaxGatewayAnswerBytes);
  // A cut-off body is checked before missing charge headers, so an answer lacking both is reported
  // as cut off.
  if (!body)
    co_return abandon_with(std::move(in_flight),
                           api_error(ErrorCode::GatewayUnavailable, "the gateway's response was cut off"));
  if (!charge || !cumulative)
    co_return abandon_with(std::move(in_flight),
                           api_error(ErrorCode::ChargeMismatch, "the gateway did not report a charge"));
  const auto parsed = parse_json(*body);
  auto usage = parsed ? protocol::usage_tokens(*parsed) : std::nullopt;
  // A refused charge is logged by the settlement; the agent still gets the answer it paid for.
  (void)settle_charge(std::move(in_flight), *charge, *cumulative, usage);
  // The next request acknowledges what this one settled: its receipt signature is made now, while
  // this answer travels to the agent.
  sign_receipt_ahead(context.gateway, context.ledger->acknowledged());
  http::Response response;
  response.status = 200;
  response.fields = {{"content-type", "application/json"},
                     {std::string(kChargeHeader), u128_header_value(*charge)},
                     {std::string(kCumulativeHeader), u128_header_value(*cumulative)}};
  response.body = std::move(*body);
  co_return response;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> read_gateway_body(http::BodyReader& body, std::size_t limit) {
  auto whole = co_await body.read_all(limit);
  if (!whole) co_return std::nullopt;
  co_return std::move(*whole);
}

http::Response relay_json_response(int status, std::string body) {
  http::Response response;
  // A status outside 100..999 cannot be written as three digits, so 1000 or -1 both become 502.
  response.status = status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 502;
  response.fields = {{"content-type", "application/json"}};
  response.body = std::move(body);
  return response;
}

boost::asio::awaitable<RoundOutcome> forward_round(const ChatContext& context, const ChatRequest& request,
                                                   InFlight in_flight) {
  const auto rate = in_flight.priced().usd_per_eth_micros;
  for (int send = 1; send <= kMaxSendsPerRound; ++send) {
    // The receipt is read again on each send, so a claim accepted after a 402 can be reflected in
    // the next signature.
    const protocol::Wei receipt = context.ledger->acknowledged();
    auto signed_request =
        build_signed_request(*context.gateway, kChatPath, request.forwarded_body, receipt, request.stream, rate);
    auto sent = co_await signed_request.client.send(std::move(signed_request.request));
    if (!sent) co_return send_failed(std::move(in_flight), sent.error());
    http::StreamedResponse answer = std::move(*sent);

    if (answer.status == 402) {
      // A 402 without a readable cumulative header is not sent again. It falls through and is
      // relayed as an error answer.
      if (const auto claim = header_u128(answer.headers, kCumulativeHeader)) {
        auto accepted = context.ledger->accept_claim(*claim, in_flight.id());
        Notify(context.state_changed).notify();
        if (!accepted) {
          const auto mismatch = accepted.error().display();
          logging::log(logging::Level::err, kLogTarget, "the gateway claims more than this daemon can account for",
                       {logging::text("mismatch", mismatch)});
          release_in_flight(std::move(in_flight));
          co_return api_error(ErrorCode::ChargeMismatch, mismatch);
        }
        continue;
      }
    }
    if (answer.status < 200 || answer.status > 299) {
      // The record is released before the error body is read. An unreadable body is relayed as
      // empty text.
      release_in_flight(std::move(in_flight));
      auto body = co_await read_gateway_body(answer.body, kMaxGatewayErrorBytes);
      std::string text = body ? std::move(*body) : std::string();
      if (is_price_changed(answer.status, text)) co_return PricesChanged{};
      co_return relay_json_response(answer.status, std::move(text));
    }

    context.ledger->record_sent(receipt);
    // A stream is relayed only when the agent asked for one and the gateway's content type
    // confirms it. Otherwise the answer is settled as JSON.
    if (request.stream && is_event_stream(answer.headers))
      co_return StreamAnswer{std::move(answer.body), std::move(in_flight), request.include_usage};
    co_return co_await json_answer(context, std::move(answer), std::move(in_flight));
  }
  // Reached only after three sends each drew a 402 whose claim was accepted.
  release_in_flight(std::move(in_flight));
  co_return api_error(ErrorCode::ReceiptBehind, "the gateway kept asking for a newer receipt");
}

}  // namespace talvo::clientd
