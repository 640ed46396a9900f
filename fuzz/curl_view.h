// What libcurl, which makes the downloads on Linux, reads in a URL: the
// parts that decide where a request goes. Nothing when it refuses the URL,
// in which case no request is made at all.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace zcb::fuzz {

struct curlView {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  bool user = false;
  bool password = false;
  bool options = false;
  std::string path;
  bool query = false;
  bool fragment = false;
};

inline std::optional<curlView> curlParse(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) __builtin_trap();
  std::optional<curlView> view;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    view.emplace();
    const auto part = [&](CURLUPart which, std::string* into) {
      char* text = nullptr;
      const bool present = curl_url_get(handle, which, &text, 0) == CURLUE_OK;
      if (present && into != nullptr) *into = text;
      curl_free(text);
      return present;
    };
    part(CURLUPART_SCHEME, &view->scheme);
    part(CURLUPART_HOST, &view->host);
    if (std::string port; part(CURLUPART_PORT, &port)) view->port = port;
    view->user = part(CURLUPART_USER, nullptr);
    view->password = part(CURLUPART_PASSWORD, nullptr);
    view->options = part(CURLUPART_OPTIONS, nullptr);
    part(CURLUPART_PATH, &view->path);
    view->query = part(CURLUPART_QUERY, nullptr);
    view->fragment = part(CURLUPART_FRAGMENT, nullptr);
  }
  curl_url_cleanup(handle);
  return view;
}

}  // namespace zcb::fuzz
