/*
 * Runs the chat route. The handler reads the body, then races the whole request against the agent
 * going away. Meanwhile process_chat walks through intake, price loading and the pricing rounds.
 * Each round prices the request, forwards it and returns the gateway's answer, a stream or an
 * error. Only a price change loops again, after a forced price refresh.
 */
#include "chat/chat_handler.h"

#include "base/async.h"
#include "chat/forward.h"
#include "chat/intake.h"
#include "chat/pricing_round.h"
#include "gateway/price_cache.h"

#include <fmt/format.h>

#include <utility>

namespace talvo::clientd {

namespace {

AgentHeaders agent_headers(const http::Fields& fields) {
  return {http::find_field(fields, "authorization"), http::find_field(fields, "x-talvo-agent")};
}

ApiError prices_not_loaded(const Error& error) {
  return api_error(ErrorCode::GatewayUnavailable,
                   fmt::format("could not load the gateway's prices: {}", error.chain_text()));
}

boost::asio::awaitable<void> serve_chat(ChatContext context, AgentHeaders headers,
                                        talvo::expected<std::string, http::BodyError> body,
                                        http::Responder& responder) {
  auto answer = co_await process_chat(std::move(context), headers, std::move(body));
  co_await answer_agent(responder, std::move(answer));
}

}  // namespace

boost::asio::awaitable<ChatAnswer> process_chat(ChatContext context, AgentHeaders headers,
                                                talvo::expected<std::string, http::BodyError> body) {
  auto request = co_await intake_chat(context, headers, std::move(body));
  // An intake refusal is returned at once, before prices are loaded or any record is started.
  if (!request) co_return std::move(request).error();
  auto loaded = co_await load_prices(context.prices, context.gateway);
  if (!loaded) co_return std::move(loaded).error();
  SharedPrices prices = std::move(*loaded);

  // With kMaxPricingRounds at 3, rounds 1 and 2 that see a price change refresh and loop. A change
  // in round 3 still refreshes, then round >= 3 returns PriceChanged.
  for (int round = 1;; ++round) {
    auto in_flight = start_pricing_round(context, *request, *prices);
    if (!in_flight) co_return std::move(in_flight).error();
    auto outcome = co_await forward_round(context, *request, std::move(*in_flight));
    if (auto* response = std::get_if<http::Response>(&outcome)) co_return std::move(*response);
    if (auto* stream = std::get_if<StreamAnswer>(&outcome)) co_return std::move(*stream);
    if (auto* error = std::get_if<ApiError>(&outcome)) co_return std::move(*error);

    // Prices changed: the round's record was released; always fetch, whatever the cache's age.
    auto cached = context.prices->entry();
    SharedPrices previous = cached ? cached->prices : nullptr;
    auto fresh = co_await refresh_prices(context.prices, context.gateway, previous);
    // A failed refresh is reported as the gateway being unavailable, with the cause's chain text,
    // not as a price change.
    if (!fresh) co_return prices_not_loaded(fresh.error());
    prices = std::move(*fresh);
    if (round >= kMaxPricingRounds)
      co_return api_error(ErrorCode::PriceChanged, "the gateway's ETH rate kept changing; retry the request");
  }
}

boost::asio::awaitable<void> chat_completions(ChatContext context, http::Request& request, http::Responder& responder) {
  AgentHeaders headers = agent_headers(request.fields());
  // The body is read before the race starts, and the race's result is discarded, since either side
  // finishing ends the handler.
  auto body = co_await request.read_body(kChatBodyLimit);
  // The header values point into the request, which outlives this handler's coroutine.
  (void)co_await first_of(serve_chat(std::move(context), headers, std::move(body), responder),
                          responder.wait_client_gone());
}

}  // namespace talvo::clientd
