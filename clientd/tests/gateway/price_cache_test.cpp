// The price cache against a local gateway serving /v1/pricing: freshness on an injected clock, the
// stale fall-back, the deployment check, the change events, the error texts, hostile bodies, and
// concurrent callers sharing one fetch.
#include "gateway/price_cache.h"
#include "gateway_fixture.h"

#include "base/async.h"
#include "base/logging.h"

#include <talvo/testing/log_capture.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <mutex>

namespace talvo::clientd::testing {
namespace {

namespace asio = boost::asio;
namespace pki = talvo::testing;
using Clock = std::chrono::steady_clock;
using talvo::testing::LogCapture;

constexpr std::string_view kVault = "0x1111111111111111111111111111111111111111";

std::string price_list(
    std::string_view models = R"("m":{"provider":"p","input_micros_per_mtok":1,"output_micros_per_mtok":2})",
    std::string_view eth = "3000000000", std::string_view rate = "null", std::uint64_t chain = 8453,
    std::string_view vault = kVault) {
  return fmt::format(R"({{"chain_id":{},"vault":"{}","usd_per_eth_micros":{},"rate":{},"models":{{{}}}}})", chain,
                     vault, eth, rate, models);
}

// What the local gateway answers to GET /v1/pricing, changed by the tests as they go.
struct Pricing {
  std::mutex mutex;
  int status = 200;
  std::string body = price_list();
  std::size_t streamed_bytes = 0;  // when set, a body of this many blanks, sent piece by piece
  std::chrono::milliseconds delay{0};
  std::atomic<int> fetches{0};
  std::atomic<std::size_t> bytes_written{0};
};

asio::awaitable<void> serve_pricing(std::shared_ptr<Pricing> pricing, ServerRequest request, Responder& responder) {
  if (request.target != "/v1/pricing") co_return co_await responder.respond(404, Fields(), "");
  ++pricing->fetches;
  int status;
  std::string body;
  std::size_t streamed;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(pricing->mutex);
    status = pricing->status;
    body = pricing->body;
    streamed = pricing->streamed_bytes;
    delay = pricing->delay;
  }
  if (delay.count() > 0) co_await pause_for(delay);
  if (streamed == 0) co_return co_await responder.respond(status, Fields(), std::move(body));
  Fields fields;
  fields.push_back({"content-length", std::to_string(streamed)});
  co_await responder.head(status, std::move(fields));
  const std::string piece(64 * 1024, ' ');
  for (std::size_t sent = 0; sent < streamed; sent += piece.size()) {
    bool taken = co_await responder.write(piece);
    if (!taken) co_return;
    pricing->bytes_written += piece.size();
  }
  co_await responder.finish();
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class PriceCacheTest : public GatewayFixture {
 protected:
  PriceCacheTest() {
    server_ = TestServer::start_plain([pricing = pricing_](ServerRequest request, Responder& responder) {
      return serve_pricing(pricing, std::move(request), responder);
    });
    gateway_ = gateway(test_config(server_->url("")));
  }

  void serve(int status, std::string body) {
    std::lock_guard lock(pricing_->mutex);
    pricing_->status = status;
    pricing_->body = std::move(body);
  }

  void advance(Clock::duration by) { now_->store(now_->load() + by); }

  talvo::expected<SharedPrices, ApiError> load() { return run(load_prices(cell_, gateway_)); }
  Result<SharedPrices> refresh(SharedPrices previous) { return run(refresh_prices(cell_, gateway_, previous)); }
  std::string pricing_url() const { return server_->url("/v1/pricing"); }

  std::shared_ptr<Pricing> pricing_ = std::make_shared<Pricing>();
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<Gateway> gateway_;
  std::shared_ptr<std::atomic<Clock::time_point>> now_ =
      std::make_shared<std::atomic<Clock::time_point>>(Clock::time_point(std::chrono::hours(1000)));
  std::shared_ptr<PriceCell> cell_ = std::make_shared<PriceCell>([now = now_] { return now->load(); });
};

TEST_F(PriceCacheTest, AListIsFreshForJustUnder600SecondsOnTheMonotonicClock) {
  auto first = load();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)->models.size(), 1u);
  EXPECT_EQ(pricing_->fetches.load(), 1);
  EXPECT_EQ(cell_->entry()->fetched_at, now_->load());

  advance(599900ms);
  auto fresh = load();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->get(), first->get());
  EXPECT_EQ(pricing_->fetches.load(), 1);

  advance(100ms);
  auto renewed = load();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->get(), first->get());
  EXPECT_EQ(**renewed, **first);
  EXPECT_EQ(pricing_->fetches.load(), 2);

  // A clock that went back makes the entry younger, never stale.
  advance(-3600s);
  ASSERT_TRUE(load());
  EXPECT_EQ(pricing_->fetches.load(), 2);
}

TEST_F(PriceCacheTest, WithoutACachedListAFailedFetchIsGatewayUnavailableAndLogsNothing) {
  auto unreachable = gateway(test_config("http://127.0.0.1:" + std::to_string(closed_port())));
  LogCapture logs;
  auto loaded = run(load_prices(cell_, unreachable));
  std::string lines = logs.take();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, ErrorCode::GatewayUnavailable);
  const std::string prefix = "could not load the gateway's prices: error sending request for url (" +
                             unreachable->gateway_url + "/v1/pricing): ";
  EXPECT_EQ(loaded.error().message.substr(0, prefix.size()), prefix) << loaded.error().message;
  EXPECT_EQ(lines, "");
  EXPECT_FALSE(cell_->entry());
}

TEST_F(PriceCacheTest, AStaleListIsHandedOutWithAWarningOnEveryFailedFetch) {
  auto first = load();
  ASSERT_TRUE(first);
  const Clock::time_point stored_at = cell_->entry()->fetched_at;
  serve(503, "down");
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    advance(600s);
    LogCapture logs;
    auto stale = load();
    std::string lines = logs.take();
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->get(), first->get());
    EXPECT_EQ(pricing_->fetches.load(), 1 + call);
    EXPECT_EQ(cell_->entry()->fetched_at, stored_at);
    EXPECT_TRUE(has(lines, fmt::format(" WARN talvo_clientd::server: using cached prices error=\"HTTP status server "
                                       "error (503 Service Unavailable) for url ({})\"\n",
                                       pricing_url())))
        << lines;
  }
}

TEST_F(PriceCacheTest, AListForAnotherChainOrVaultIsRefusedAndNeverStored) {
  const std::string upper_vault = "0x" + std::string(40, 'A');
  const std::string configured = fmt::format("but this daemon is configured for chain 8453 vault {}", kVault);
  struct Case {
    const char* what;
    std::string body;
    std::string message;
  };
  std::string mixed_case(kVault);
  mixed_case[2] = 'A';
  Case cases[] = {
      {"another chain", price_list("", "1", "null", 1),
       fmt::format("the gateway serves chain 1 vault {}, {}", kVault, configured)},
      {"another vault", price_list("", "1", "null", 8453, "0x2222222222222222222222222222222222222222"),
       fmt::format("the gateway serves chain 8453 vault 0x2222222222222222222222222222222222222222, {}", configured)},
      {"the vault in upper case", price_list("", "1", "null", 8453, upper_vault),
       fmt::format("the gateway serves chain 8453 vault {}, {}", upper_vault, configured)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(200, c.body);
    auto refused = refresh(nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), c.message);
    EXPECT_FALSE(cell_->entry());
  }

  serve(200, price_list());
  auto matching = load();
  ASSERT_TRUE(matching);
  serve(200, cases[0].body);
  advance(600s);
  LogCapture logs;
  auto kept = load();
  std::string lines = logs.take();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), matching->get());
  EXPECT_TRUE(has(lines, "using cached prices error=\"the gateway serves chain 1 vault")) << lines;
}

TEST_F(PriceCacheTest, EachFailureReadsAsTheClientsErrorWithItsCauses) {
  const std::string decode = "parsing /v1/pricing: error decoding response body for url (" + pricing_url() + "): ";
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"404", 404, "no such thing", "HTTP status client error (404 Not Found) for url (" + pricing_url() + ")"},
      {"503", 503, "", "HTTP status server error (503 Service Unavailable) for url (" + pricing_url() + ")"},
      {"a redirect is not followed but parsed", 301, "moved", decode + "expected value at line 1 column 1"},
      {"not a price list", 200, R"("prices")",
       decode + "invalid type: string \"prices\", expected struct PricingResponse at line 1 column 8"},
      {"a missing key", 200, R"({"chain_id":8453})", decode + "missing field `vault` at line 1 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.status, c.body);
    auto failed = refresh(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain_text(), c.message);
  }
}

TEST_F(PriceCacheTest, HostileBodiesGiveAClearErrorAndAreNotReadBeyondTheLimit) {
  const std::string decode = "parsing /v1/pricing: error decoding response body for url (" + pricing_url() + "): ";
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* what;
    std::string body;
    std::string cause;
  };
  const Case cases[] = {
      {"deep nesting", R"({"x":)" + nested(100000) + "}", "recursion limit exceeded at line 1 column 133"},
      {"an amount beyond 2^128", price_list("", R"("340282366920938463463374607431768211456")"),
       "number too large to fit in target type at line 1 column"},
      {"invalid UTF-8",
       price_list(R"("m)"
                  "\xff"
                  R"(":{})"),
       "invalid unicode code point at line 1 column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(200, c.body);
    auto failed = refresh(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain_text().substr(0, decode.size() + c.cause.size()), decode + c.cause)
        << failed.error().chain_text();
  }

  {
    std::lock_guard lock(pricing_->mutex);
    pricing_->streamed_bytes = 32u << 20;
  }
  auto huge = refresh(nullptr);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().chain_text(), decode + "the body is longer than the limit of 1048576 bytes");
  EXPECT_TRUE(eventually([&] { return server_->connections_open() == 0; }));
  std::cout << "bytes of a 32 MiB price list the server could write before the client stopped reading: "
            << pricing_->bytes_written.load() << "\n";
  EXPECT_LT(pricing_->bytes_written.load(), 8u << 20);
}

TEST_F(PriceCacheTest, TheChangeEventsFollowTheModelsAndTheRateAlone) {
  const std::string base_model = R"("m":{"provider":"p","input_micros_per_mtok":1,"output_micros_per_mtok":2})";
  const std::string warning = " WARN talvo_clientd::server: the gateway's model prices changed\n";
  const std::string information = " INFO talvo_clientd::server: the gateway's ETH rate changed usd_per_eth_micros=";
  struct Case {
    const char* what;
    std::string next;
    bool models_changed;
    const char* rate;
  };
  const Case cases[] = {
      {"the same list", price_list(), false, nullptr},
      {"only the rate source", price_list(base_model, "3000000000", R"({"source":"fixed"})"), false, nullptr},
      {"only the ETH rate", price_list(base_model, "\"3100000000\""), false, "3100000000"},
      {"a model added",
       price_list(base_model + R"(,"n":{"provider":"p","input_micros_per_mtok":1,"output_micros_per_mtok":2})"), true,
       nullptr},
      {"a model removed", price_list(""), true, nullptr},
      {"a model repriced and the rate",
       price_list(R"("m":{"provider":"p","input_micros_per_mtok":1,"output_micros_per_mtok":3})", "1"), true, "1"},
      {"another provider", price_list(R"("m":{"provider":"q","input_micros_per_mtok":1,"output_micros_per_mtok":2})"),
       true, nullptr},
      {"long-context prices added",
       price_list(R"("m":{"provider":"p","input_micros_per_mtok":1,"output_micros_per_mtok":2,)"
                  R"("long_context":{"above_input_tokens":5,"input_micros_per_mtok":1,"output_micros_per_mtok":2}})"),
       true, nullptr},
  };
  auto previous = load();
  ASSERT_TRUE(previous);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(200, c.next);
    advance(1s);
    LogCapture logs;
    auto next = refresh(*previous);
    std::string lines = logs.take();
    ASSERT_TRUE(next) << next.error().chain_text();
    EXPECT_EQ(has(lines, warning), c.models_changed) << lines;
    EXPECT_EQ(has(lines, information), c.rate != nullptr) << lines;
    if (c.rate) {
      EXPECT_TRUE(has(lines, information + c.rate + "\n")) << lines;
    }
    EXPECT_EQ(cell_->entry()->prices.get(), next->get());
    EXPECT_EQ(cell_->entry()->fetched_at, now_->load());
  }
}

TEST_F(PriceCacheTest, AForcedRefreshFetchesEvenWhileTheListIsFresh) {
  auto first = load();
  ASSERT_TRUE(first);
  serve(200, price_list("", "1"));
  auto forced = refresh(*first);
  ASSERT_TRUE(forced);
  EXPECT_EQ(pricing_->fetches.load(), 2);
  EXPECT_TRUE((*forced)->models.empty());
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->get(), forced->get());
  EXPECT_TRUE((*first)->models.size() == 1) << "a holder keeps the list it got";
}

TEST_F(PriceCacheTest, ConcurrentCallersOnAnEmptyCacheShareOneFetch) {
  {
    std::lock_guard lock(pricing_->mutex);
    pricing_->delay = 50ms;
  }
  std::vector<std::future<talvo::expected<SharedPrices, ApiError>>> calls;
  for (int i = 0; i < 64; ++i)
    calls.push_back(asio::co_spawn(asio::make_strand(io_), load_prices(cell_, gateway_), asio::use_future));
  std::vector<SharedPrices> lists;
  for (auto& call : calls) {
    auto loaded = call.get();
    ASSERT_TRUE(loaded) << loaded.error().message;
    lists.push_back(*loaded);
  }
  EXPECT_EQ(pricing_->fetches.load(), 1);
  for (const auto& list : lists) EXPECT_EQ(list.get(), lists.front().get());
}

TEST_F(PriceCacheTest, ACallerThatGivesUpLeavesTheSharedFetchRunningForTheOthers) {
  {
    std::lock_guard lock(pricing_->mutex);
    pricing_->delay = 200ms;
  }
  auto given_up = run(with_timeout(load_prices(cell_, gateway_), 20ms));
  EXPECT_FALSE(given_up.has_value());
  auto waited = load();
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_EQ(pricing_->fetches.load(), 1);
}

TEST_F(PriceCacheTest, PricesComeFromTheCurrentEndpoint) {
  pki::EcKey key = pki::EcKey::generate(pki::Curve::P256);
  auto attested = TestServer::start_tls(
      [pricing = pricing_](ServerRequest request, Responder& responder) {
        return serve_pricing(pricing, std::move(request), responder);
      },
      self_signed_identity(key, {{"tee.example"}, {}}));
  auto pinned = build_pinned_client(io_.get_executor(), pin_of(key).spki_sha256, std::nullopt);
  ASSERT_TRUE(pinned);
  set_endpoint(*gateway_, {attested->url(""), *pinned});
  serve(200, price_list("", "7"));

  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ((*loaded)->usd_per_eth_micros, protocol::MicroUsd(7));
  EXPECT_EQ(attested->connections_accepted(), 1u);
}

}  // namespace
}  // namespace talvo::clientd::testing
