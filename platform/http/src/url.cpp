/*
 * Parses URLs with curl's URL API into a scheme and an optional host, and builds two checks on
 * that: whether a parsed URL names the local host, and whether a text is usable as a proxy URL.
 * Every string curl hands out is freed through Handle, and curl's own error texts become the
 * failure messages.
 */
#include <talvo/http/url.h>

#include <talvo/handle.h>

#include <curl/curl.h>

#include <fmt/format.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace talvo::http {

namespace {

// nullopt when curl has no such part or fails; the curl-owned copy is freed when owned leaves
// scope, after the std::string copy is made.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  talvo::Handle<char, curl_free> owned(raw);
  return std::string(raw);
}

Result<ParsedUrl> parse_with(std::string_view text, unsigned int flags) {
  talvo::Handle<CURLU, curl_url_cleanup> url(curl_url());
  if (!url) return fail("out of memory");
  // curl reads a C string: text with a NUL inside would be cut short, so refuse it.
  if (text.find('\0') != std::string_view::npos) return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  // A NUL-terminated copy, since a string_view need not end in one.
  std::string copy(text);
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), flags);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  ParsedUrl out;
  out.scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  auto host = url_part(url.get(), CURLUPART_HOST);
  // An empty host is treated like none.
  if (host && !host->empty()) out.host = std::move(*host);
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<ParsedUrl> parse_url(std::string_view text) { return parse_with(text, CURLU_NON_SUPPORT_SCHEME); }

// Compares without regard to case: localhost, any 127.x.x.x address, and the bracketed IPv6
// loopback in any spelling inet_pton accepts, such as [::1] or [0:0::1].
bool is_local_url(const ParsedUrl& url) {
  if (!url.host) return false;
  std::string host;
  for (char c : *url.host) host += ascii_lower(c);
  if (host == "localhost") return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    unsigned char v6[16];
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return inet_pton(AF_INET6, inner.c_str(), v6) == 1 && std::equal(v6, v6 + 16, kLoopback);
  }
  return false;
}

Result<void> check_proxy_url(std::string_view text) {
  // The default-scheme flag lets a proxy written as host:port parse; schemes curl does not support
  // still parse, so the list below decides.
  auto url = parse_with(text, CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME);
  if (!url) return talvo::unexpected(url.error());
  for (std::string_view scheme : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
    if (url->scheme == scheme) {
      if (!url->host) return fail("proxy URL has no host");
      return {};
    }
  return fail(fmt::format("unsupported proxy scheme {}", url->scheme));
}

}  // namespace talvo::http
