#include "client_easy.h"

#include <fmt/format.h>

#include <string>

namespace talvo::http::detail {

namespace {

// RFC 9110 token characters, for methods and field names.
bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// A value that cannot end its line early or smuggle a second field in.
bool is_sendable_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<void> append(SlistHandle& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return fail("out of memory");
  (void)list.release();
  list.reset(grown);
  return {};
}

// The request's fields, and the lines that keep curl's own defaults out: "Name:" removes a field
// curl would add, "Name;" sends a field with an empty value.
Result<void> build_header_list(const ClientRequest& request, SlistHandle& list) {
  for (const auto& field : request.headers) {
    if (!is_http_token(field.name)) return fail(fmt::format("the header field name {:?} cannot be sent", field.name));
    if (!is_sendable_value(field.value))
      return fail(fmt::format("the value of the header field {} holds a line break or NUL", field.name));
    if (auto added = append(list, field.value.empty() ? field.name + ";" : field.name + ": " + field.value); !added)
      return added;
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (find_field(request.headers, name)) continue;
    if (auto added = append(list, std::string(name) + ":"); !added) return added;
  }
  return {};
}

void set_method_and_body(CURL* easy, const ClientRequest& request) {
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

void set_trust(CURL* easy, const ClientSettings& settings) {
  const ServerTrust& trust = settings.options.trust;
  if (const auto* anchors = std::get_if<TrustAnchors>(&trust)) {
    curl_blob blob{const_cast<char*>(anchors->pem.data()), anchors->pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else if (std::holds_alternative<PinnedServerKey>(trust)) {
    // The key is the whole check: curl compares the server certificate's SubjectPublicKeyInfo
    // with the pin once the handshake is done and before any request is sent, and drops the
    // connection on a mismatch. The handshake itself checks the server's signature with that key.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, settings.pinned_key.c_str());
  } else {
#ifdef _WIN32
    // The Windows build carries no CA file: OpenSSL is given the roots of the system's own store.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
}

}  // namespace

Result<UrlHandle> parse_request_url(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return fail("out of memory");
  if (text.find('\0') != std::string_view::npos) return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  std::string copy(text);
  // Any scheme parses, so that one that is not http or https gets the same answer below whichever
  // protocols this curl was built with.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return fail("the URL has no scheme");
  CurlText owned(scheme);
  std::string_view name(scheme);
  if (name != "http" && name != "https") return fail(fmt::format("unsupported URL scheme {}", name));
  return url;
}

Result<SlistHandle> check_request(const ClientRequest& request) {
  if (!is_http_token(request.method)) return fail(fmt::format("the method {:?} cannot be sent", request.method));
  SlistHandle header_list;
  if (auto built = build_header_list(request, header_list); !built) return talvo::unexpected(built.error());
  return header_list;
}

void configure_request(CURL* easy, const ClientSettings& settings, const ClientRequest& request, CURLU* url,
                       curl_slist* header_list) {
  const ClientOptions& options = settings.options;
  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // A request waits for a connection being set up (which may turn out to multiplex) instead of
  // opening one more.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  if (options.connect_timeout)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  if (options.proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy->c_str());
    // An empty exception list also keeps NO_PROXY of the environment out.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  }
  set_trust(easy, settings);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  set_method_and_body(easy, request);
}

}  // namespace talvo::http::detail
