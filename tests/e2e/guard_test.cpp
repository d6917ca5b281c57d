// The local-request guard against the running daemon: one table of requests over HTTP/1.1 and
// h2c, for each configuration of allowed_hosts and allow_remote.
#include "daemon_process.h"
#include "server_test_support.h"

#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace talvo::e2e {
namespace {

using http::testing::RawClient;

// Error messages the daemon puts in the forbidden body. The first is for any Origin header, and
// the second for a Host the configuration does not admit.
constexpr std::string_view kFromWebPages = "requests from web pages are refused";
constexpr std::string_view kBadHost = "unexpected Host header";

// With the defaults, a case expects a 200 answer from /healthz over HTTP/1.1; only refusals set
// the status and message.
struct GuardCase {
  std::string name;
  std::string config;  // the key of the configuration below
  // The head of an HTTP/1.1 request after its request line ("" for none), or, for h2c, the
  // authority's host (the daemon's port follows it).
  std::string head;
  bool h2 = false;
  std::string target = "/healthz";
  unsigned status = 200;
  // Read only when the status is not 200.
  std::string_view message = {};  // of a refusal
};

// For example, forbidden(kBadHost) is {"error":{"message":"unexpected Host
// header","type":"talvo_error","code":"forbidden"}}.
std::string forbidden(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":"talvo_error","code":"forbidden"}})";
}

TEST(GuardE2E, RequestsAreAdmittedOrRefusedByOriginHostAndConfiguration) {
  // The value is appended to each daemon's configuration; the key is what each case names in its
  // config field.
  const std::map<std::string, std::string> configs = {
      {"loopback", ""},
      {"host and port", "allowed_hosts = [\"myhost:8080\"]\n"},
      {"host, remote", "allowed_hosts = [\"myhost\", \"::1\"]\nallow_remote = true\n"},
      {"remote", "allow_remote = true\n"},
  };
  // Origin is judged before Host: "origin before a bad host" expects the Origin message. Without a
  // Host header, an absolute-form target is admitted but an origin-form one is refused.
  const std::vector<GuardCase> cases = {
      {"origin", "loopback", "host: localhost\r\norigin: http://localhost\r\n", false, "/healthz", 403, kFromWebPages},
      {"empty origin", "loopback", "host: localhost\r\norigin:\r\n", false, "/healthz", 403, kFromWebPages},
      {"origin before a bad host", "loopback", "host: evil.example\r\norigin: null\r\n", false, "/healthz", 403,
       kFromWebPages},
      {"origin on no route", "loopback", "host: localhost\r\norigin: http://a\r\n", false, "/nothing", 403,
       kFromWebPages},
      {"upper case with port", "loopback", "host: LOCALHOST:9090\r\n"},
      {"IPv4 loopback with port", "loopback", "host: 127.0.0.1:9090\r\n"},
      {"bracketed IPv6 with port", "loopback", "host: [::1]:9090\r\n"},
      {"bracketed IPv6", "loopback", "host: [::1]\r\n"},
      {"another loopback address", "loopback", "host: 127.0.0.2\r\n", false, "/healthz", 403, kBadHost},
      {"trailing dot", "loopback", "host: localhost.\r\n", false, "/healthz", 403, kBadHost},
      {"long IPv6 form", "loopback", "host: [0:0:0:0:0:0:0:1]\r\n", false, "/healthz", 403, kBadHost},
      {"unbracketed IPv6", "loopback", "host: ::1\r\n", false, "/healthz", 403, kBadHost},
      {"a rebinding name", "loopback", "host: attacker.example:9090\r\n", false, "/healthz", 403, kBadHost},
      {"an empty host", "loopback", "host:\r\n", false, "/healthz", 403, kBadHost},
      {"no host, origin form", "loopback", "", false, "/healthz", 403, kBadHost},
      {"no host, absolute form", "loopback", "", false, "http://localhost:9090/healthz"},
      {"a host beyond ASCII, absolute form", "loopback", "host: local\x80host\r\n", false,
       "http://localhost:9090/healthz"},
      {"a host beyond ASCII, origin form", "loopback", "host: local\x80host\r\n", false, "/healthz", 403, kBadHost},
      {"h2 authority", "loopback", "localhost", true},
      {"h2 rebinding authority", "loopback", "attacker.example", true, "/healthz", 403, kBadHost},
      {"allowed host with its port", "host and port", "host: myhost:8080\r\n"},
      {"allowed host without the port", "host and port", "host: myhost\r\n", false, "/healthz", 403, kBadHost},
      {"allowed host with another port", "host and port", "host: myhost:9090\r\n", false, "/healthz", 403, kBadHost},
      {"loopback beside the list", "host and port", "host: localhost\r\n"},
      {"allowed bare host with a port", "host, remote", "host: myhost:8080\r\n"},
      {"allowed unbracketed ::1", "host, remote", "host: ::1\r\n"},
      {"remote not beyond the list", "host, remote", "host: other.example\r\n", false, "/healthz", 403, kBadHost},
      {"remote any host", "remote", "host: other.example\r\n"},
      {"remote empty host", "remote", "host:\r\n"},
      {"remote h2 authority", "remote", "other.example", true},
  };

  talvo::testing::TempDir dir;
  // Gives each configuration a folder of its own, daemon1 to daemon4, so no daemon reuses
  // another's files.
  int folders = 0;
  // Compared with the table's size at the end, so a case naming a configuration absent from the
  // map is caught instead of silently skipped.
  std::size_t checked = 0;  // every case names one of the configurations
  for (const auto& [name, extra] : configs) {
    SCOPED_TRACE(name);
    DaemonFolder folder(dir.path() / ("daemon" + std::to_string(++folders)));
    // No gateway listens there: the daemon warns and serves all the same.
    folder.write_config("http://127.0.0.1:1", extra);
    auto daemon = DaemonProcess::start(folder);
    ASSERT_TRUE(daemon);
    // Only h2 cases need the port as text, to complete their authority; for example, "localhost"
    // becomes "localhost:40123".
    const std::string port = std::to_string(daemon->endpoint().port());
    for (const auto& c : cases) {
      if (c.config != name) continue;
      SCOPED_TRACE(c.name);
      ++checked;
      const std::string body = c.status == 200 ? std::string(R"({"status":"ok"})") : forbidden(c.message);
      if (c.h2) {
        http::testing::H2Client client(daemon->endpoint().port());
        const auto id = client.request("GET", c.target, {}, std::nullopt, false, c.head + ":" + port);
        ASSERT_TRUE(client.run_until([&] { return client.finished(id); }, std::chrono::milliseconds(10'000)));
        EXPECT_EQ(client.answers[id].status, c.status);
        EXPECT_EQ(client.answers[id].body, body);
        continue;
      }
      RawClient client(daemon->endpoint().port());
      // A head of "" sends the request line with no Host at all. Connection: close lets the answer
      // be read to the end of the connection.
      ASSERT_TRUE(client.send("GET " + c.target + " HTTP/1.1\r\n" + c.head + "connection: close\r\n\r\n"));
      auto answer = client.read_answer(false, std::chrono::milliseconds(10'000));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, body);
    }
    // Each daemon is stopped before the next configuration starts its own.
    EXPECT_EQ(daemon->stop(), 0);
  }
  EXPECT_EQ(checked, cases.size());
}

}  // namespace
}  // namespace talvo::e2e
