// A gateway on 127.0.0.1 for the attestation check's tests and benchmark: it answers the
// attestation request with whatever the test chose, built from the nonce it was sent, and the
// TEE's own TLS endpoint, which answers "pinned" and which only a client pinned to its key reaches.
#pragma once

#include <talvo/dcap/hex.h>

#include "test_identity.h"
#include "test_server.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvo::clientd::tee_testing {

using http::testing::Responder;
using http::testing::ServerRequest;
using http::testing::TestServer;
using Bytes = std::vector<std::uint8_t>;

// What the local gateway sends for one attestation request.
struct Reply {
  int status = 200;
  std::string body;
};

// Builds the reply for the nonce of the request (its 32 bytes, or none when the query held none).
using Answerer = std::function<Reply(const Bytes& nonce)>;

// The gateway at http://127.0.0.1:{port}: GET /v1/attestation?nonce=… goes to the answerer, one
// answerer at a time (it may block the server to hold a check up); every target is recorded
// first.
class LocalGateway {
 public:
  LocalGateway() : state_(std::make_shared<State>()) {
    server_ = TestServer::start_plain([state = state_](ServerRequest request, Responder& responder) {
      return serve(std::move(request), responder, state);
    });
  }

  std::string url() const { return server_->url(""); }

  void answer(Answerer answerer) {
    std::lock_guard lock(state_->mutex);
    state_->answerer = std::move(answerer);
  }
  void answer(Reply reply) {
    answer([reply](const Bytes&) { return reply; });
  }

  std::vector<std::string> targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
  }

 private:
  struct State {
    std::mutex mutex;
    Answerer answerer = [](const Bytes&) { return Reply{501, "no TEE here"}; };
    std::vector<std::string> targets;
  };

  static boost::asio::awaitable<void> serve(ServerRequest request, Responder& responder, std::shared_ptr<State> state) {
    Answerer answerer;
    {
      std::lock_guard lock(state->mutex);
      state->targets.push_back(request.target);
      answerer = state->answerer;
    }
    auto at = request.target.find("nonce=");
    auto nonce = dcap::decode_hex(at == std::string::npos ? "" : request.target.substr(at + 6));
    Reply reply = answerer(nonce ? *nonce : Bytes{});
    http::Fields fields{{"content-type", "application/json"}};
    co_await responder.respond(reply.status, std::move(fields), std::move(reply.body));
  }

  std::shared_ptr<State> state_;
  std::unique_ptr<TestServer> server_;
};

inline boost::asio::awaitable<void> answer_pinned(ServerRequest, Responder& responder) {
  co_await responder.respond(200, http::Fields(), "pinned");
}

// A TLS server presenting a certificate of `key` that answers every request with "pinned".
inline std::unique_ptr<TestServer> start_tee_endpoint(const ::talvo::testing::EcKey& key) {
  return TestServer::start_tls(answer_pinned,
                               http::testing::self_signed_identity(key, http::testing::loopback_names()));
}

}  // namespace talvo::clientd::tee_testing
