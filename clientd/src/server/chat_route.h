// POST /v1/chat/completions: the chat road's entry on the router.
#pragma once

#include "server/app_state.h"

#include <talvo/http/server.h>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace talvo::clientd {

// The chat road (chat/chat_handler.h) on the pieces of `app` it works with.
boost::asio::awaitable<void> chat_completions(std::shared_ptr<AppState> app, http::Request& request,
                                              http::Responder& responder);

}  // namespace talvo::clientd
