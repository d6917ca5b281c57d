// The HTTP/1.1 side of the server against a running server: keep-alive, pipelining, HEAD, the
// body limit with its two refusals, streamed answers, and what the handler is told.
#include "server_test_support.h"

namespace talvo::http::testing {
namespace {

// 16 MiB, or 16777216 bytes: the limit passed to read_body, which the 413 texts quote.
constexpr std::size_t kLimit = 16 * 1024 * 1024;

// Version text placed in the describing handler's answer.
std::string protocol_name(Protocol protocol) {
  switch (protocol) {
    case Protocol::http1_0: return "1.0";
    case Protocol::http1_1: return "1.1";
    case Protocol::http2: return "2";
  }
  return "?";
}

// Answers with what it was told: "method path target authority protocol body-size", or with
// 413/400 and the server's text when the body cannot be read.
Handler describing_handler() {
  return [](Request& request, Responder& responder) -> asio::awaitable<void> {
    auto body = co_await request.read_body(kLimit);
    if (!body) {
      // A too_large error maps to 413; any other body error, such as broken chunking, maps to 400.
      unsigned status = body.error().kind == BodyErrorKind::too_large ? 413 : 400;
      Response answer{status, {{"content-type", "text/plain"}}, body.error().message};
      co_await responder.send(std::move(answer));
      co_return;
    }
    // For example, GET /two?x=1 over HTTP/1.1 with no authority and no body gives "GET /two
    // /two?x=1 - 1.1 0".
    std::string text = std::string(request.method()) + " " + std::string(request.path()) + " " +
                       std::string(request.target()) + " " + request.authority().value_or("-") + " " +
                       protocol_name(request.protocol()) + " " + std::to_string(body->size());
    Response answer{200, {{"content-type", "text/plain"}}, text};
    co_await responder.send(std::move(answer));
  };
}

TEST(ServerHttp1, KeepAliveServesRequestsOneAfterAnotherOnOneConnection) {
  TestServer server(describing_handler());
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  for (const char* path : {"/one", "/two?x=1", "/three"}) {
    ASSERT_TRUE(client.send(get_request(path)));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_TRUE(answer->keep_alive);
    // The path is the target up to '?', so "/two?x=1" expects "GET /two /two?x=1 - 1.1 0".
    EXPECT_EQ(answer->body,
              "GET " + std::string(path).substr(0, std::string(path).find('?')) + " " + path + " - 1.1 0");
  }
  // All three requests used a single connection.
  EXPECT_EQ(server.server().open_connections(), 1u);
}

TEST(ServerHttp1, PipelinedRequestsAreAnsweredInTheirOrder) {
  TestServer server(describing_handler());
  RawClient client(server.port());
  // Four requests in one send: a GET, a POST with a 5-byte content-length body, a chunked POST
  // carrying one 3-byte chunk and a terminator, and another GET.
  std::string requests =
      get_request("/a") + "POST /b HTTP/1.1\r\nhost: localhost\r\ncontent-length: 5\r\n\r\nhello" +
      "POST /c HTTP/1.1\r\nhost: localhost\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
      get_request("/d");
  ASSERT_TRUE(client.send(requests));
  // Answers come back in sending order, with body sizes 0, 5, 3 and 0.
  for (const char* expected : {"GET /a /a - 1.1 0", "POST /b /b - 1.1 5", "POST /c /c - 1.1 3", "GET /d /d - 1.1 0"}) {
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, expected);
  }
}

TEST(ServerHttp1, AnUnreadShortBodyIsSkippedForTheNextRequest) {
  // The handler never reads the body.
  TestServer server([](Request& request, Responder& responder) -> asio::awaitable<void> {
    Response answer{200, {}, std::string(request.path())};
    co_await responder.send(std::move(answer));
  });
  RawClient client(server.port());
  // The 4-byte body must be skipped so that "/next" is read as the next request line.
  ASSERT_TRUE(client.send("POST /skip HTTP/1.1\r\nhost: x\r\ncontent-length: 4\r\n\r\nbody" + get_request("/next")));
  auto first = client.read_answer();
  auto second = client.read_answer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "/skip");
  EXPECT_EQ(second->body, "/next");
}

TEST(ServerHttp1, HeadGetsTheStatusAndFieldsWithoutTheBody) {
  TestServer server([](Request&, Responder& responder) -> asio::awaitable<void> {
    Response answer{200, {{"content-type", "application/json"}}, R"({"status":"ok"})"};
    co_await responder.send(std::move(answer));
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send("HEAD /healthz HTTP/1.1\r\nhost: localhost\r\n\r\n" + get_request("/healthz")));
  auto head = client.read_answer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  // 15 is the length of the JSON body the GET would carry.
  EXPECT_EQ(find_field(head->fields, "content-length"), "15");
  EXPECT_EQ(head->body, "");
  // Had the HEAD answer carried the body, this answer would not parse.
  auto get = client.read_answer();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, R"({"status":"ok"})");
}

TEST(ServerHttp1, Http10ClosesAfterTheAnswerUnlessAskedToKeepAlive) {
  TestServer server(describing_handler());
  RawClient plain(server.port());
  // An HTTP/1.0 request with neither host nor connection fields.
  ASSERT_TRUE(plain.send("GET /x HTTP/1.0\r\n\r\n"));
  auto answer = plain.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /x /x - 1.0 0");
  // Without keep-alive, HTTP/1.0 closes after the answer.
  EXPECT_TRUE(plain.closed_within(2000ms));

  RawClient kept(server.port());
  ASSERT_TRUE(kept.send("GET /x HTTP/1.0\r\nconnection: keep-alive\r\n\r\n"));
  answer = kept.read_answer();
  ASSERT_TRUE(answer);
  // Asking for keep-alive gets it echoed back, and the connection takes a second request.
  EXPECT_EQ(find_field(answer->fields, "connection"), "keep-alive");
  ASSERT_TRUE(kept.send("GET /y HTTP/1.0\r\nconnection: keep-alive\r\n\r\n"));
  EXPECT_TRUE(kept.read_answer());
}

TEST(ServerHttp1, AbsoluteAndAuthorityFormTargetsGiveTheAuthority) {
  TestServer server(describing_handler());
  struct Case {
    std::string target;
    std::string expected;
  };
  // Absolute form gives the path from the URL and host:port as authority. Userinfo stays in the
  // authority and an empty path becomes "/". Authority form gives an empty path, hence the double
  // space, and "*" has no authority.
  std::vector<Case> cases = {
      {"http://localhost:9090/v1/models?a=b",
       "GET /v1/models http://localhost:9090/v1/models?a=b localhost:9090 1.1 0"},
      {"http://user@[::1]:9090", "GET / http://user@[::1]:9090 user@[::1]:9090 1.1 0"},
      {"localhost:9090", "GET  localhost:9090 localhost:9090 1.1 0"},
      {"*", "GET * * - 1.1 0"},
  };
  RawClient client(server.port());
  for (const auto& c : cases) {
    // No host field is sent, so the authority comes from the target alone.
    ASSERT_TRUE(client.send("GET " + c.target + " HTTP/1.1\r\n\r\n"));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->body, c.expected);
  }
}

// The body limit: an announced length over it is refused before any body byte is sent, a
// chunked body when its bytes pass it, and broken framing is a 400.
TEST(ServerHttp1, BodyOverTheLimitIs413AndBrokenFramingIs400) {
  TestServer server(describing_handler());
  {
    RawClient client(server.port());
    // One byte over kLimit; refused on the announced length alone.
    ASSERT_TRUE(client.send("POST /chat HTTP/1.1\r\nhost: x\r\ncontent-length: 16777217\r\n\r\n"));
    auto answer = client.read_answer();  // no body byte was sent
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413u);
    EXPECT_EQ(answer->body, "the request body of 16777217 bytes is over the limit of 16777216 bytes");
    // The unsent body would remain on the connection, so the refusal also closes it.
    EXPECT_FALSE(answer->keep_alive);
  }
  {
    RawClient client(server.port());
    ASSERT_TRUE(
        client.send("POST /chat HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 16777217\r\n\r\n"));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413u) << "no 100 Continue for a body that will be refused";
  }
  {
    RawClient client(server.port());
    // A 1 MiB chunk; its size line "100000" is 1048576 in hex.
    std::string chunk(1024 * 1024, 'a');
    std::string request = "POST /chat HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n";
    ASSERT_TRUE(client.send(request));
    bool refused = false;
    // Seventeen chunks would total 17 MiB, past the 16 MiB limit; the loop stops early once any
    // answer bytes arrive.
    for (int i = 0; i < 17 && !refused; ++i) {
      if (!client.send("100000\r\n" + chunk + "\r\n")) break;
      refused = client.receive(0ms);
    }
    // The terminator is sent whatever happened, and its result is ignored since the server may
    // already have closed.
    client.send("0\r\n\r\n");
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413u);
    EXPECT_EQ(answer->body, "the request body is over the limit of 16777216 bytes");
  }
  {
    RawClient client(server.port());
    // "zz" is not a hexadecimal chunk size, so the framing is broken.
    ASSERT_TRUE(client.send("POST /chat HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\nzz\r\nabc\r\n"));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400u);
    EXPECT_EQ(answer->body, "the request body's chunked encoding is malformed");
    EXPECT_FALSE(answer->keep_alive);
  }
  {
    RawClient client(server.port());
    // A body of exactly the limit, 16777216 bytes, is accepted.
    ASSERT_TRUE(client.send("POST /chat HTTP/1.1\r\nhost: x\r\ncontent-length: 16777216\r\n\r\n"));
    ASSERT_TRUE(client.send(std::string(kLimit, 'b')));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "POST /chat /chat - 1.1 16777216");
  }
}

TEST(ServerHttp1, ExpectContinueGetsContinueBeforeTheBody) {
  TestServer server(describing_handler());
  RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 3\r\n\r\n"));
  // 100 Continue must arrive before any body byte is sent.
  ASSERT_TRUE(client.receive(2000ms));
  EXPECT_EQ(client.pending(), "HTTP/1.1 100 Continue\r\n\r\n");
  // Clears the interim answer so that read_answer parses only the final one.
  client.pending().clear();
  ASSERT_TRUE(client.send("abc"));
  auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "POST /up /up - 1.1 3");
}

TEST(ServerHttp1, StreamedAnswerArrivesChunkedAndKeepsTheConnection) {
  TestServer server([](Request&, Responder& responder) -> asio::awaitable<void> {
    Fields fields{{"content-type", "text/event-stream"}};
    // Starting without a length makes the body go out chunked.
    auto started = co_await responder.start(200, std::move(fields));
    EXPECT_TRUE(started);
    // The empty middle piece must not end the body, since a zero-size chunk is the terminator; the
    // body is the other two pieces joined.
    std::array<std::string_view, 3> pieces{"data: 1\n\n", "", "data: 2\n\n"};
    for (auto piece : pieces) {
      auto written = co_await responder.write(piece);
      EXPECT_TRUE(written);
    }
    // Returning without finish() ends the body as finish() would.
  });
  RawClient client(server.port());
  // Two pipelined streamed requests: the second answer shows the connection survived the first.
  ASSERT_TRUE(client.send(get_request("/stream") + get_request("/stream")));
  for (int i = 0; i < 2; ++i) {
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(find_field(answer->fields, "transfer-encoding"), "chunked");
    EXPECT_EQ(answer->body, "data: 1\n\ndata: 2\n\n");
  }
}

TEST(ServerHttp1, AHandlerThatAnswersNothingOrThrowsGets500) {
  TestServer server([](Request& request, Responder& responder) -> asio::awaitable<void> {
    if (request.path() == "/throw") throw std::runtime_error("handler bug");
    if (request.path() == "/bad-field") {
      // A value holding CR LF would add a field of its own, so send refuses it and returns false.
      Response split{200, {{"x-split", "a\r\nset-cookie: b"}}, "x"};
      auto sent = co_await responder.send(std::move(split));
      EXPECT_FALSE(sent);
      // 99 is below the valid status range, so it is refused too.
      Response odd{99, {}, ""};
      auto odd_sent = co_await responder.send(std::move(odd));
      EXPECT_FALSE(odd_sent);
    }
    co_return;
  });
  RawClient client(server.port());
  for (const char* path : {"/nothing", "/throw", "/bad-field"}) {
    ASSERT_TRUE(client.send(get_request(path)));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 500u) << path;
    // The injected set-cookie never reaches the client.
    EXPECT_FALSE(find_field(answer->fields, "set-cookie"));
  }
}

TEST(ServerHttp1, FieldsOfTheServersOwnAreDroppedFromTheHandlersAnswer) {
  TestServer server([](Request&, Responder& responder) -> asio::awaitable<void> {
    // content-length and connection are the server's own: the real length 3 replaces "99" and
    // connection is dropped, while x-kept passes through.
    Response answer{201, {{"Content-Length", "99"}, {"connection", "upgrade"}, {"x-kept", "yes"}}, "abc"};
    co_await responder.send(std::move(answer));
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get_request("/")));
  auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201u);
  EXPECT_EQ(find_field(answer->fields, "content-length"), "3");
  EXPECT_FALSE(find_field(answer->fields, "connection"));
  EXPECT_EQ(find_field(answer->fields, "x-kept"), "yes");
  EXPECT_EQ(answer->body, "abc");
}

}  // namespace
}  // namespace talvo::http::testing
