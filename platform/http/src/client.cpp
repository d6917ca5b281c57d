#include <talvo/http/client.h>

#include "client_core.h"
#include "client_transfer.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

namespace talvo::http {

namespace asio = boost::asio;
using detail::Outcome;
using detail::Transfer;
using detail::Want;

namespace {

// Waits for `want` of `transfer` on the caller's executor.
asio::awaitable<Outcome> await_outcome(std::shared_ptr<Transfer> transfer, Want want) {
  try {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        [](auto handler, std::shared_ptr<Transfer> waited, Want wanted) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto executor = asio::get_associated_executor(handler);
          // Posted, never run in place: the transfer completes from inside curl's callbacks,
          // and the coroutine may come straight back with its next wait.
          waited->wait(
              wanted,
              [executor, handler = std::move(handler)](Outcome outcome) mutable {
                asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                  asio::get_associated_cancellation_slot(handler).clear();
                  std::move(handler)(std::move(outcome));
                });
              },
              slot);
        },
        asio::use_awaitable, transfer, want);
  } catch (const boost::system::system_error&) {
    // Asio refuses to start a wait in a coroutine that was cancelled already.
    transfer->abandon();
    Outcome outcome;
    outcome.error = transfer->cancelled_error(want);
    co_return outcome;
  }
}

// `error` with its first message replaced by `top` and its causes kept.
HttpError relabel(const HttpError& error, std::string top) {
  std::vector<std::string> causes = error.error().causes();
  if (causes.empty()) return HttpError(error.kind(), Error(std::move(top)), error.status());
  Error chain(causes.back());
  for (auto cause = causes.rbegin() + 1; cause != causes.rend(); ++cause) chain = chain.context(*cause);
  return HttpError(error.kind(), chain.context(std::move(top)), error.status());
}

}  // namespace

Result<Client> Client::build(asio::any_io_executor executor, ClientOptions options) {
  auto core = detail::ClientCore::build(std::move(executor), std::move(options));
  if (!core) return talvo::unexpected(std::move(core.error()));
  return Client(std::move(*core));
}

namespace {

asio::awaitable<HttpResult<ClientResponse>> read_whole(std::shared_ptr<Transfer> transfer) {
  Outcome outcome = co_await await_outcome(std::move(transfer), Want::Whole);
  if (outcome.error) co_return talvo::unexpected(std::move(*outcome.error));
  ClientResponse response;
  static_cast<ResponseHead&>(response) = std::move(outcome.head);
  response.body = std::move(outcome.data);
  co_return response;
}

asio::awaitable<HttpResult<StreamedResponse>> read_head(std::shared_ptr<Transfer> transfer) {
  Outcome outcome = co_await await_outcome(transfer, Want::Head);
  if (outcome.error) co_return talvo::unexpected(std::move(*outcome.error));
  StreamedResponse response;
  static_cast<ResponseHead&>(response) = std::move(outcome.head);
  response.body = BodyReader(std::move(transfer));
  co_return response;
}

template <class T>
asio::awaitable<HttpResult<T>> refused(HttpError error) {
  co_return talvo::unexpected(std::move(error));
}

}  // namespace

// Plain functions around their coroutines: the transfer is prepared (and a request that cannot be
// sent refused) at the call, and the request is moved only once.
asio::awaitable<HttpResult<ClientResponse>> Client::fetch(ClientRequest request, std::size_t body_limit) const {
  auto transfer = Transfer::make(core_, std::move(request), body_limit);
  if (!transfer) return refused<ClientResponse>(std::move(transfer.error()));
  return read_whole(std::move(*transfer));
}

asio::awaitable<HttpResult<StreamedResponse>> Client::send(ClientRequest request) const {
  auto transfer = Transfer::make(core_, std::move(request), std::nullopt);
  if (!transfer) return refused<StreamedResponse>(std::move(transfer.error()));
  return read_head(std::move(*transfer));
}

BodyReader::BodyReader(BodyReader&& other) noexcept
    : transfer_(std::move(other.transfer_)), finished_(other.finished_) {}

BodyReader& BodyReader::operator=(BodyReader&& other) noexcept {
  if (this != &other) {
    abandon();
    transfer_ = std::move(other.transfer_);
    finished_ = other.finished_;
  }
  return *this;
}

BodyReader::~BodyReader() { abandon(); }

void BodyReader::abandon() noexcept {
  if (!transfer_ || finished_) return;
  finished_ = true;
  try {
    transfer_->abandon();
  } catch (...) {
    // Out of memory for the post: the transfer then ends with its client.
  }
}

asio::awaitable<HttpResult<std::optional<std::string>>> BodyReader::next() {
  if (!transfer_) co_return std::optional<std::string>();
  Outcome outcome = co_await await_outcome(transfer_, Want::Piece);
  if (outcome.error) {
    finished_ = true;  // the transfer has ended, or been abandoned by a cancelled wait
    co_return talvo::unexpected(std::move(*outcome.error));
  }
  if (outcome.end) {
    finished_ = true;
    co_return std::optional<std::string>();
  }
  co_return std::optional<std::string>(std::move(outcome.data));
}

asio::awaitable<HttpResult<std::string>> BodyReader::read_all(std::size_t limit) {
  std::string body;
  const std::string top =
      fmt::format("error decoding response body for url ({})", transfer_ ? transfer_->display_url() : "");
  while (true) {
    auto piece = co_await next();
    if (!piece) co_return talvo::unexpected(relabel(piece.error(), top));
    if (!*piece) co_return body;
    if (body.size() + (*piece)->size() > limit) {
      abandon();
      co_return talvo::unexpected(HttpError(
          FailureKind::Body, Error(fmt::format("the body is longer than the limit of {} bytes", limit)).context(top)));
    }
    body += **piece;
  }
}

}  // namespace talvo::http
