// The TEE's TLS endpoint: read from the answer, trimmed, and tied to the gateway's host.
#include "tee/tls_url.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo::clientd {
namespace {

std::string checked(std::string_view tls_url, std::string_view gateway_url) {
  auto result = check_tls_url(tls_url, gateway_url);
  return result ? "ok " + *result : "error " + result.error().chain_text();
}

std::string refusal(std::string_view shown_endpoint, std::string_view gateway_host) {
  return "error the TEE's TLS endpoint " + std::string(shown_endpoint) + " is not https on the gateway's host " +
         std::string(gateway_host);
}

TEST(CheckTlsUrl, AcceptsTheGatewaysHostAndItsSiblingsOnly) {
  struct Case {
    const char* tls_url;
    const char* gateway_url;
    std::string expected;
  };
  const Case cases[] = {
      // Trailing slashes go, all of them; the text is kept as written, port and path included.
      {"https://tee.x.y/", "https://api.x.y", "ok https://tee.x.y"},
      {"https://tee.x.y:8443/v1//", "https://api.x.y", "ok https://tee.x.y:8443/v1"},
      {" \t\u00a0https://TEE.X.Y/\n\u2003", "https://api.x.y", "ok https://TEE.X.Y"},
      {"https://api.x.y", "https://api.x.y", "ok https://api.x.y"},
      {"https://api.x.y:9443", "http://api.x.y:8080/base", "ok https://api.x.y:9443"},
      {"https://localhost", "http://localhost:3000", "ok https://localhost"},
      {"https://tee.z.y", "https://api.x.y", refusal("https://tee.z.y", "api.x.y")},
      {"http://tee.x.y", "https://api.x.y", refusal("http://tee.x.y", "api.x.y")},
      {"wss://tee.x.y", "https://api.x.y", refusal("wss://tee.x.y", "api.x.y")},
      // The parts after the first dot are y and x.y; then y and y, which is no domain of its own.
      {"https://tee.x.y", "https://x.y", refusal("https://tee.x.y", "x.y")},
      {"https://b.y", "https://a.y", refusal("https://b.y", "a.y")},
      // The user part is not the host.
      {"https://api.x.y@evil.example", "https://api.x.y", refusal("https://api.x.y@evil.example", "api.x.y")},
      {"https://tee.x.y.evil.example", "https://api.x.y", refusal("https://tee.x.y.evil.example", "api.x.y")},
      // Addresses are hosts of their own, not members of a domain.
      {"https://10.1.2.3", "https://11.1.2.3", refusal("https://10.1.2.3", "11.1.2.3")},
      {"https://10.1.2.3:8443", "https://10.1.2.3", "ok https://10.1.2.3:8443"},
      {"https://tee.1.2.3", "https://11.1.2.3", refusal("https://tee.1.2.3", "11.1.2.3")},
      {"https://[::1]:8443", "http://[::1]:9000", "ok https://[::1]:8443"},
      {"file:///etc/passwd", "https://api.x.y", "error tls_url and gateway_url need host names"},
  };
  for (const auto& c : cases) EXPECT_EQ(checked(c.tls_url, c.gateway_url), c.expected) << c.tls_url;
}

// The causes are the URL parser's own words.
TEST(CheckTlsUrl, UnparsableUrlsCarryTheParsersMessage) {
  struct Case {
    const char* tls_url;
    const char* gateway_url;
    const char* expected;
  };
  const Case cases[] = {
      {"", "https://api.x.y", "error tls_url: Bad scheme"},
      {"   ", "https://api.x.y", "error tls_url: Bad scheme"},
      {"not a url", "https://api.x.y", "error tls_url: Bad scheme"},
      {"https://exa mple.com", "https://api.x.y", "error tls_url: Bad hostname"},
      {"https://tee.x.y:99999", "https://api.x.y",
       "error tls_url: Port number was not a decimal number between 0 and 65535"},
      {"https://api.x.y", "::", "error gateway_url: Bad scheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(checked(c.tls_url, c.gateway_url), c.expected) << c.tls_url;
}

// Control characters of the endpoint never reach the message raw.
TEST(CheckTlsUrl, TheRefusalShowsControlCharactersEscaped) {
  EXPECT_EQ(checked("https://tee.z.y/\u009b31m", "https://api.x.y"), refusal("https://tee.z.y/\\u{9b}31m", "api.x.y"));
}

TEST(AttestationTlsUrl, IsTheStringAsItStands) {
  EXPECT_EQ(*attestation_tls_url(Json{{"tls_url", " https://tee.x.y/ "}}), " https://tee.x.y/ ");
  for (const Json& answer : {Json::object(), Json{{"tls_url", 1}}, Json{{"tls_url", nullptr}}, Json::array({"x"}),
                             Json("https://tee.x.y")}) {
    auto url = attestation_tls_url(answer);
    ASSERT_FALSE(url) << answer.dump();
    EXPECT_EQ(url.error().chain_text(), "the attestation has no tls_url");
  }
}

}  // namespace
}  // namespace talvo::clientd
