// What the server tests share: a server on 127.0.0.1 port 0 run by two threads, a blocking
// HTTP/1.1 client with time-outs over a plain socket, and an h2c client on nghttp2's client
// session, with a writer of raw HTTP/2 frames for clients that break the rules.
#pragma once

#include <talvo/http/server.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <talvo/testing/sockets.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvo::http::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Raises this process's soft descriptor limit (which a program it starts afterwards inherits) for
// a test that needs `needed` descriptors; false when the hard limit is lower. On Windows sockets
// are handles, with no per-process limit to raise.
inline bool allow_descriptors(std::uint64_t needed) {
#ifdef _WIN32
  (void)needed;
  // There is nothing to raise, so the answer is always true.
  return true;
#else
  const auto wanted = static_cast<rlim_t>(needed);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Only the soft limit is raised, and never above the hard one. With soft 1024 and hard 4096,
  // needed 10000 returns false and changes nothing.
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
#endif
}

// Short time-outs, so that the tests of time-outs take a fraction of a second.
inline ServerOptions quick_options() {
  // The server uses these defaults unless a test passes its own ServerOptions.
  ServerOptions options;
  options.header_timeout = 2s;
  options.idle_timeout = 5s;
  options.body_timeout = 30s;  // generous: the body tests move 16 MiB bodies, slowly under sanitizers
  options.write_timeout = 5s;
  options.accept_retry_delay = 20ms;
  return options;
}

// Runs a Server on its own io_context with several threads. served_ is fulfilled when the serve()
// coroutine ends, whether it returned or threw, so served_within reports whether serve() has
// finished.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = quick_options(), int threads = 2)
      : work_(asio::make_work_guard(io_)) {
    auto listener = listen_on(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(listener.has_value());
    // The listener moves into the Server, so the port is read back from the server afterwards.
    auto created = Server::create(std::move(*listener), std::move(handler), options);
    EXPECT_TRUE(created.has_value());
    server_ = *created;
    port_ = server_->local_endpoint().port();
    // The coroutine holds its own shared_ptr copy, so the Server lives until serve() ends. The
    // completion handler ignores the exception and fulfils served_ in both cases.
    asio::co_spawn(
        io_, [server = server_]() -> asio::awaitable<void> { co_await server->serve(); },
        [this](std::exception_ptr) { served_.set_value(); });
    // Threads start only after co_spawn, so serve() is already queued when the first run() begins.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Shutdown comes first so serve() can finish, with at most 10 s of waiting. Then the guard is
  // dropped, the context stopped and the threads joined, so no handler runs after the members are
  // gone.
  ~TestServer() {
    server_->shutdown();
    served_future_.wait_for(10s);
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  asio::io_context& io() { return io_; }
  // Whether serve() has completed within `timeout`.
  bool served_within(std::chrono::milliseconds timeout) {
    return served_future_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  // io_ is declared before work_ because work_ is initialised from it. served_ is declared before
  // served_future_ because its initialiser calls get_future.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::promise<void> served_;
  std::future<void> served_future_ = served_.get_future();
  std::vector<std::thread> threads_;
};

// A parsed HTTP/1.1 answer.
struct Answer {
  unsigned status = 0;
  Fields fields;
  std::string body;
  // Set from beast's keep_alive(), which follows the version and the connection field.
  bool keep_alive = true;
};

// A blocking client over a plain socket; every wait has a time-out, so no test hangs.
class RawClient {
 public:
  // The connect blocks and its outcome is kept in connected_. TCP_NODELAY makes small test writes
  // go out at once instead of being held back.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    talvo::testing::set_socket_option(fd_, IPPROTO_TCP, TCP_NODELAY, 1);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  bool connected() const { return connected_; }
  talvo::testing::NativeSocket fd() const { return fd_; }
  void close() {
    if (fd_ != talvo::testing::kNoSocket) talvo::testing::close_socket(fd_);
    fd_ = talvo::testing::kNoSocket;
  }
  // A small receive buffer makes the kernel hold less of a streamed answer, so a server writer
  // fills up sooner.
  void shrink_receive_buffer(int bytes) { talvo::testing::set_socket_option(fd_, SOL_SOCKET, SO_RCVBUF, bytes); }

  // Sends all of `data`; false when the connection failed.
  bool send(std::string_view data) {
    while (!data.empty()) {
      // Partial sends loop on the rest. A return of zero or less ends the call with false.
      auto n = ::send(fd_, data.data(), static_cast<int>(data.size()), talvo::testing::kNoSigpipe);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what arrives within `timeout` into pending(); false when the server closed the
  // connection (or it failed) or nothing came.
  bool receive(std::chrono::milliseconds timeout) {
    // One poll and at most one recv of up to 64 KiB per call. A readable socket that yields 0 or
    // an error marks the peer as closed.
    pollfd p{fd_, POLLIN, 0};
    if (talvo::testing::poll_sockets(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[64 * 1024];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      peer_closed_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // The next answer, parsed from what arrived; nothing when none came whole within `timeout`.
  std::optional<Answer> read_answer(bool to_head = false, std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(to_head);
    parser.eager(true);
    std::size_t used = 0;
    for (;;) {
      boost::system::error_code ec;
      // Feeds the bytes not yet used. put may take only part of them, so the loop goes on until
      // the parser is done or stops making progress.
      while (used < pending_.size() && !parser.is_done()) {
        auto n = parser.put(asio::buffer(pending_.data() + used, pending_.size() - used), ec);
        used += n;
        // need_more is not a failure: it only means more bytes must arrive first.
        if (ec == boost::beast::http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) return std::nullopt;
        // No bytes taken and no error means these bytes can't advance the parser, so it waits for
        // more.
        if (n == 0) break;
      }
      if (parser.is_done()) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      // On a timeout the answer is missing. When the peer closed, put_eof lets an answer whose
      // body ends at the close complete.
      if (!receive(left)) {
        if (!peer_closed_) return std::nullopt;
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return std::nullopt;
        break;
      }
    }
    // Only the bytes the parser used are erased, so the start of a following pipelined answer
    // stays in pending_.
    pending_.erase(0, used);
    Answer answer;
    const auto& message = parser.get();
    answer.status = message.result_int();
    for (const auto& field : message)
      answer.fields.push_back({std::string(field.name_string()), std::string(field.value())});
    answer.body = message.body();
    answer.keep_alive = message.keep_alive();
    return answer;
  }

  // Whether the server closes the connection within `timeout` (bytes that come first are kept).
  bool closed_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!peer_closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      receive(left);
    }
    return true;
  }

  // Returned by reference so that H2Client and RawH2 can consume the received bytes in place.
  std::string& pending() { return pending_; }
  bool peer_closed() const { return peer_closed_; }

 private:
  talvo::testing::NativeSocket fd_ = talvo::testing::kNoSocket;
  bool connected_ = false;
  bool peer_closed_ = false;
  std::string pending_;
};

// "GET {path} HTTP/1.1" with a host field and `extra` lines ("name: value\r\n" each).
inline std::string get_request(std::string_view path, std::string_view extra = {}) {
  // E.g. ("/x", "a: b\r\n") gives "GET /x HTTP/1.1\r\nhost: localhost\r\na: b\r\n\r\n".
  return "GET " + std::string(path) + " HTTP/1.1\r\nhost: localhost\r\n" + std::string(extra) + "\r\n";
}

// ---- HTTP/2

// One HTTP/2 frame as bytes.
inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
  // Builds the 9-byte header: 24-bit big-endian length, type, flags, then the stream id in four
  // bytes with the top bit cleared. An empty SETTINGS frame on stream 0 is nine bytes with only
  // the type byte nonzero.
  std::string frame;
  auto length = payload.size();
  frame += static_cast<char>((length >> 16) & 0xff);
  frame += static_cast<char>((length >> 8) & 0xff);
  frame += static_cast<char>(length & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  frame += static_cast<char>((stream >> 24) & 0x7f);
  frame += static_cast<char>((stream >> 16) & 0xff);
  frame += static_cast<char>((stream >> 8) & 0xff);
  frame += static_cast<char>(stream & 0xff);
  frame += payload;
  return frame;
}

// The fixed client preface an h2c prior-knowledge connection must send before its first frame.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A header block encoded with HPACK, for hand-written HEADERS frames.
class HeaderEncoder {
 public:
  // The 4096 is the deflater's dynamic table size.
  HeaderEncoder() { nghttp2_hd_deflate_new(&deflater_, 4096); }
  ~HeaderEncoder() { nghttp2_hd_deflate_del(deflater_); }
  // Each nghttp2_nv points into the caller's strings, which outlive the call. The output is sized
  // to the deflate bound and then cut to the bytes written; an error gives an empty block.
  std::string encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), nva.data(),
                                   nva.size());
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

// Decodes the header blocks a server sends, in order (HPACK keeps state across them).
class HeaderDecoder {
 public:
  HeaderDecoder() { nghttp2_hd_inflate_new(&inflater_); }
  ~HeaderDecoder() { nghttp2_hd_inflate_del(inflater_); }
  // The fields of one whole header block.
  std::vector<std::pair<std::string, std::string>> decode(std::string_view block) {
    std::vector<std::pair<std::string, std::string>> fields;
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    auto left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) return fields;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return fields;
      }
      // Stops when the inflater neither consumed input nor finished, so a truncated block cannot
      // loop forever.
      if (n == 0 && left == 0) return fields;
    }
  }

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// ---- Raw HTTP/2 frames, for clients that break the rules

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;
};

// Takes the whole frames off the front of `bytes`.
inline std::vector<Frame> take_frames(std::string& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 9) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    // The header is there but not all of its payload, so parsing stops here.
    if (bytes.size() - at < 9 + length) break;
    Frame frame;
    frame.type = byte(3);
    frame.flags = byte(4);
    frame.stream = static_cast<std::int32_t>(((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8));
    frame.payload = bytes.substr(at + 9, length);
    frames.push_back(std::move(frame));
    at += 9 + length;
  }
  bytes.erase(0, at);
  return frames;
}

// Reads four big-endian bytes at offset: 0 for the code of an RST_STREAM, 4 for a GOAWAY, whose
// code follows the last-stream id. The payload must hold offset + 4 bytes.
inline std::uint32_t error_code_of(const Frame& frame, std::size_t offset = 0) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(frame.payload[offset + i]); };
  return (std::uint32_t{b(0)} << 24) | (std::uint32_t{b(1)} << 16) | (std::uint32_t{b(2)} << 8) | b(3);
}

// HTTP/2 frame type codes; the next line holds flag bits, where END_STREAM and ACK share 0x1.
inline constexpr std::uint8_t kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoaway = 0x7, kContinuation = 0x9;
inline constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;

// A client speaking raw frames: preface, empty SETTINGS, and the ACK of the server's SETTINGS.
class RawH2 {
 public:
  // Waits up to 2 s for the server's SETTINGS, then sends the ACK whether or not they came.
  explicit RawH2(std::uint16_t port) : raw(port) {
    raw.send(std::string(kPreface) + h2_frame(kSettings, 0, 0, ""));
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!settings_seen && std::chrono::steady_clock::now() < deadline) pull(50ms);
    raw.send(h2_frame(kSettings, kAck, 0, ""));
  }
  // Receives what comes within `timeout` and sorts it into the counters below.
  void pull(std::chrono::milliseconds timeout) {
    if (!raw.receive(timeout)) return;
    for (auto& frame : take_frames(raw.pending())) {
      if (frame.type == kSettings && !(frame.flags & kAck)) settings_seen = true;
      if (frame.type == kHeaders) {
        ++answered;  // the server sends no padding, priority or CONTINUATION for its short answers
        for (const auto& [name, value] : decoder.decode(frame.payload))
          if (name == ":status") statuses[frame.stream] = static_cast<unsigned>(std::stoi(value));
      }
      if (frame.type == kRstStream && error_code_of(frame) == NGHTTP2_REFUSED_STREAM) ++refused;
      if (frame.type == kGoaway) goaway_error = error_code_of(frame, 4);
    }
  }
  // On deadline or peer close it returns the final done(), so a condition met by the last pull
  // still counts.
  bool pull_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline || raw.peer_closed()) return done();
      pull(20ms);
    }
    return true;
  }

  RawClient raw;
  HeaderEncoder encoder;
  HeaderDecoder decoder;
  bool settings_seen = false;
  int answered = 0;
  int refused = 0;
  std::map<std::int32_t, unsigned> statuses;
  // Holds the error code of the latest GOAWAY; empty until one arrives.
  std::optional<std::uint32_t> goaway_error;
};

// What one stream of an H2Client received.
struct H2Answer {
  unsigned status = 0;
  Fields fields;
  std::string body;
  // Set only by on_close; finished() reads it.
  bool closed = false;
  // 0 for a normal close, otherwise the code of the RST_STREAM that ended the stream.
  std::uint32_t error_code = 0;
};

// An h2c client (prior knowledge) on nghttp2's client session, driven by run_until().
class H2Client {
 public:
  // The callbacks get this as user data, so the object must stay at one address. Copying is
  // deleted, and no move is declared. nghttp2 copies the callback set, so it can be deleted right
  // away. Nothing goes on the wire until run_until flushes the preface and the queued SETTINGS.
  explicit H2Client(std::uint16_t port) : raw_(port) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;
  ~H2Client() { nghttp2_session_del(session_); }

  // Submits a request; the body, when given, is sent whole (or, with `hold_body`, only its first
  // half until release_body()).
  std::int32_t request(std::string method, std::string path, Fields fields = {},
                       std::optional<std::string> body = std::nullopt, bool hold_body = false,
                       std::string authority = "localhost") {
    // The pseudo-headers come first, then the caller's fields. nva points into all, which lives
    // until nghttp2_submit_request has copied it.
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method}, {":scheme", "http"}, {":path", path}, {":authority", authority}};
    for (auto& field : fields) all.emplace_back(field.name, field.value);
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : all)
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    // The BodySource is kept in sources_ under the stream id, because read_body reads from it long
    // after this call returns.
    auto source = std::make_unique<BodySource>();
    nghttp2_data_provider provider{};
    if (body) {
      source->data = std::move(*body);
      source->held = hold_body;
      provider.source.ptr = source.get();
      provider.read_callback = read_body;
    }
    // Without a provider, the HEADERS frame itself ends the stream.
    auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
    sources_[id] = std::move(source);
    return id;
  }
  // Lets read_body go past the half and wakes the deferred stream.
  void release_body(std::int32_t id) {
    sources_[id]->held = false;
    nghttp2_session_resume_data(session_, id);
  }
  // Only queues the frame; it is sent at the next flush.
  void reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }

  // Sends and receives until `done()` holds; false when `timeout` passed or the connection
  // ended first.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!flush()) return done();
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (raw_.receive(std::min(left, 20ms))) {
        auto& pending = raw_.pending();
        auto n =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size());
        if (n < 0) return done();
        // mem_recv takes all of the input unless it fails, so the whole buffer can be cleared.
        pending.clear();
      } else if (raw_.peer_closed()) {
        closed_ = true;
        return done();
      }
    }
  }
  // answers[id] creates an empty entry for an unknown id, so an unknown stream reads as not
  // finished.
  bool finished(std::int32_t id) { return answers[id].closed; }
  bool closed() const { return closed_; }

  std::map<std::int32_t, H2Answer> answers;
  bool goaway = false;
  std::uint32_t goaway_error = 0;
  nghttp2_session* session() { return session_; }
  RawClient& raw() { return raw_; }

 private:
  struct BodySource {
    std::string data;
    std::size_t offset = 0;
    bool held = false;
  };

  // Drains mem_send until it has nothing left. Each chunk lives in session memory only until the
  // next call, so it is written out first.
  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!raw_.send({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)})) return false;
    }
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto& body = *static_cast<BodySource*>(source->ptr);
    // While held, only half the data is available. For 200000 bytes, reads stop at offset 100000
    // and return DEFERRED until release_body. EOF is flagged once offset reaches the full size, so
    // an empty body ends on the first read.
    auto available = body.held ? body.data.size() / 2 : body.data.size();
    if (body.offset >= available && body.held) return NGHTTP2_ERR_DEFERRED;
    auto n = std::min(length, available - body.offset);
    std::memcpy(buf, body.data.data() + body.offset, n);
    body.offset += n;
    if (body.offset == body.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
    // The stream's entry is created by its first header. :status is parsed into status and every
    // other field, trailers included, is appended to fields.
    auto& answer = static_cast<H2Client*>(self)->answers[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status")
      answer.status = static_cast<unsigned>(std::stoi(v));
    else
      answer.fields.push_back({n, v});
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* self) {
    static_cast<H2Client*>(self)->answers[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self) {
    auto& answer = static_cast<H2Client*>(self)->answers[id];
    answer.closed = true;
    answer.error_code = code;
    return 0;
  }
  // Records only GOAWAY frames, keeping the code of the latest one.
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      static_cast<H2Client*>(self)->goaway = true;
      static_cast<H2Client*>(self)->goaway_error = frame->goaway.error_code;
    }
    return 0;
  }

  RawClient raw_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<BodySource>> sources_;
  bool closed_ = false;
};

}  // namespace talvo::http::testing
