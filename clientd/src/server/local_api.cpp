#include "server/local_api.h"

#include "server/chat_route.h"
#include "server/guard.h"
#include "server/handlers.h"
#include "server/router.h"

#include <utility>

namespace talvo::clientd {

namespace {

GuardedRequest guarded_view(const http::Request& request) {
  GuardedRequest view;
  view.has_origin = http::find_field(request.fields(), "origin").has_value();
  view.host = http::find_field(request.fields(), "host");
  if (request.authority()) view.authority = std::string_view(*request.authority());
  return view;
}

// A handler of the table that needs the application state: the lambda hands its copy of the
// state to the coroutine, which keeps it for as long as it runs.
using AppHandler = boost::asio::awaitable<void> (*)(std::shared_ptr<AppState>, http::Request&, http::Responder&);

http::Handler with_app(std::shared_ptr<AppState> app, AppHandler handler) {
  return [app = std::move(app), handler](http::Request& request, http::Responder& responder) {
    return handler(app, request, responder);
  };
}

}  // namespace

http::Handler build_router(std::shared_ptr<AppState> app) {
  std::vector<Route> routes;
  routes.push_back({"GET", "/healthz", healthz});
  routes.push_back({"GET", "/v1/models", with_app(app, list_models)});
  routes.push_back({"GET", "/v1/agent/status", with_app(app, agent_status)});
  routes.push_back({"POST", "/v1/chat/completions", with_app(app, chat_completions)});
  std::shared_ptr<const Config> config = app->config;
  Guard guard = [config = std::move(config)](const http::Request& request) {
    return guard_local_request(*config, guarded_view(request));
  };
  return build_route_table(std::move(routes), std::move(guard));
}

}  // namespace talvo::clientd
