// A request and an answer writer without a connection, for testing handlers: the request is
// built from its parts, the answer is recorded.
#pragma once

#include <talvo/http/server.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>

namespace talvo::clientd::testing {

// Fills the request members inherited from http::Request straight from its parts, so a handler can
// be tested without a parser or a socket; only the body is kept here.
class FakeRequest : public http::Request {
 public:
  // The default fields hold only a loopback Host, which the host check accepts; a test that passes
  // its own fields must add a Host itself if it wants one.
  FakeRequest(std::string method, std::string target, http::Fields fields = {{"host", "localhost:9090"}},
              std::string body = "", http::Protocol protocol = http::Protocol::http1_1) {
    method_ = std::move(method);
    set_target(std::move(target), protocol != http::Protocol::http2);
    fields_ = std::move(fields);
    protocol_ = protocol;
    body_ = std::move(body);
  }
  void set_authority(std::string authority) { authority_ = std::move(authority); }

  // Hands back the whole stored body at once; a body longer than `limit` is refused as too_large.
  // A 10-byte body with limit 10 still passes.
  boost::asio::awaitable<talvo::expected<std::string, http::BodyError>> read_body(std::size_t limit) override {
    if (body_.size() > limit) co_return talvo::unexpected(http::BodyError{http::BodyErrorKind::too_large, "too large"});
    co_return body_;
  }

 private:
  std::string body_;
};

// Records the answer a handler gives, whether sent whole or started and then written in pieces, so
// a test can read its status, fields and body afterwards.
class FakeResponder : public http::Responder {
 public:
  boost::asio::awaitable<Result<void>> send(http::Response response) override {
    // A second answer is refused and the first one stays recorded, so a handler that answers twice
    // shows up as a failed send rather than a changed response.
    if (answered_) co_return fail("answered already");
    answered_ = true;
    response_ = std::move(response);
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<void>> start(unsigned status, http::Fields fields) override {
    if (answered_) co_return fail("answered already");
    answered_ = true;
    // A started answer begins with an empty body; `write` then appends each piece to it.
    response_ = http::Response{status, std::move(fields), ""};
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<void>> write(std::string_view piece) override {
    response_->body += piece;
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<void>> finish() override {
    finished_ = true;
    co_return Result<void>{};
  }
  void abort() override { aborted_ = true; }
  // The client never goes away here, so waiting for it ends at once.
  bool client_gone() const override { return false; }
  boost::asio::awaitable<void> wait_client_gone() override { co_return; }

  const std::optional<http::Response>& response() const { return response_; }
  bool aborted() const { return aborted_; }

 private:
  std::optional<http::Response> response_;
  bool finished_ = false;
  bool aborted_ = false;
};

// Runs `handler` on `request` to its end and gives what it answered.
inline http::Response serve(const http::Handler& handler, FakeRequest& request) {
  // A fresh io_context on each call, so no work is left over from one served request to the next.
  boost::asio::io_context io;
  FakeResponder responder;
  auto done = boost::asio::co_spawn(io, handler(request, responder), boost::asio::use_future);
  // Runs on this thread until the handler coroutine ends; `done.get()` then rethrows any exception
  // the handler threw.
  io.run();
  done.get();
  // A handler that never answered gives status 0 with the body "no answer", which a test can tell
  // apart from any real answer.
  return responder.response().value_or(http::Response{0, {}, "no answer"});
}

}  // namespace talvo::clientd::testing
