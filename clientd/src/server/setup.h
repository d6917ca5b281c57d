// The server set-up: every start-up check that can refuse to run, then the listener, the
// application state, the background tasks and the serve task.
#pragma once

#include "config/config.h"
#include "server/app_state.h"
#include "tee/attestation_check.h"

#include <talvo/error.h>
#include <talvo/http/server.h>

#include <boost/asio/awaitable.hpp>

namespace talvo::clientd {

class Runtime;

// In this order, each step that fails ending the set-up with its error unchanged: the session
// key; the sub-account and the deployment text; the saved state; the gateway link; the custom
// redaction patterns; the agent table with its policies; the attestation check (judged by
// judge_start_attestation); the listener bound to `listen` and its address read back; the
// application state; one price load ("prices not loaded yet; will retry on the first request"
// with the field `error` when it fails, and no stop); the shutdown watch; the state-save,
// idle-receipt and re-attestation tasks; the router; the serve task. A set-up that stops leaves
// no task, no listener and no application state behind.
boost::asio::awaitable<Result<RunningServer>> setup_server(Config config, Runtime& runtime,
                                                           http::ServerOptions server_options = {});

// The start-up policy on the attestation check's outcome, with its log lines (target
// talvo_clientd::server):
//  - Invalid: stops with the error's display text, whatever require_tee says;
//  - Fetch: stops with its display text under require_tee, else warns "continuing without an
//    attestation" (field `error`) and goes on as for Unattested;
//  - Nitro: "the gateway is a verified AWS Nitro enclave; requests use TLS pinned to its attested
//    key" (pcr0, tls), then "tee_pcr0 is empty, so any enclave image is accepted; pin the
//    published PCR0" without a PCR0 pin;
//  - Tdx: "the gateway is a verified Intel TDX VM; requests use TLS pinned to its attested key"
//    (compose_hash, os_image, tcb, tls), then "Intel lists advisories for the gateway's platform"
//    (advisories) when there are any, then "tee_compose_hash and tee_os_image are empty, so any
//    app is accepted; pin the published ones" without app pins;
//  - Unattested, Other: stops with "the gateway does not attest to running in a TEE (require_tee
//    = true)" under require_tee, else warns "the gateway is not attested to run in a TEE; its
//    operator could read requests".
Result<void> judge_start_attestation(const AttestationOutcome& outcome, const Config& config);

}  // namespace talvo::clientd
