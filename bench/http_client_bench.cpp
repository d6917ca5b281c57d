// The HTTPS client against h2load, in one run, on one local HTTP/2 TLS server (nghttpd with a
// self-signed certificate made here): requests per second and latency at 1 and 64 requests in
// flight, and the throughput of a streamed body. Both sides run one thread.
//
// Run by hand: build/bench/http_client_bench [requests at 1 in flight] [requests at 64] [streamed rounds]
// Needs nghttpd (Debian nghttp2-server) and h2load (nghttp2-client) on the PATH.
#include <talvo/http/client.h>
#include <talvo/testing/test_pki.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp is given this process's environment, so the children find nghttpd and h2load on the
// same PATH.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pki = talvo::testing;
using Clock = std::chrono::steady_clock;

// The size of the "small" file; measure counts any answer of another length as a failure.
constexpr std::size_t kSmallBody = 64;
// The "big" file is 64 MiB, and main writes it only when stream_rounds is above zero.
constexpr std::size_t kBigBody = 64u * 1024 * 1024;
// Set from the third argument; zero skips both the big file and the streamed part.
int stream_rounds = 4;

// One printed row; cpu_us stays 0 for h2load's rows, and print_row then leaves that column out.
struct Figures {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us = 0;  // the client's processor time per request (user and system), when known
};

// Whole-process figures, so the io_context thread's work counts too; measure uses the difference
// across its run.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Taken by value so the caller's order is left alone. The index is share times size, truncated and
// clamped. With 100 values, 0.5 picks index 50 and 0.99 picks index 99, the largest. An empty list
// gives 0.
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

// Runs `argv` with its standard output and error in `output`; gives its exit status, or -1.
int run(const std::vector<std::string>& argv, const fs::path& output) {
  // Descriptor 1 is opened on the file first and 2 is then duplicated from it, so both streams
  // land in the same file; the reverse order would send stderr to the old stdout.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The "p" variant searches PATH for args[0]; a failed spawn gives -1 without waiting.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal also gives -1, so the caller treats it like a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binding to port 0 lets the kernel choose a free loopback port, which is then read back and the
// socket closed so nghttpd can bind it.
std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Used as a readiness probe: true once something is listening on the port.
bool accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// nghttpd serving `root` over TLS on 127.0.0.1:`port`, stopped with the object.
class Server {
 public:
  Server(const fs::path& dir, std::uint16_t port) {
    std::string root = (dir / "www").string(), key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    std::string port_text = std::to_string(port), log = (dir / "nghttpd.log").string();
    // nghttpd takes the port, key and certificate as positional arguments after its options.
    std::vector<std::string> argv{"nghttpd", "-d", root, "--address=127.0.0.1", port_text, key, cert};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    // A failed spawn leaves pid_ at 0, so started() is false and the destructor does nothing.
    if (posix_spawnp(&pid_, "nghttpd", &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // Polls up to 200 times at 10 ms, about 2 s, and returns even if the port never accepts; main
    // checks accepts() again.
    for (int i = 0; pid_ != 0 && i < 200 && !accepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Server() {
    if (pid_ == 0) return;
    // SIGTERM and then waitpid, so the child is reaped before the directory is removed.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ != 0; }

 private:
  pid_t pid_ = 0;
};

// h2load's rate and its per-request latencies (from its log file).
std::optional<Figures> h2load(const fs::path& dir, const std::string& url, int requests, int in_flight) {
  fs::path output = dir / "h2load.out", log = dir / "h2load.log";
  // One client on one thread with in_flight streams on its connection, matching the client side's
  // single connection and thread.
  std::vector<std::string> argv{"h2load",
                                "-n",
                                std::to_string(requests),
                                "-c",
                                "1",
                                "-t",
                                "1",
                                "-m",
                                std::to_string(in_flight),
                                "--log-file=" + log.string(),
                                url};
  if (run(argv, output) != 0) return std::nullopt;
  std::string text = read_file(output);
  auto at = text.find(" req/s");
  if (at == std::string::npos) return std::nullopt;
  // The rate is the text between the last ", " before " req/s" and that marker; for "..., 12345.67
  // req/s" it reads 12345.67.
  auto comma = text.rfind(", ", at);
  Figures figures;
  figures.requests_per_second = std::stod(text.substr(comma + 2, at - comma - 2));
  std::vector<double> latencies;
  std::istringstream lines(read_file(log));
  // Each log line that yields three numbers gives its third as a latency in microseconds; any
  // other line is skipped.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    double start = 0, status = 0, micros = 0;
    if (fields >> start >> status >> micros) latencies.push_back(micros);
  }
  figures.p50_us = percentile(latencies, 0.50);
  figures.p99_us = percentile(latencies, 0.99);
  return figures;
}

// h2load's throughput for the big body, in MB/s.
std::optional<double> h2load_stream(const fs::path& dir, const std::string& url) {
  fs::path output = dir / "h2load.out";
  // Timed around the whole h2load process, so its start-up and handshake count against it. MB here
  // is 10^6 bytes: 4 rounds of 64 MiB, about 268 MB, in 0.5 s gives about 537 MB/s.
  auto started = Clock::now();
  if (run({"h2load", "-n", std::to_string(stream_rounds), "-c", "1", "-t", "1", "-m", "1", url}, output) != 0)
    return std::nullopt;
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return stream_rounds * (kBigBody / 1e6) / seconds;
}

// Only the URL is set; every other field keeps its default.
talvo::http::ClientRequest get(const std::string& url) {
  talvo::http::ClientRequest request;
  request.url = url;
  return request;
}

// `requests` fetches of `url`, `in_flight` at a time, on the client's io_context thread.
Figures measure(asio::io_context& io, const talvo::http::Client& client, const std::string& url, int requests,
                int in_flight) {
  // Every worker touches these. All the workers run on the io_context's one runner thread, and
  // they are read only after every future is ready.
  std::vector<double> latencies;
  latencies.reserve(requests);
  int started = 0;
  bool failed = false;
  auto worker = [&]() -> asio::awaitable<void> {
    while (started < requests) {
      // A worker claims a request before it awaits, so the workers together make exactly
      // `requests` fetches. When there are fewer requests than workers, the extra workers finish
      // at once.
      ++started;
      auto begin = Clock::now();
      auto answer = co_await client.fetch(get(url), 1 << 20);
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      // A failed fetch still adds its latency; only the stderr note marks it.
      if (!answer || answer->body.size() != kSmallBody) failed = true;
    }
  };
  auto begin = Clock::now();
  double cpu_begin = process_cpu_seconds();
  std::vector<std::future<void>> done;
  for (int i = 0; i < in_flight; ++i) done.push_back(asio::co_spawn(io, worker(), asio::use_future));
  // The calling thread blocks here while the runner thread drives the workers.
  for (auto& each : done) each.get();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  double cpu = process_cpu_seconds() - cpu_begin;
  if (failed) std::fprintf(stderr, "some requests failed\n");
  // Processor seconds are turned into microseconds per request.
  return {requests / seconds, percentile(latencies, 0.50), percentile(latencies, 0.99), cpu * 1e6 / requests};
}

double measure_stream(asio::io_context& io, const talvo::http::Client& client, const std::string& url) {
  auto begin = Clock::now();
  std::size_t total = asio::co_spawn(
                          io,
                          [&]() -> asio::awaitable<std::size_t> {
                            std::size_t bytes = 0;
                            for (int round = 0; round < stream_rounds; ++round) {
                              auto streamed = co_await client.send(get(url));
                              // A failed send ends every remaining round, keeping the bytes
                              // already counted.
                              if (!streamed) co_return bytes;
                              while (true) {
                                auto piece = co_await streamed->body.next();
                                // The loop stops on an error or on the end of the body, whichever
                                // `next` gives first.
                                if (!piece || !*piece) break;
                                bytes += (*piece)->size();
                              }
                            }
                            co_return bytes;
                          },
                          asio::use_future)
                          .get();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // A short total is only reported; the rate is still computed from the bytes that came.
  if (total != stream_rounds * kBigBody) std::fprintf(stderr, "the streamed body came short: %zu bytes\n", total);
  return total / 1e6 / seconds;
}

void print_row(const char* who, const Figures& figures) {
  std::printf("  %-8s %12.0f %10.1f %10.1f", who, figures.requests_per_second, figures.p50_us, figures.p99_us);
  if (figures.cpu_us > 0) std::printf(" %12.1f", figures.cpu_us);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults: 20,000 requests at 1 in flight and 100,000 at 64.
  int single = argc > 1 ? std::atoi(argv[1]) : 20000;
  int many = argc > 2 ? std::atoi(argv[2]) : 100000;
  if (argc > 3) stream_rounds = std::atoi(argv[3]);

  // mkdtemp fills in the X's in place, so the array then holds the directory's real path.
  char dir_template[] = "/tmp/talvo-http-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  fs::path dir(dir_template);
  auto key = pki::EcKey::generate(pki::Curve::P256);
  std::int64_t now = std::time(nullptr);
  // Valid from an hour back to a day ahead, so clock drift between the two sides does not matter.
  auto cert =
      pki::Certificate::self_signed(pki::CertificateSpec::leaf({{"CN", "localhost"}}, now - 3600, now + 86400), key);
  std::ofstream(dir / "key.pem") << key.private_key_pem();
  std::ofstream(dir / "cert.pem") << cert.pem();
  fs::create_directory(dir / "www");
  std::ofstream(dir / "www" / "small") << std::string(kSmallBody, 's');
  if (stream_rounds > 0) std::ofstream(dir / "www" / "big") << std::string(kBigBody, 'b');

  std::uint16_t port = free_port();
  int status = 0;
  {
    Server server(dir, port);
    if (!server.started() || !accepts(port)) {
      std::fprintf(stderr, "nghttpd did not start (install nghttp2-server)\n");
      status = 1;
    } else {
      std::string base = "https://127.0.0.1:" + std::to_string(port);
      talvo::http::PinnedServerKey pin;
      auto spki = key.public_key_der();
      // The pin is the SHA-256 of the key's DER public key, the key nghttpd serves with.
      SHA256(spki.data(), spki.size(), pin.spki_sha256.data());

      asio::io_context io;
      auto work = asio::make_work_guard(io);
      std::thread runner([&] { io.run(); });
      auto client =
          talvo::http::Client::build(io.get_executor(), {.connect_timeout = std::chrono::seconds(5), .trust = pin});
      if (!client) return 1;
      // A discarded round of 2,000 requests, 8 at a time.
      measure(io, *client, base + "/small", 2000, 8);  // connection, caches, allocator

      std::printf("HTTP/2 over TLS to nghttpd on 127.0.0.1, a %zu-byte body; one thread each\n", kSmallBody);
      std::printf("  %-8s %12s %10s %10s %12s\n", "", "requests/s", "p50 us", "p99 us", "cpu us/req");
      for (int in_flight : {1, 64}) {
        int requests = in_flight == 1 ? single : many;
        // h2load runs first and the client second, on the same server and file, so each row pair
        // compares like with like.
        auto reference = h2load(dir, base + "/small", requests, in_flight);
        Figures ours = measure(io, *client, base + "/small", requests, in_flight);
        std::printf("%d in flight (%d requests)\n", in_flight, requests);
        if (reference) print_row("h2load", *reference);
        print_row("client", ours);
        if (reference)
          std::printf("  client: %.0f%% of h2load's rate, p50 %+.1f us over h2load's\n",
                      100 * ours.requests_per_second / reference->requests_per_second, ours.p50_us - reference->p50_us);
      }
      if (stream_rounds > 0) {
        auto reference = h2load_stream(dir, base + "/big");
        double ours = measure_stream(io, *client, base + "/big");
        std::printf("streamed body of %zu MiB, %d times\n", kBigBody >> 20, stream_rounds);
        if (reference) std::printf("  h2load %10.0f MB/s\n", *reference);
        std::printf("  client %10.0f MB/s\n", ours);
      }
      // Replacing the client with an error destroys it while the runner thread still drives the
      // io_context, so its connection can close there; after the work guard goes, run() can
      // return.
      client = talvo::unexpected(talvo::Error("done"));  // releases the client and its connection
      work.reset();
      io.stop();
      runner.join();
    }
  }
  // The server's scope has ended by now, so nghttpd has already exited before its files are
  // removed.
  fs::remove_all(dir);
  return status;
}
