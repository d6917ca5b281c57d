// The chat road served on a local HTTP server of its own, in front of the gateway simulator in
// the same process: a daemon's shared pieces (agents, ledger, gateway, price cell, redactor)
// without the rest of the daemon.
#pragma once

#include "agents/agents.h"
#include "chat/chat_context.h"
#include "chat/chat_handler.h"
#include "gateway/gateway.h"

#include <talvo/gateway_sim_testing/http_call.h>
#include <talvo/gateway_sim_testing/in_process.h>
#include <talvo/gateway_sim_testing/signed_call.h>
#include <talvo/http/server.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvo::clientd::testing {

using gateway_sim_testing::HttpAnswer;
using gateway_sim_testing::HttpCall;

// Keys the map by the agent's own name, so the key and AgentConfig::name always match.
inline std::map<std::string, AgentConfig> one_agent(AgentConfig agent = {"default", std::nullopt, std::nullopt, true,
                                                                         std::nullopt}) {
  std::map<std::string, AgentConfig> agents;
  agents.emplace(agent.name, agent);
  return agents;
}

// An empty map, so no agent has a policy.
inline NameMap<std::shared_ptr<const Policy>> no_policies() { return {}; }

// Each road owns its own simulator, ledger and server, so every test that builds a new road starts
// from zero totals and an empty list of simulator records. Two threads run io_, and one pool
// thread serves blocking work.
class ChatRoad {
 public:
  // `gateway_url` none: the simulator's.
  explicit ChatRoad(std::map<std::string, AgentConfig> agents = one_agent(),
                    NameMap<std::shared_ptr<const Policy>> policies = no_policies(),
                    std::optional<std::string> gateway_url = std::nullopt)
      : sim_(gateway_sim_testing::test_options(gateway_sim_testing::test_signer())) {
    // This is a second copy of the test signer. Its key moves into the gateway, and its deployment
    // and sub-account go into the config and the gateway, next to the simulator built from the
    // same signer.
    auto signer = gateway_sim_testing::test_signer();
    Config config;
    // A test can pass another URL, such as a closed port, to reach a gateway that does not answer.
    config.gateway_url = gateway_url.value_or(sim_->base_url());
    config.deployment = signer.deployment;
    config.tee_pccs_url = "https://pccs.example";
    auto gateway = build_gateway(io_.get_executor(), config, std::move(signer.key), signer.sub_account);
    // A failure at construction throws, carrying the error chain's text, so the test stops with a
    // readable reason.
    if (!gateway) throw std::runtime_error(gateway.error().chain_text());
    context_.agents =
        std::make_shared<Agents>(std::move(agents), std::move(policies), std::map<std::string, DailySpend>{});
    context_.ledger = std::make_shared<SharedLedger>();
    context_.gateway = *gateway;
    context_.prices = std::make_shared<PriceCell>();
    context_.redactor = std::make_shared<Redactor>();
    context_.last_activity = std::make_shared<LastActivity>(std::chrono::steady_clock::now());
    // This is a raw pointer to pool_. The destructor joins the pool only after the io threads are
    // gone.
    context_.blocking_pool = &pool_;

    // Port 0 lets the system choose a free port. endpoint() reads back the one it chose.
    auto listener = http::listen_on(io_.get_executor(), {boost::asio::ip::address_v4::loopback(), 0});
    if (!listener) throw std::runtime_error(listener.error().chain_text());
    // The handler keeps a copy of the context. Its shared pointers point at the same agents,
    // ledger, gateway and price cell, so totals() sees what the handler booked.
    ChatContext context = context_;
    auto server =
        http::Server::create(std::move(*listener), [context](http::Request& request, http::Responder& responder) {
          return chat_completions(context, request, responder);
        });
    if (!server) throw std::runtime_error(server.error().chain_text());
    server_ = *server;
    // The serve coroutine is spawned before any thread runs io_. Its future lets the destructor
    // wait until serving has ended.
    served_ = boost::asio::co_spawn(io_, server_->serve(), boost::asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The order of teardown matters. Shut down the server, wait up to 20 s for serve() to return,
  // then stop io_ and join its threads, and only then join the blocking pool that queued work may
  // still use.
  ~ChatRoad() {
    server_->shutdown();
    served_.wait_for(std::chrono::seconds(20));
    io_.stop();
    for (auto& thread : threads_) thread.join();
    pool_.join();
  }

  // The caller's headers come first, then a JSON content type is appended. The call goes to the
  // road's own listening port.
  HttpAnswer chat(std::string body, http::Fields headers = {}, gateway_sim_testing::CallLimits limits = {}) {
    HttpCall call{"POST", "/v1/chat/completions", std::move(headers), std::move(body)};
    call.headers.push_back({"content-type", "application/json"});
    return gateway_sim_testing::call(server_->local_endpoint(), call, limits);
  }

  // Waits (up to 20 s) until nothing is pending: a relay ends its record after its last write.
  bool settles() {
    // 2000 polls, 10 ms apart, bound the wait to about 20 s. The check runs under the ledger's
    // lock.
    for (int i = 0; i < 2000; ++i) {
      if (context_.ledger->with_lock([](const Ledger& ledger) { return ledger.pending.empty(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  LedgerTotals totals() const { return context_.ledger->totals(); }
  gateway_sim::Simulator& sim() { return sim_.simulator(); }
  boost::asio::ip::tcp::endpoint sim_endpoint() const { return sim_.endpoint(); }
  boost::asio::ip::tcp::endpoint endpoint() const { return server_->local_endpoint(); }
  ChatContext& context() { return context_; }
  boost::asio::io_context& io() { return io_; }

  // Runs `operation` on the road's runtime and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    // get() blocks the calling thread until the operation ends, and rethrows any exception it
    // threw.
    return boost::asio::co_spawn(io_, std::move(operation), boost::asio::use_future).get();
  }

 private:
  // sim_ is declared first, so it exists before the constructor body reads base_url(), and it is
  // destroyed after every other member.
  gateway_sim_testing::InProcessSimulator sim_;
  boost::asio::io_context io_;
  // A single thread serves the context's blocking work.
  boost::asio::thread_pool pool_{1};
  ChatContext context_;
  std::shared_ptr<http::Server> server_;
  std::future<void> served_;
  std::vector<std::thread> threads_;
};

// A chat body for the simulator's model with one user message, and further members.
inline std::string chat_body(std::string_view prompt, std::string_view extra = "") {
  return gateway_sim_testing::chat_body(prompt, extra);
}

// Parses with exceptions off, so bad text gives a discarded value instead of throwing. Callers see
// it as neither an object nor a string.
inline nlohmann::json json_of(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

}  // namespace talvo::clientd::testing
