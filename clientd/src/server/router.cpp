#include "server/router.h"

#include <memory>

namespace talvo::clientd {

namespace {

struct Table {
  std::vector<Route> routes;
  Guard guard;

  const Route* find(std::string_view method, std::string_view path) const {
    for (const auto& route : routes) {
      if (route.path != path) continue;
      if (route.method == method || (route.method == "GET" && method == "HEAD")) return &route;
    }
    return nullptr;
  }

  // The methods served on `path`, as the `allow` field lists them; empty for an unknown path.
  std::string allowed_methods(std::string_view path) const {
    std::string allow;
    for (const auto& route : routes) {
      if (route.path != path) continue;
      if (!allow.empty()) allow += ", ";
      allow += route.method == "GET" ? "GET, HEAD" : route.method;
    }
    return allow;
  }
};

boost::asio::awaitable<void> send(http::Responder& responder, http::Response response) {
  // A client that went away cannot be answered; nothing else is left to do for it.
  auto sent = co_await responder.send(std::move(response));
  (void)sent;
}

boost::asio::awaitable<void> dispatch(std::shared_ptr<const Table> table, http::Request& request,
                                      http::Responder& responder) {
  // Awaited answers are built in locals first: g++ 12 miscompiles some temporaries inside co_await.
  if (auto refusal = table->guard(request)) {
    http::Response refused = api_error_response(*refusal);
    co_await send(responder, std::move(refused));
    co_return;
  }
  if (const Route* route = table->find(request.method(), request.path())) {
    co_await route->handler(request, responder);
    co_return;
  }
  std::string allow = table->allowed_methods(request.path());
  if (!allow.empty()) {
    http::Response not_allowed{405, {{"allow", std::move(allow)}}, ""};
    co_await send(responder, std::move(not_allowed));
    co_return;
  }
  http::Response not_found = api_error_response(api_error(ErrorCode::NotFound, "no such route"));
  co_await send(responder, std::move(not_found));
}

}  // namespace

http::Response api_error_response(const ApiError& error) {
  auto answer = api_error_answer(error);
  return http::Response{answer.status, {{"content-type", std::string(answer.content_type)}}, std::move(answer.body)};
}

http::Handler build_route_table(std::vector<Route> routes, Guard guard) {
  auto table = std::make_shared<const Table>(Table{std::move(routes), std::move(guard)});
  // The lambda is no coroutine itself: the coroutine gets its own copy of the table, so it never
  // refers to a lambda object that may be gone before it ends.
  return [table](http::Request& request, http::Responder& responder) { return dispatch(table, request, responder); };
}

}  // namespace talvo::clientd
