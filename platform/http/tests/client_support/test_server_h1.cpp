// The test server's HTTP/1.1: requests one after another on a connection, bodies by
// content-length, answers with a content-length or chunked.
#include "test_server_internal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace talvo::http::testing::detail {

namespace asio = boost::asio;

namespace {

// A head that still lacks its blank line after more than 64 KiB ends the connection.
constexpr std::size_t kHeadLimit = 64 * 1024;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Parses the head in `text` (without its closing blank line). False when it is no request.
bool parse_head(std::string_view text, ServerRequest& request) {
  std::size_t line_end = text.find("\r\n");
  std::string_view line = text.substr(0, line_end);
  std::size_t first = line.find(' ');
  // The request line splits at its first and last space: "GET /a?b HTTP/1.1" gives method GET and
  // target /a?b; the version text is not checked, and the request is taken as HTTP/1.1.
  std::size_t second = line.rfind(' ');
  if (first == std::string_view::npos || second == first) return false;
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  request.version = HttpVersion::Http1_1;
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = text.find("\r\n", start);
    std::string_view field =
        text.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = field.find(':');
    // Lines without a colon are skipped; the last field has no CRLF after it, so npos takes the
    // rest of the text.
    if (colon == std::string_view::npos) continue;
    request.headers.push_back({std::string(trim(field.substr(0, colon))), std::string(trim(field.substr(colon + 1)))});
  }
  if (auto host = find_field(request.headers, "host")) request.authority = std::string(*host);
  return true;
}

class Http1Responder final : public Responder {
 public:
  Http1Responder(ServerStream& stream, bool head_only) : stream_(stream), head_only_(head_only) {}

  asio::awaitable<void> head(int status, Fields fields) override {
    head_sent_ = true;
    // A HEAD answer is not chunked since it carries no body; with a content-length given, body
    // bytes are written as they come.
    chunked_ = !find_field(fields, "content-length") && !head_only_;
    std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
    for (const auto& field : fields) text += fmt::format("{}: {}\r\n", field.name, field.value);
    if (chunked_) text += "transfer-encoding: chunked\r\n";
    text += "\r\n";
    bool written = co_await stream_.write_all(asio::buffer(text));
    if (!written) broken_ = true;
  }

  asio::awaitable<bool> write(std::string data) override {
    if (broken_) co_return false;
    // HEAD answers drop body bytes yet report success; empty pieces are skipped because a
    // zero-size chunk would end a chunked body.
    if (head_only_ || data.empty()) co_return true;
    // Each piece becomes one chunk with its size in hex: 10 bytes go out as "a\r\n", the data,
    // then "\r\n".
    if (chunked_) data = fmt::format("{:x}\r\n", data.size()) + data + "\r\n";
    bool written = co_await stream_.write_all(asio::buffer(data));
    if (!written) broken_ = true;
    co_return !broken_;
  }

  asio::awaitable<void> finish() override {
    // finish may be called twice, so the serve loop can call it after a handler that already
    // finished.
    if (finished_) co_return;
    finished_ = true;
    if (!chunked_ || broken_) co_return;
    bool written = co_await stream_.write_all(asio::buffer(std::string_view("0\r\n\r\n")));
    if (!written) broken_ = true;
  }

  // Discards whatever the client sends until a read returns 0, then marks the exchange broken so
  // later writes fail and the connection ends after the handler.
  asio::awaitable<void> until_gone() override {
    std::array<char, 4096> sink;
    while (!broken_) {
      std::size_t n = co_await stream_.read_some(asio::buffer(sink));
      if (n == 0) break;
    }
    broken_ = true;
  }

  void abort() override {
    broken_ = true;
    stream_.close();
  }

  bool head_sent() const { return head_sent_; }
  bool finished() const { return finished_; }
  bool broken() const { return broken_; }

 private:
  ServerStream& stream_;
  bool head_only_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  bool broken_ = false;
};

}  // namespace

asio::awaitable<void> serve_http1(ServerStream& stream, const Handler& handler) {
  std::string buffer;
  std::array<char, 16384> chunk;
  while (true) {
    std::size_t head_end;
    // buffer keeps bytes read past the previous request, so a pipelined next request is parsed
    // without another read.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kHeadLimit) co_return;
      std::size_t n = co_await stream.read_some(asio::buffer(chunk));
      if (n == 0) co_return;
      buffer.append(chunk.data(), n);
      // A TLS handshake record where a request should be: answer as HTTP servers do, at once.
      if (buffer.front() == '\x16') {
        co_await stream.write_all(asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n")));
        co_return;
      }
    }
    ServerRequest request;
    if (!parse_head(std::string_view(buffer).substr(0, head_end), request)) co_return;
    // Drops the head and its 4-byte blank line; what follows is body or the next request.
    buffer.erase(0, head_end + 4);
    std::size_t length = 0;
    if (auto field = find_field(request.headers, "content-length"))
      length = std::strtoull(std::string(*field).c_str(), nullptr, 10);
    while (buffer.size() < length) {
      std::size_t n = co_await stream.read_some(asio::buffer(chunk));
      if (n == 0) co_return;
      buffer.append(chunk.data(), n);
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    Http1Responder responder(stream, request.method == "HEAD");
    co_await handler(std::move(request), responder);
    // A broken exchange (client gone, abort or failed write) ends the connection instead of
    // reading another request.
    if (responder.broken()) co_return;
    // A handler that sent no head gets a 500; respond finishes the body itself, so the finish
    // below does nothing in that case.
    if (!responder.head_sent()) co_await responder.respond(500, Fields(), "the handler gave no answer");
    // Closes a chunked body the handler left open, so the next response starts on a message
    // boundary.
    co_await responder.finish();
    if (responder.broken()) co_return;
  }
}

}  // namespace talvo::http::testing::detail
