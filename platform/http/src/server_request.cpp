#include <talvo/http/server_request.h>

namespace talvo::http {

void Request::set_target(std::string target, bool take_authority_from_target) {
  target_ = std::move(target);
  std::string_view text = target_;
  if (text == "*") {
    path_ = text;
    return;
  }
  if (text.starts_with('/')) {
    path_ = text.substr(0, text.find_first_of("?#"));
    return;
  }
  // Absolute form: scheme "://" authority [path] [query].
  auto scheme_end = text.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0 &&
      text.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos) {
    auto rest = text.substr(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    if (take_authority_from_target && !authority.empty()) authority_ = std::string(authority);
    if (authority_end == std::string_view::npos || rest[authority_end] != '/') {
      path_ = "/";
    } else {
      auto path = rest.substr(authority_end);
      path_ = path.substr(0, path.find_first_of("?#"));
    }
    return;
  }
  // Authority form ("host:port", as CONNECT sends it).
  path_ = {};
  if (take_authority_from_target && !text.empty()) authority_ = std::string(text);
}

}  // namespace talvo::http
