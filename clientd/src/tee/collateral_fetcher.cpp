/*
 * Retrieves Intel's TDX collateral for a quote over HTTP. fetch_collateral wraps the
 * callback-driven dcap::retrieve_collateral as an awaitable. Each GET the verifier asks for runs
 * as pccs_http_get on the caller's executor, and the final result is posted back to the awaiting
 * coroutine.
 */
#include "tee/collateral_fetcher.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

namespace talvo::clientd {
namespace {

namespace asio = boost::asio;

// Accepts only printable ASCII and tab; a value with any other byte, including non-ASCII, is left
// out of the headers.
bool shown_as_header_text(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

// The verifier's fetch: each GET a coroutine of its own on `executor`, its answer handed to the
// verifier's continuation, which starts the next document.
dcap::Fetch fetch_through(http::Client client, asio::any_io_executor executor) {
  return [client = std::move(client), executor = std::move(executor)](const std::string& url, dcap::FetchDone done) {
    asio::co_spawn(executor, pccs_http_get(client, url),
                   [done = std::move(done)](std::exception_ptr error, Result<CollateralAnswer> answer) {
                     // An exception escaping pccs_http_get becomes an ordinary failure, so the
                     // verifier's continuation gets a Result on both paths.
                     if (error) return done(fail("the collateral fetch failed: " + exception_text(error)));
                     done(std::move(answer));
                   });
  };
}

// Starts the verifier's retrieval and completes `handler` on its own executor once it is done.
template <class Handler>
void start_retrieval(Handler handler, asio::any_io_executor executor, const http::Client& client,
                     const std::string& base_url, const std::vector<std::uint8_t>& quote,
                     std::span<const std::uint8_t> root_der) {
  // Held behind a shared_ptr, so `finish` and the lambda it posts share the single handler instead
  // of each having to own it.
  auto waiting = std::make_shared<Handler>(std::move(handler));
  auto finish = [waiting](Result<dcap::Collateral> collateral) {
    auto handler_executor = asio::get_associated_executor(*waiting);
    // Posting to the handler's associated executor resumes the awaiting coroutine there, not
    // inside the verifier's callback.
    asio::post(handler_executor, [waiting, collateral = std::move(collateral)]() mutable {
      std::move (*waiting)(std::move(collateral));
    });
  };
  dcap::retrieve_collateral(base_url, quote, fetch_through(client, std::move(executor)), std::move(finish), root_der);
}

}  // namespace

std::map<std::string, std::string> collateral_headers(const http::Fields& fields) {
  std::map<std::string, std::string> headers;
  for (const auto& field : fields) {
    if (!shown_as_header_text(field.value)) continue;
    // Names are lower-cased, so names differing only in case collide and the later value wins:
    // Content-Type followed by content-type keeps the second.
    headers[lower_ascii(field.name)] = field.value;
  }
  return headers;
}

asio::awaitable<Result<CollateralAnswer>> pccs_http_get(http::Client client, std::string url) {
  http::ClientRequest request;
  request.url = std::move(url);
  // The body is capped at kMaxCollateralBodyBytes by the fetch itself.
  auto response = co_await client.fetch(std::move(request), kMaxCollateralBodyBytes);
  if (!response) co_return talvo::unexpected(response.error().error());
  CollateralAnswer answer;
  answer.status = static_cast<std::uint16_t>(response->status);
  answer.headers = collateral_headers(response->headers);
  answer.body.assign(response->body.begin(), response->body.end());
  co_return answer;
}

asio::awaitable<Result<dcap::Collateral>> fetch_collateral(http::Client client, std::string base_url,
                                                           std::vector<std::uint8_t> quote,
                                                           std::span<const std::uint8_t> root_der) {
  auto executor = co_await asio::this_coro::executor;
  // The initiation runs inside async_initiate, and the by-reference captures point at this
  // coroutine's parameters, which live until it resumes with the result.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<dcap::Collateral>)>(
      [&](auto handler) { start_retrieval(std::move(handler), executor, client, base_url, quote, root_der); },
      asio::use_awaitable);
}

}  // namespace talvo::clientd
