// The local API as the serve task serves it: the four routes, the fallback and the 405 answers,
// all behind the local-request guard.
#pragma once

#include "server/app_state.h"

#include <talvo/http/server.h>

#include <memory>

namespace talvo::clientd {

// GET (and HEAD) /healthz, /v1/models and /v1/agent/status, POST /v1/chat/completions; every
// other path 404 not_found "no such route"; a known path with another method 405 with `allow`.
// The guard reads `origin`, `host` and the authority against the configuration's allowed_hosts
// and allow_remote before anything else answers.
http::Handler build_router(std::shared_ptr<AppState> app);

}  // namespace talvo::clientd
