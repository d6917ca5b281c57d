// The local API's router: the route table, HEAD on the GET routes, 405 with `allow` for a known
// path asked with another method, the 404 fallback, and the guard in front of all of it.
#pragma once

#include "base/api_error.h"

#include <talvo/http/server.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::clientd {

// Every route shares the limit; only the chat handler reads a body.
inline constexpr std::size_t kRequestBodyLimit = 16 * 1024 * 1024;

// One route: a path matched exactly (case-sensitive) with its one method. A GET route answers
// HEAD too, with the same status and fields and no body.
struct Route {
  std::string method;
  std::string path;
  http::Handler handler;
};

// What stands in front of every answer, the 404 and the 405 included: nothing to let the request
// through, or the refusal to send.
using Guard = std::function<std::optional<ApiError>(const http::Request&)>;

// The whole answer an ApiError becomes: its status, content-type application/json, its body.
http::Response api_error_response(const ApiError& error);

// A handler that serves `routes` behind `guard`: a path of the table asked with another method
// gets 405 with an empty body and `allow` naming the path's methods ("GET, HEAD" for GET routes);
// any other path gets 404 not_found "no such route".
http::Handler build_route_table(std::vector<Route> routes, Guard guard);

}  // namespace talvo::clientd
