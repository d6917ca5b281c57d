// Serves GET /healthz with a tiny JSON body on the HTTP server (HTTP/1.1 and h2c), for the
// load generators of bench/http_server_bench.sh: http_server_bench_healthz [port [threads]].
// Prints the bound port on its first line and serves until SIGINT or SIGTERM, then shuts down
// gracefully.
#include <talvo/http/server.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace talvo::http;

int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;

  asio::io_context io(static_cast<int>(threads));
  auto listener = listen_on(io.get_executor(), {asio::ip::make_address("127.0.0.1"), port});
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  Handler healthz = [](Request& request, Responder& responder) -> asio::awaitable<void> {
    unsigned status = request.path() == "/healthz" ? 200 : 404;
    Response answer{status, {{"content-type", "application/json"}}, status == 200 ? R"({"status":"ok"})" : ""};
    co_await responder.send(std::move(answer));
  };
  auto server = Server::create(std::move(*listener), healthz);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", (*server)->local_endpoint().port());
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([server = *server](const boost::system::error_code&, int) { server->shutdown(); });
  asio::co_spawn(
      io, [server = *server]() -> asio::awaitable<void> { co_await server->serve(); },
      [&](std::exception_ptr) {
        signals.cancel();
        io.stop();
      });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  return 0;
}
