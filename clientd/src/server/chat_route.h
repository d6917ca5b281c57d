// POST /v1/chat/completions: the chat road's entry on the router.
#pragma once

#include "server/app_state.h"

#include <talvo/http/server.h>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace talvo::clientd {

// Until the chat road is part of the build: the body read under kRequestBodyLimit (413
// payload_too_large "the request body is too large" over it, 400 invalid_request when it cannot be
// read), then 501 with a plain-text explanation.
boost::asio::awaitable<void> chat_completions(std::shared_ptr<AppState> app, http::Request& request,
                                              http::Responder& responder);

}  // namespace talvo::clientd
