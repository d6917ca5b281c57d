// The link towards the gateway: its HTTPS clients, the endpoint every gateway request goes to,
// and what signed requests need (the deployment, the session key, the sub-account).
//
// Three kinds of client, all built once and shared, each keeping its own connection pool:
//   - the plain client verifies the gateway against the system's trust store; it fetches every
//     attestation and is the endpoint's client while no TEE has been attested;
//   - the collateral client fetches Intel's collateral for TDX quotes, under a total time-out;
//   - a pinned client, built after each accepted attestation, accepts exactly the server key the
//     attestation proved and speaks to the TEE's own TLS endpoint.
//
// The endpoint starts as (gateway_url, the plain client); only the attestation check replaces it,
// with (the attested tls_url, a pinned client). Once a TEE has been seen, tee_seen stays set and the
// check refuses to fall back to the unpinned gateway URL.
#pragma once

#include "base/guarded.h"
#include "config/config.h"

#include <talvo/dcap/collateral.h>
#include <talvo/error.h>
#include <talvo/http/client.h>
#include <talvo/protocol/session_key.h>
#include <talvo/protocol/signing.h>
#include <talvo/protocol/types.h>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace talvo::clientd {

// Where gateway requests go: a base URL (paths such as "/v1/pricing" are appended to it as they
// are) and the client that reaches it. The two change together: (gateway_url, the plain client)
// or (an attested tls_url, the pinned client built for that attestation).
struct Endpoint {
  std::string url;
  http::Client client;
};

// The last collateral that verified a quote, and when (the monotonic clock, taken right after it
// verified).
struct CachedCollateral {
  dcap::Collateral collateral;
  std::chrono::steady_clock::time_point fetched_at;
};

// Where TDX collateral comes from.
struct PccsClient {
  std::string url;      // tee_pccs_url of the configuration: the service's base URL
  http::Client client;  // the collateral client
  // Empty at start; only the attestation check reads or replaces it, holding the lock for a copy
  // or a replacement only (never across a fetch or a verification).
  Guarded<std::optional<CachedCollateral>> cache;
};

// Built once by the server set-up and shared by everything that talks to the gateway. The
// fields that never change are read without a lock; `endpoint` has its reader-writer lock and
// `tee_seen` is atomic.
struct Gateway {
  // The executor the clients run on (their transfers on strands of it); pinned clients are built
  // on it too.
  boost::asio::any_io_executor executor;
  PccsClient pccs;
  std::string gateway_url;           // as configured: no trailing "/"
  std::optional<std::string> proxy;  // as configured; every pinned client is built with it
  http::Client plain_client;
  Guarded<Endpoint, std::shared_mutex> endpoint;
  // Owns the session key, whose secret bytes are wiped when the Gateway goes, and signs under
  // the configured deployment and the sub-account.
  protocol::RequestSigner signer;
  // The receipt amount whose signature a queued job will make ahead of the next request
  // (sign_receipt_ahead); none while no such job is queued.
  Guarded<std::optional<protocol::Wei>> receipt_ahead{};
  // Set (sequentially consistent exchange) once an attestation check has accepted a Nitro or
  // TDX attestation, before it sets the endpoint; never cleared.
  std::atomic<bool> tee_seen{false};

  const protocol::Deployment& deployment() const noexcept { return signer.deployment(); }
  const protocol::Address& sub_account() const noexcept { return signer.sub_account(); }
  const protocol::SessionKey& session_key() const noexcept { return signer.key(); }
};

// The settings of each client (connect 15 s everywhere; the plain and pinned clients: read 600 s,
// no redirect followed; the collateral client: total 60 s, at most 10 redirects). A proxy, when
// given, carries every request of the client and the proxy environment variables are ignored;
// without one the environment's proxies apply.
http::ClientOptions plain_client_options(const std::optional<std::string>& proxy);
http::ClientOptions collateral_client_options(const std::optional<std::string>& proxy);
http::ClientOptions pinned_client_options(const protocol::Hash32& pin, const std::optional<std::string>& proxy);

// The plain and collateral clients on `executor` (which must outlive the Gateway), the endpoint
// (gateway_url, the plain client), `session_key` taken over, tee_seen false. Sends nothing. Fails
// with the HTTPS client's error when a client cannot be built (a proxy text it refuses).
Result<std::shared_ptr<Gateway>> build_gateway(boost::asio::any_io_executor executor, const Config& config,
                                               protocol::SessionKey session_key, const protocol::Address& sub_account);

// The collateral client and tee_pccs_url with an empty cache. Fails as build_gateway does.
Result<PccsClient> build_pccs_client(boost::asio::any_io_executor executor, const Config& config);

// A client whose TLS accepts a server only when the SHA-256 of its certificate's DER
// SubjectPublicKeyInfo equals `pin`: the certificate is not checked otherwise (self-signed,
// expired or issued for another host is accepted), while the handshake still proves that the
// server holds the key's private half. A server with another key is refused before anything is
// sent, as a Connect failure. Fails with the HTTPS client's error.
Result<http::Client> build_pinned_client(boost::asio::any_io_executor executor, const protocol::Hash32& pin,
                                         const std::optional<std::string>& proxy);

// A copy of the current endpoint's URL and a handle to its client. Cannot fail.
Endpoint current_endpoint(const Gateway& gateway);

// Replaces the current endpoint as a whole: readers see the old pair or the new one, never a mix.
// The old client lives on only while requests that copied it are still running.
void set_endpoint(Gateway& gateway, Endpoint endpoint);

}  // namespace talvo::clientd
