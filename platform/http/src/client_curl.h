// Owners of curl's handles, each released by its own cleanup call.
#pragma once

#include <talvo/handle.h>

#include <curl/curl.h>

namespace talvo::http::detail {

using EasyHandle = Handle<CURL, curl_easy_cleanup>;
using MultiHandle = Handle<CURLM, curl_multi_cleanup>;
using SlistHandle = Handle<curl_slist, curl_slist_free_all>;
using UrlHandle = Handle<CURLU, curl_url_cleanup>;
using CurlText = Handle<char, curl_free>;

// curl's process-wide state, made once before the first client.
void init_curl_once();

}  // namespace talvo::http::detail
