/*
 * Checks the route table built by build_route_table, using three stub routes that each answer a
 * fixed text through send_text. Each request is run by testing::serve on a FakeRequest. The cases
 * expect paths to match exactly, a query or an absolute-form target to be ignored, HEAD to be
 * allowed only where GET is, a known path with the wrong method to get a 405 with an Allow header,
 * and any other path to get a JSON 404. A refusing guard is expected to answer 403 before any of
 * these.
 */
#include "server/router.h"

#include "fake_http.h"

#include <gtest/gtest.h>

namespace talvo::clientd {
namespace {

using testing::FakeRequest;

// The send result is dropped: the recorded response is all these tests look at.
boost::asio::awaitable<void> send_text(http::Responder& responder, std::string body) {
  http::Response response{200, {{"content-type", "text/plain"}}, std::move(body)};
  auto sent = co_await responder.send(std::move(response));
  (void)sent;
}

http::Handler answer(std::string body) {
  // Captures `body` by value, so the handler keeps its own copy after `answer` returns.
  return [body](http::Request&, http::Responder& responder) { return send_text(responder, body); };
}

// The default guard admits every request.
http::Handler table(Guard guard = [](const http::Request&) { return std::optional<ApiError>(); }) {
  return build_route_table({{"GET", "/healthz", answer("health")},
                            {"GET", "/v1/models", answer("models")},
                            {"POST", "/v1/chat/completions", answer("chat")}},
                           std::move(guard));
}

// Copies a found field into a std::optional<std::string>, so it compares directly against a case's
// expected Allow value, with nullopt for a missing header.
std::optional<std::string> field(const http::Response& response, std::string_view name) {
  auto value = http::find_field(response.fields, name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

TEST(Router, RoutesExactPathsWithTheirMethodAndHeadOnGet) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;
    std::optional<std::string> allow;
  };
  const std::string not_found = R"({"error":{"message":"no such route","type":"talvo_error","code":"not_found"}})";
  // A 405 has an empty body and lists in Allow every method of that path; HEAD stays out of a
  // POST-only path's list because only GET brings it in.
  const Case cases[] = {
      {"GET", "/healthz", 200, "health", std::nullopt},
      {"HEAD", "/healthz", 200, "health", std::nullopt},  // the server drops the body of a HEAD answer
      {"GET", "/healthz?probe=1", 200, "health", std::nullopt},
      {"GET", "http://localhost:9090/v1/models", 200, "models", std::nullopt},
      {"POST", "/v1/chat/completions", 200, "chat", std::nullopt},
      {"POST", "/healthz", 405, "", "GET, HEAD"},
      {"GET", "/v1/chat/completions", 405, "", "POST"},
      {"HEAD", "/v1/chat/completions", 405, "", "POST"},
      {"get", "/healthz", 405, "", "GET, HEAD"},  // methods are case-sensitive
      {"GET", "/healthz/", 404, not_found, std::nullopt},
      {"GET", "/v1/Models", 404, not_found, std::nullopt},
      {"OPTIONS", "/nowhere", 404, not_found, std::nullopt},
  };
  const auto handler = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    FakeRequest request(c.method, c.target);
    auto response = testing::serve(handler, request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(field(response, "allow"), c.allow);
    // The content type is checked only for 404s, the one case here with a JSON body.
    if (c.status == 404) {
      EXPECT_EQ(field(response, "content-type"), "application/json");
    }
  }
}

TEST(Router, TheGuardStandsInFrontOfRoutesTheFallbackAndThe405) {
  // Refuses everything, so an existing route, a missing path and a method that does not fit must
  // all give the same 403.
  const auto handler = table([](const http::Request&) {
    return std::optional<ApiError>(api_error(ErrorCode::Forbidden, "requests from web pages are refused"));
  });
  for (auto [method, target] : {std::pair{"GET", "/healthz"}, {"GET", "/missing"}, {"GET", "/v1/chat/completions"}}) {
    FakeRequest request(method, target);
    auto response = testing::serve(handler, request);
    EXPECT_EQ(response.status, 403u) << target;
    EXPECT_EQ(response.body,
              R"({"error":{"message":"requests from web pages are refused","type":"talvo_error","code":"forbidden"}})");
  }
}

}  // namespace
}  // namespace talvo::clientd
