// The daemon's memory per open stream: the real daemon in front of the gateway simulator's
// program, a thousand streamed chats held open at once (the simulator stalls each one after half
// of its events), and the daemon's resident memory then against its idle figure. Goal: at most
// 64 KiB per stream beyond the idle figure.
//
// Run by hand: build/release/bench/chat_streams_memory_bench [streams, default 1000]
#include "chat_daemon.h"
#include "server_test_support.h"

#include <talvo/testing/process_memory.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace talvo;

constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kOpenDeadline = std::chrono::minutes(2);

// One agent's stream: sent, read until its first event has come through the daemon, then held
// open (reading on) until the connection is closed from this side.
asio::awaitable<void> hold_stream(asio::ip::tcp::endpoint daemon, std::string body, std::atomic<int>& open) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  try {
    co_await stream.async_connect(daemon, asio::use_awaitable);
    bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/v1/chat/completions", 11);
    request.set(bhttp::field::host, daemon.address().to_string() + ":" + std::to_string(daemon.port()));
    request.set(bhttp::field::content_type, "application/json");
    request.body() = std::move(body);
    request.prepare_payload();
    co_await bhttp::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    bool counted = false;
    while (!parser.is_done()) {
      co_await bhttp::async_read_some(stream, buffer, parser, asio::use_awaitable);
      if (!counted && parser.get().body().find("data: ") != std::string::npos) {
        counted = true;
        open.fetch_add(1);
      }
    }
  } catch (const boost::system::system_error&) {
    // Closed from this side at the end of the run, or broken: the count says which streams came.
  }
}

long resident_kib(long pid) { return talvo::testing::process_memory_kib(pid, "VmRSS"); }

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (!http::testing::allow_descriptors(static_cast<std::uint64_t>(2 * streams + 256))) {
    std::fprintf(stderr, "the limit of open files is too low for %d streams\n", streams);
    return 1;
  }
  e2e::ChatDaemon daemon;
  if (!daemon.start()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.log().c_str());
    return 1;
  }
  const long pid = daemon.daemon().pid();
  // Warm up: the first streams make the buffers and pools every stream then reuses.
  for (int i = 0; i < 20; ++i) (void)daemon.chat(e2e::chat_body("warm up", R"("stream":true)"));
  std::this_thread::sleep_for(kSettle);
  const long idle = resident_kib(pid);

  std::atomic<int> open{0};
  long held = 0;
  {
    asio::io_context io;
    const std::string body = e2e::scenario_body("stall_stream", R"("stream":true)");
    for (int i = 0; i < streams; ++i)
      asio::co_spawn(io, hold_stream(daemon.daemon().endpoint(), body, open), asio::detached);
    std::thread agents([&] { io.run(); });
    const auto deadline = std::chrono::steady_clock::now() + kOpenDeadline;
    while (open.load() < streams && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(kSettle);
    held = resident_kib(pid);
    io.stop();
    agents.join();
  }  // the io_context takes the agents' connections with it
  const int opened = open.load();

  std::printf("streams open:          %d of %d\n", opened, streams);
  std::printf("daemon idle:           %ld KiB\n", idle);
  std::printf("daemon with streams:   %ld KiB\n", held);
  if (opened > 0)
    std::printf("per open stream:       %.1f KiB (goal <= 64 KiB)\n", static_cast<double>(held - idle) / opened);
  daemon.stop();
  return opened == streams ? 0 : 1;
}
