// The pieces of the application state that the chat road and the receipt exchange work with.
#pragma once

#include "chat/chat_context.h"
#include "server/app_state.h"

namespace talvo::clientd {

inline ChatContext chat_context_of(const AppState& app) {
  return ChatContext{app.agents, app.ledger,   app.state_changed, app.gateway,
                     app.prices, app.redactor, app.last_activity, app.blocking_pool};
}

}  // namespace talvo::clientd
