#include "server/chat_route.h"

#include "server/router.h"

namespace talvo::clientd {

boost::asio::awaitable<void> chat_completions(std::shared_ptr<AppState> app, http::Request& request,
                                              http::Responder& responder) {
  (void)app;
  // The body is read first, under the route's limit, as the chat road reads it: an oversized or
  // broken body is refused before anything else.
  auto body = co_await request.read_body(kRequestBodyLimit);
  http::Response response;
  if (!body && body.error().kind == http::BodyErrorKind::too_large)
    response = api_error_response(api_error(ErrorCode::PayloadTooLarge, "the request body is too large"));
  else if (!body)
    response = api_error_response(invalid_request(body.error().message));
  else
    response = http::Response{
        501, {{"content-type", "text/plain; charset=utf-8"}}, "chat completions are not served by this build yet\n"};
  auto sent = co_await responder.send(std::move(response));
  (void)sent;
}

}  // namespace talvo::clientd
