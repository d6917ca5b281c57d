// The HTTPS client: one curl multi handle per client, driven by the Asio runtime.
//
// A Client is a shared reference: copies share one client with its connection pool, the last copy
// releases it, and a request in flight keeps its client alive. Every request is a coroutine on the
// caller's executor; the multi handle and all its transfers live on one strand of the executor
// given at build, reached by posting, so callers on any thread need no lock. The client has no
// thread of its own and never blocks a runtime thread (curl resolves names on its own helper
// thread with the operating system's resolver).
//
// What every client does: HTTP/2 when the server offers it through ALPN, HTTP/1.1 otherwise (and
// always for http:// URLs: never HTTP/2 without TLS); connections pooled and HTTP/2 streams
// multiplexed per client, a request waiting for a connection being set up rather than opening
// another; only http and https URLs, redirects included; TLS 1.2 or 1.3; no header fields of its
// own beyond what HTTP needs (host, content-length): curl's "Accept: */*", "Expect:
// 100-continue" and form content type are never sent, and no User-Agent unless the request has
// one; bodies are handed over as they came (no content decoding).
//
// Cancelling the awaiting coroutine (its Asio cancellation slot, as first_of and with_timeout of
// the runtime do) aborts the transfer and ends the wait with a Cancelled error.
#pragma once

#include <talvo/error.h>
#include <talvo/http/client_error.h>
#include <talvo/http/fields.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace talvo::http {

namespace detail {
class ClientCore;
class Transfer;
}  // namespace detail

// Server certificates and host names verified against the operating system's trust store.
struct SystemTrust {};

// Server certificates and host names verified against these certificates (PEM, one or more)
// instead of the system's store. For tests: the daemon always uses the system store.
struct TrustAnchors {
  std::string pem{};
};

// Exactly one server key is accepted: the one whose DER SubjectPublicKeyInfo has this SHA-256.
// The certificate carrying it is not checked otherwise (self-signed, expired, not yet valid or for
// another host name is accepted); a certificate with any other key is refused as a connection
// failure. The handshake still proves that the server holds the key's private half.
struct PinnedServerKey {
  std::array<std::uint8_t, 32> spki_sha256{};
};

using ServerTrust = std::variant<SystemTrust, TrustAnchors, PinnedServerKey>;

struct ClientOptions {
  // Longest time to establish a connection: name resolution, TCP, the proxy and the TLS
  // handshake. None: curl's default of 300 s.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Longest wait for the next piece of the answer, head or body, from the moment the request is
  // sent; restarts with every piece that arrives. Time during which a streamed body's reader has
  // not taken what arrived does not count. None: no limit.
  std::optional<std::chrono::milliseconds> read_timeout{};
  // Longest time for the whole request, from its start until the body has been read. None: no
  // limit.
  std::optional<std::chrono::milliseconds> total_timeout{};
  // 0: a redirect is never followed, the 3xx answer reaches the caller as it is. Otherwise at most
  // this many redirects are followed; one more fails the request.
  unsigned max_redirects = 0;
  // One proxy for every request (a URL of scheme http, https, socks4, socks4a, socks5 or socks5h,
  // or "host[:port]" for http); the proxy environment variables are then ignored, NO_PROXY
  // included. None: proxies from the environment as curl reads them (HTTPS_PROXY, HTTP_PROXY,
  // ALL_PROXY, NO_PROXY, each also in lower case; http_proxy in lower case only).
  std::optional<std::string> proxy{};
  ServerTrust trust = SystemTrust{};
};

enum class HttpVersion { Http1_0, Http1_1, Http2 };

// The bytes of a request body, held by reference counting: a body given as shared bytes is sent
// from those bytes, never copied, so that one body sent many times is held once.
class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}                // NOLINT: implicit
  RequestBody(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}  // NOLINT
  RequestBody(const char* bytes) : RequestBody(std::string(bytes)) {}                                // NOLINT: implicit

  // Never a null pointer, also when empty: curl would read a null body from standard input.
  std::string_view view() const noexcept { return bytes_ ? std::string_view(*bytes_) : std::string_view("", 0); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }

  friend bool operator==(const RequestBody& body, std::string_view bytes) noexcept { return body.view() == bytes; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

struct ClientRequest {
  std::string method = "GET";
  // An absolute http or https URL.
  std::string url{};
  // Sent in this order. A field with an empty value is sent empty.
  Fields headers{};
  // Sent with a content-length for every method but GET and HEAD (for GET only when not empty).
  RequestBody body{};
};

struct ResponseHead {
  int status = 0;
  HttpVersion version = HttpVersion::Http1_1;
  // As received (HTTP/2 names are in lower case), trailers not included.
  Fields headers{};
  // The URL that answered: the request's, or the last redirect's target.
  std::string url{};
};

// An answer read whole.
struct ClientResponse : ResponseHead {
  std::string body{};
};

// The body of a streamed answer, read piece by piece. While the reader has not taken what
// arrived, the transfer is paused (for HTTP/2, the stream's flow-control window stays closed), so
// a slow reader holds the server back instead of making the client buffer without bound. Dropping
// the reader before the end aborts the transfer. Move-only; one read at a time.
class BodyReader {
 public:
  BodyReader() = default;
  explicit BodyReader(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
  BodyReader(BodyReader&& other) noexcept;
  BodyReader& operator=(BodyReader&& other) noexcept;
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;
  ~BodyReader();

  // The next piece of the body (never empty), or nothing at its end. Fails with a Body error
  // ("error reading response body for url (…)": the connection broke, the read time-out or total
  // time-out passed) or Cancelled; after the end or a failure every further call gives the same.
  boost::asio::awaitable<HttpResult<std::optional<std::string>>> next();

  // The rest of the body, at most `limit` bytes. Fails with a Body error ("error decoding response
  // body for url (…)") when it cannot be read or is longer than `limit`, or Cancelled.
  boost::asio::awaitable<HttpResult<std::string>> read_all(std::size_t limit);

 private:
  void abandon() noexcept;

  std::shared_ptr<detail::Transfer> transfer_;
  bool finished_ = false;
};

// An answer whose head has arrived, with its body still to read.
struct StreamedResponse : ResponseHead {
  BodyReader body;
};

class Client {
 public:
  // A client whose transfers run on a strand of `executor`, which must outlive the client and
  // every request. Fails with "cannot build the HTTPS client" over the reason: a proxy text it
  // cannot use (the text itself is not shown: it may hold a password), a time-out that is not
  // positive, or curl without a multi handle.
  static Result<Client> build(boost::asio::any_io_executor executor, ClientOptions options);

  // Sends `request` and reads the whole answer, whatever its status (see error_for_status).
  // Fails with Build, Connect or Request (no answer head), Body (head arrived, the body could not
  // be read or is longer than `body_limit` bytes: "error decoding response body for url (…)") or
  // Cancelled.
  boost::asio::awaitable<HttpResult<ClientResponse>> fetch(ClientRequest request, std::size_t body_limit) const;

  // Sends `request` and completes as soon as the answer's head has arrived (after the redirects
  // the client follows). Fails with Build, Connect, Request or Cancelled.
  boost::asio::awaitable<HttpResult<StreamedResponse>> send(ClientRequest request) const;

  // True when both handles share one client.
  friend bool operator==(const Client& a, const Client& b) noexcept { return a.core_ == b.core_; }

 private:
  explicit Client(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace talvo::http
