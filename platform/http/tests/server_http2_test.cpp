// The h2c side of the server against a running server: one handler seen the same over both
// protocols, many streams on one connection, HEAD, the body limit, and a stream reset mid-body.
#include "server_test_support.h"

#include <mutex>

namespace talvo::http::testing {
namespace {

// 16 * 1024 * 1024 = 16777216 bytes, the limit every read_body here passes. The body-limit test
// sends bodies one byte over it and exactly at it, and expects these numbers inside the refusal
// messages.
constexpr std::size_t kHttp2Limit = 16 * 1024 * 1024;

// Describes the request it got, leaving out what differs by protocol alone (the version, the
// host field against `:authority`).
Handler describing_http2_handler() {
  // A failed read is answered with 413 when the error kind is too_large and with 400 for any other
  // kind. The error's own message becomes the body, so a test can compare the server's wording.
  return [](Request& request, Responder& responder) -> asio::awaitable<void> {
    auto body = co_await request.read_body(kHttp2Limit);
    if (!body) {
      unsigned status = body.error().kind == BodyErrorKind::too_large ? 413 : 400;
      Response refusal{status, {{"content-type", "text/plain"}}, body.error().message};
      co_await responder.send(std::move(refusal));
      co_return;
    }
    // The line reads method, path, full target, the x-agent field ("-" when absent) and the body.
    // Path and target differ only by the query, e.g. "/v1/chat" against "/v1/chat?x=1".
    std::string text =
        std::string(request.method()) + " " + std::string(request.path()) + " " + std::string(request.target()) +
        " agent=" + std::string(find_field(request.fields(), "x-agent").value_or("-")) + " body=" + *body;
    Response answer{200, {{"content-type", "text/plain"}, {"x-seen", "yes"}}, text};
    co_await responder.send(std::move(answer));
  };
}

// Sends the same POST once over HTTP/1.1 and once over h2c to one server, then compares the two
// descriptions byte for byte.
TEST(ServerHttp2, TheSameHandlerSeesTheSameRequestOverBothProtocols) {
  TestServer server(describing_http2_handler());

  RawClient http1(server.port());
  ASSERT_TRUE(
      http1.send("POST /v1/chat?x=1 HTTP/1.1\r\nhost: localhost\r\nx-agent: a1\r\ncontent-length: 5\r\n\r\nhello"));
  auto one = http1.read_answer();
  ASSERT_TRUE(one);

  H2Client http2(server.port());
  auto id = http2.request("POST", "/v1/chat?x=1", {{"x-agent", "a1"}}, std::string("hello"));
  // run_until pumps the nghttp2 session. finished(id) turns true once the stream's close callback
  // has fired.
  ASSERT_TRUE(http2.run_until([&] { return http2.finished(id); }));
  const auto& two = http2.answers[id];

  EXPECT_EQ(one->status, 200u);
  EXPECT_EQ(two.status, 200u);
  EXPECT_EQ(one->body, "POST /v1/chat /v1/chat?x=1 agent=a1 body=hello");
  EXPECT_EQ(two.body, one->body);
  EXPECT_EQ(find_field(two.fields, "x-seen"), "yes");
  // "POST /v1/chat /v1/chat?x=1 agent=a1 body=hello" is 46 bytes. The expectation is that a whole
  // Response sent over HTTP/2 also gets a content-length field.
  EXPECT_EQ(find_field(two.fields, "content-length"), "46");
}

TEST(ServerHttp2, TheAuthorityAndProtocolOfAnHttp2Request) {
  TestServer server([](Request& request, Responder& responder) -> asio::awaitable<void> {
    // H2Client sends ":authority" as localhost by default and no host field, so the expected body
    // is "localhost h2 -".
    std::string text = request.authority().value_or("-") + " " + (request.protocol() == Protocol::http2 ? "h2" : "h1") +
                       " " + std::string(find_field(request.fields(), "host").value_or("-"));
    Response answer{200, {}, text};
    co_await responder.send(std::move(answer));
  });
  H2Client client(server.port());
  auto id = client.request("GET", "/healthz");
  ASSERT_TRUE(client.run_until([&] { return client.finished(id); }));
  EXPECT_EQ(client.answers[id].body, "localhost h2 -");
}

TEST(ServerHttp2, ManyStreamsOnOneConnectionAreAllAnswered) {
  TestServer server(describing_http2_handler());
  H2Client client(server.port());
  std::vector<std::int32_t> ids;
  // All 50 requests are submitted before the first run_until, so they leave together as separate
  // streams of the one session.
  for (int i = 0; i < 50; ++i) ids.push_back(client.request("GET", "/n/" + std::to_string(i)));
  ASSERT_TRUE(client.run_until(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.finished(id); }); }));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(client.answers[ids[i]].status, 200u);
    EXPECT_EQ(client.answers[ids[i]].body,
              "GET /n/" + std::to_string(i) + " /n/" + std::to_string(i) + " agent=- body=");
  }
  // A single open connection shows that all 50 streams shared it.
  EXPECT_EQ(server.server().open_connections(), 1u);
}

TEST(ServerHttp2, HeadGetsTheFieldsWithoutTheBody) {
  TestServer server([](Request&, Responder& responder) -> asio::awaitable<void> {
    Response answer{200, {{"content-type", "application/json"}}, R"({"status":"ok"})"};
    co_await responder.send(std::move(answer));
  });
  H2Client client(server.port());
  auto id = client.request("HEAD", "/healthz");
  ASSERT_TRUE(client.run_until([&] { return client.finished(id); }));
  EXPECT_EQ(client.answers[id].status, 200u);
  // The JSON body {"status":"ok"} is 15 bytes. The HEAD answer is expected to announce that length
  // while carrying no DATA bytes.
  EXPECT_EQ(find_field(client.answers[id].fields, "content-length"), "15");
  EXPECT_EQ(client.answers[id].body, "");
}

TEST(ServerHttp2, StreamedAnswerArrivesWhole) {
  TestServer server([](Request&, Responder& responder) -> asio::awaitable<void> {
    Fields fields{{"content-type", "text/event-stream"}};
    // start, write and finish are the streaming path used instead of send. Their results are
    // checked with EXPECT_TRUE on a server thread.
    auto started = co_await responder.start(200, std::move(fields));
    EXPECT_TRUE(started);
    for (int i = 0; i < 100; ++i) {
      auto written = co_await responder.write("data: " + std::to_string(i) + "\n\n");
      EXPECT_TRUE(written);
    }
    auto finished = co_await responder.finish();
    EXPECT_TRUE(finished);
  });
  H2Client client(server.port());
  auto id = client.request("GET", "/stream");
  ASSERT_TRUE(client.run_until([&] { return client.finished(id); }));
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "data: " + std::to_string(i) + "\n\n";
  EXPECT_EQ(client.answers[id].body, expected);
  // An error_code of 0 means the stream ended normally rather than by RST_STREAM.
  EXPECT_EQ(client.answers[id].error_code, 0u);
}

TEST(ServerHttp2, BodyOverTheLimitIs413WithOrWithoutAnnouncedLength) {
  TestServer server(describing_http2_handler());
  H2Client client(server.port());
  // Announced: refused before the body is read (the client's body is held back).
  auto announced = client.request("POST", "/chat", {{"content-length", "16777217"}}, std::string(16777217, 'a'), true);
  // Not announced: refused once the bytes pass the limit.
  auto unannounced = client.request("POST", "/chat", {}, std::string(kHttp2Limit + 1, 'b'));
  // Exactly 16777216 bytes without a content-length must pass, which shows the limit is inclusive.
  auto exact = client.request("POST", "/chat", {}, std::string(kHttp2Limit, 'c'));
  // The 60 s budget covers moving about 48 MiB over loopback, which is slow under sanitizers.
  ASSERT_TRUE(client.run_until(
      [&] { return client.finished(announced) && client.finished(unannounced) && client.finished(exact); }, 60000ms));
  EXPECT_EQ(client.answers[announced].status, 413u);
  EXPECT_EQ(client.answers[announced].body, "the request body of 16777217 bytes is over the limit of 16777216 bytes");
  EXPECT_EQ(client.answers[unannounced].status, 413u);
  EXPECT_EQ(client.answers[unannounced].body, "the request body is over the limit of 16777216 bytes");
  EXPECT_EQ(client.answers[exact].status, 200u);
  // The 200 answer echoes the whole body after the 30-byte prefix "POST /chat /chat agent=-
  // body=".
  EXPECT_EQ(client.answers[exact].body.size(), std::string("POST /chat /chat agent=- body=").size() + kHttp2Limit);
}

TEST(ServerHttp2, AStreamResetMidBodyFailsItsReadAndSparesTheConnection) {
  // The handler runs on a server thread, so seen is guarded by the same mutex the test thread
  // takes while it polls.
  std::mutex mutex;
  std::optional<BodyError> seen;
  TestServer server([&](Request& request, Responder& responder) -> asio::awaitable<void> {
    auto body = co_await request.read_body(kHttp2Limit);
    if (!body) {
      std::lock_guard lock(mutex);
      seen = body.error();
    }
    Response answer{200, {}, body ? *body : std::string("failed")};
    co_await responder.send(std::move(answer));
  });
  H2Client client(server.port());
  // With hold_body, read_body gives nghttp2 only the first 100000 of the 200000 bytes and then
  // defers. The stream therefore stays open mid-body.
  auto upload = client.request("POST", "/chat", {}, std::string(200000, 'x'), true);
  // A predicate that is never true turns run_until into a plain 200 ms pump of sends and receives.
  // Its false result is ignored.
  client.run_until([] { return false; }, 200ms);  // the first half of the body goes out
  // reset only queues an RST_STREAM with NGHTTP2_CANCEL. It goes out at the first flush of the
  // next run_until.
  client.reset(upload);
  auto after = client.request("POST", "/chat", {}, std::string("next"));
  ASSERT_TRUE(client.run_until([&] { return client.finished(after); }));
  // A new stream answered on the same session shows that the reset left the connection usable.
  EXPECT_EQ(client.answers[after].body, "next");
  // The failed read is recorded on a server thread, possibly after "next" was answered, so the
  // test polls for up to 2 s.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (seen || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mutex);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, BodyErrorKind::unreadable);
  EXPECT_EQ(seen->message, "the client reset the stream before the request body was complete");
}

}  // namespace
}  // namespace talvo::http::testing
