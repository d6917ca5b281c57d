// The read-only handlers behind the router, on a daemon set up against the gateway simulator:
// the model list in name order, its 502 without any list, and the agent's status.
#include "daemon_fixture.h"
#include "fake_http.h"

#include "agents/day.h"
#include "agents/spend.h"
#include "server/handlers.h"
#include "server/local_api.h"

#include <talvo/protocol/amount.h>

namespace talvo::clientd {
namespace {

using namespace server_testing;
using gateway_sim_testing::InProcessSimulator;

constexpr protocol::U128 kMaxU128 = ~protocol::U128{0};

// Lists "zeta-large" before "alpha-small", so the listing can only come out in name order if it is
// sorted; both share one price, and their owners differ so each row shows its own owned_by.
gateway_sim::SimulatorOptions two_models(gateway_sim::SimulatorOptions options) {
  const protocol::PricedModel priced{"acme", {protocol::MicroUsd{1}, protocol::MicroUsd{2}, std::nullopt}};
  options.models = {{"zeta-large", priced}, {"alpha-small", {"other", priced.price}}};
  return options;
}

TEST(ReadOnlyHandlers, ModelsInNameOrderAndTheStatusOfTheCallingAgent) {
  DaemonFixture daemon;
  InProcessSimulator simulator(two_models(daemon.simulator_options()));
  const std::string url = "http://127.0.0.1:" + std::to_string(simulator.endpoint().port());
  // Adds an agent "capped" with a soft daily cap of 5 dollars, which the status renders as
  // "$5.00".
  auto config = daemon.config(url, "[agents.capped]\ndaily_cap_usd = \"5\"\nhard_cap = false\n");
  ASSERT_TRUE(config) << config.error().chain_text();
  {
    // Captures setup's log lines for this block only, so they stay out of the test output.
    LogCapture quiet;
    ASSERT_TRUE(daemon.setup(std::move(*config)));
  }
  auto app = daemon.app();
  // All 128 bits set: 2^128 - 1 = 340282366920938463463374607431768211455, which the status must
  // print whole, in decimal.
  app->ledger->with_lock([](Ledger& ledger) { ledger.verified = protocol::Wei{kMaxU128}; });
  const http::Handler router = build_router(app);

  testing::FakeRequest models("GET", "/v1/models");
  const http::Response listed = testing::serve(router, models);
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.body, R"({"object":"list","data":[)"
                         R"({"id":"alpha-small","object":"model","created":0,"owned_by":"other"},)"
                         R"({"id":"zeta-large","object":"model","created":0,"owned_by":"acme"}]})");

  // Spend of another day counts as nothing today.
  settle_spend(*app->agents, "capped", protocol::MicroUsd{}, protocol::MicroUsd{1'234'567});
  // The agent is chosen by the x-talvo-agent header; the Host is repeated because passing fields
  // replaces the default ones.
  testing::FakeRequest status("GET", "/v1/agent/status", {{"host", "localhost"}, {"x-talvo-agent", "capped"}});
  const http::Response shown = testing::serve(router, status);
  EXPECT_EQ(shown.status, 200u);
  const Json body = Json::parse(shown.body);
  EXPECT_EQ(body["agent"], "capped");
  EXPECT_EQ(body["spent_usd"], "$0.00");
  EXPECT_EQ(body["daily_cap_usd"], "$5.00");
  EXPECT_EQ(body["hard_cap"], false);
  EXPECT_EQ(body["gateway"], url);
  EXPECT_EQ(body["acknowledged_wei"], "0");
  EXPECT_EQ(body["verified_wei"], "340282366920938463463374607431768211455");
  EXPECT_TRUE(body["attestation"].is_null());
  // Collects the keys in the order they were written, so the check below also fixes the order of
  // the JSON fields.
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "day", "spent_usd", "daily_cap_usd", "hard_cap", "sub_account",
                                            "gateway", "acknowledged_wei", "verified_wei", "attestation"}));

  testing::FakeRequest unknown("GET", "/v1/agent/status", {{"host", "localhost"}, {"x-talvo-agent", "nobody"}});
  const http::Response refused = testing::serve(router, unknown);
  // An agent that is not configured is refused with 403 and the standard error body, not 404.
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":{"message":"unknown agent nobody","type":"talvo_error","code":"forbidden"}})");
}

TEST(ReadOnlyHandlers, TheStatusShowsTodaysSpendAndTheStoredSummary) {
  DaemonFixture daemon;
  InProcessSimulator simulator(daemon.simulator_options());
  auto config = daemon.config("http://127.0.0.1:" + std::to_string(simulator.endpoint().port()));
  ASSERT_TRUE(config);
  {
    LogCapture quiet;
    ASSERT_TRUE(daemon.setup(std::move(*config)));
  }
  auto app = daemon.app();
  // Reserves 20'000 micro-dollars for the default agent on today's date before settling.
  const auto reserved =
      reserve_spend(app->agents, app->agents->agents().at("default"), protocol::MicroUsd{20'000}, utc_today());
  ASSERT_TRUE(reserved);
  // 10'000 micro-dollars is one cent, shown as "$0.01".
  settle_spend(*app->agents, "default", protocol::MicroUsd{}, protocol::MicroUsd{10'000});
  app->attestation->set(Json::parse(R"({"provider":"elsewhere"})"));
  testing::FakeRequest status("GET", "/v1/agent/status");
  const Json body = Json::parse(testing::serve(build_router(app), status).body);
  EXPECT_EQ(body["spent_usd"], "$0.01");
  // The default agent has no cap configured, so the cap is null rather than "$0.00".
  EXPECT_TRUE(body["daily_cap_usd"].is_null());
  EXPECT_EQ(body["attestation"], Json::parse(R"({"provider":"elsewhere"})"));
}

TEST(ReadOnlyHandlers, NoPriceListAtAllIs502) {
  DaemonFixture daemon;
  boost::asio::io_context io;
  // Binds to port 0 to get a free port, then closes the acceptor when the block ends, so nothing
  // listens there and a connection to it is refused at once.
  std::string closed_port;
  {
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::address_v4::loopback(), 0});
    closed_port = std::to_string(closed.local_endpoint().port());
  }
  auto config = daemon.config("http://127.0.0.1:" + closed_port);
  ASSERT_TRUE(config);
  {
    LogCapture quiet;
    // Setup goes on without prices: an unreachable gateway only warns.
    ASSERT_TRUE(daemon.setup(std::move(*config)));
  }
  testing::FakeRequest models("GET", "/v1/models");
  http::Response answer;
  {
    LogCapture quiet;
    // The router tries to load prices again for this request; that fails too, and the failure
    // becomes the 502.
    answer = testing::serve(build_router(daemon.app()), models);
  }
  EXPECT_EQ(answer.status, 502u);
  const Json error = Json::parse(answer.body)["error"];
  EXPECT_EQ(error["code"], "gateway_unavailable");
  // `rfind` at position 0 tests only for the prefix, since the rest of the message carries the
  // connection error.
  EXPECT_EQ(error["message"].get<std::string>().rfind("could not load the gateway's prices: ", 0), 0u);
}

}  // namespace
}  // namespace talvo::clientd
