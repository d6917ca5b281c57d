#include "server/chat_route.h"

#include "chat/chat_handler.h"
#include "server/chat_context_of.h"

namespace talvo::clientd {

boost::asio::awaitable<void> chat_completions(std::shared_ptr<AppState> app, http::Request& request,
                                              http::Responder& responder) {
  ChatContext context = chat_context_of(*app);
  co_await chat_completions(std::move(context), request, responder);
}

}  // namespace talvo::clientd
