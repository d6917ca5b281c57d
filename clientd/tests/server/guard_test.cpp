/*
 * Checks the local-request guard through tables of cases, each named in the failure output by
 * SCOPED_TRACE. host_allowed gets a Config built by config_with; the cases expect loopback names
 * to be matched without regard to case, surrounding whitespace or port, while a listed host that
 * carries a port must match exactly. guard_local_request is expected to refuse any request with an
 * Origin before it looks at the host, to judge the Host header over the HTTP/2 authority, and to
 * fall back to the authority only when the Host is missing or not ASCII.
 */
#include "server/guard.h"

#include <gtest/gtest.h>

namespace talvo::clientd {
namespace {

// Every other Config member keeps its default.
Config config_with(std::vector<std::string> allowed_hosts, bool allow_remote) {
  Config config;
  config.allowed_hosts = std::move(allowed_hosts);
  config.allow_remote = allow_remote;
  return config;
}

// Wraps each case's host in quotes in the trace, so blank and whitespace-only hosts can be told
// apart in a failure.
TEST(HostAllowed, LoopbackNamesListedHostsAndRemote) {
  struct Case {
    std::vector<std::string> allowed;
    bool remote;
    const char* host;
    bool accepted;
  };
  // A non-empty allowed_hosts list outweighs allow_remote: with {"myhost"} and remote on, "other"
  // is still refused, while with an empty list and remote on even an empty host passes.
  const Case cases[] = {
      {{}, false, "LOCALHOST:9090", true},
      {{}, false, "localhost", true},
      {{}, false, "127.0.0.1:9090", true},
      {{}, false, "[::1]:9090", true},
      {{}, false, "[::1]", true},
      {{}, false, "[::1", true},
      {{}, false, " \tlocalhost:9090\r\n", true},
      {{}, false, "127.0.0.2", false},
      {{}, false, "localhost.", false},  // trailing dot
      {{}, false, "[0:0:0:0:0:0:0:1]", false},
      {{}, false, "::1", false},  // unbracketed: the host part is ":"
      {{}, false, "evil.example", false},
      {{}, false, "localhost.evil.example", false},  // a rebinding name
      {{}, false, "", false},
      {{"::1"}, false, "::1", true},
      {{"myhost"}, false, "myhost", true},
      {{"myhost"}, false, "MyHost:8080", true},
      {{"myhost:8080"}, false, "myhost:8080", true},
      {{"myhost:8080"}, false, "myhost", false},
      {{"myhost:8080"}, false, "myhost:9090", false},
      {{}, true, "anything.example", true},
      {{}, true, "", true},
      {{"myhost"}, true, "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("host \"") + c.host + "\"");
    EXPECT_EQ(host_allowed(config_with(c.allowed, c.remote), c.host), c.accepted);
  }
}

TEST(Guard, OriginFirstThenTheHostOrTheAuthority) {
  const Config config = config_with({}, false);
  const auto web = api_error(ErrorCode::Forbidden, "requests from web pages are refused");
  const auto host = api_error(ErrorCode::Forbidden, "unexpected Host header");
  struct Case {
    const char* name;
    // Its three members are, in order: whether an Origin header is present, the Host value, and
    // the HTTP/2 authority.
    GuardedRequest request;
    std::optional<ApiError> refusal;
  };
  // An empty Host counts as present and is judged as it is, so it refuses even when a good
  // authority follows.
  const Case cases[] = {
      {"loopback host", {false, "localhost:9090", std::nullopt}, std::nullopt},
      {"origin, even empty, with a good host", {true, "localhost", std::nullopt}, web},
      {"origin wins over a bad host", {true, "evil.example", std::nullopt}, web},
      {"no host and no authority", {false, std::nullopt, std::nullopt}, host},
      {"h2 authority without a host", {false, std::nullopt, "localhost:9090"}, std::nullopt},
      {"empty authority", {false, std::nullopt, ""}, host},
      {"non-ASCII host falls back to the authority", {false, "local\x80host", "127.0.0.1"}, std::nullopt},
      {"non-ASCII host and no authority", {false, "local\x80host", std::nullopt}, host},
      {"an empty host is used as it is", {false, "", "localhost"}, host},
      {"the host wins over the authority", {false, "evil.example", "localhost"}, host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guard_local_request(config, c.request), c.refusal);
  }
}

}  // namespace
}  // namespace talvo::clientd
