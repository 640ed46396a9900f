#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/http.h"

namespace zcb::platform {

namespace {

// libcurl and the dozens of libraries it pulls in are loaded on the first
// download, not at every start of the host: the browser starts one process
// per request, and most requests download nothing.
struct curlLibrary {
  void* handle = nullptr;
#define ZCB_CURL_FUNCTIONS(X)                                                                                  \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror) X(free)        \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll)     \
  X(multi_wakeup) X(multi_info_read) X(multi_strerror) X(url) X(url_cleanup) X(url_set) X(url_get)
#define ZCB_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  ZCB_CURL_FUNCTIONS(ZCB_CURL_POINTER)
};

std::optional<curlLibrary> loadCurl() {
  curlLibrary lib;
  lib.handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) return std::nullopt;
  bool complete = true;
#define ZCB_CURL_RESOLVE(name)                                                                 \
  lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(lib.handle, "curl_" #name)); \
  complete = complete && lib.name != nullptr;
  ZCB_CURL_FUNCTIONS(ZCB_CURL_RESOLVE)
#undef ZCB_CURL_RESOLVE
#undef ZCB_CURL_POINTER
#undef ZCB_CURL_FUNCTIONS
  if (!complete) return std::nullopt;
  lib.global_init(CURL_GLOBAL_DEFAULT);
  return lib;
}

// Loaded once; a first call from two threads at once is settled by the
// static's initialisation.
const curlLibrary* loadedCurl() {
  static const std::optional<curlLibrary> lib = loadCurl();
  return lib ? &*lib : nullptr;
}

const curlLibrary& curl() { return *loadedCurl(); }

struct easyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct multiDeleter {
  void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks share with the loop that drives the transfer.
struct transfer {
  CURL* easy = nullptr;
  const httpExchange* exchange = nullptr;
  httpHead head;
  bool headReceived = false;
  std::optional<std::string> location;  // as the last head sent it
  bool stopped = false;  // a callback asked to stop: not a failure
};

// libcurl hands over the head line by line; the blank line ends one head.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.size() > 9 && equalFoldASCII(line.substr(0, 9), "location:")) {
    t.location = std::string(trimSpace(line.substr(9)));
  }
  if (line != "\r\n" && line != "\n") return line.size();

  long status = 0;
  curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) {  // an interim answer; the real head follows
    t.location.reset();
    return line.size();
  }
  t.head.status = static_cast<int>(status);
  curl_off_t length = -1;
  if (curl().easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    t.head.contentLength = static_cast<std::uint64_t>(length);
  }
  t.headReceived = true;
  if (!t.exchange->acceptHead(t.head)) {
    t.stopped = true;
    return 0;
  }
  return line.size();
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const std::size_t bytes = size * count;
  if (!t.exchange->acceptBody(std::string_view(data, bytes))) {
    t.stopped = true;
    return 0;
  }
  return bytes;
}

struct urlDeleter {
  void operator()(CURLU* url) const { curl().url_cleanup(url); }
};

// The Location made absolute against the URL it answered; empty when it is
// no URL.
std::string resolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, urlDeleter> url(curl().url());
  if (!url || curl().url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl().url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  char* text = nullptr;
  if (curl().url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return {};
  std::string resolved(text);
  curl().free(text);
  return resolved;
}

// The user information of every proxy variable that libcurl reads: the
// secrets that its words may repeat.
std::vector<std::string> proxyCredentials() {
  std::vector<std::string> secrets;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string_view rest = value;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    if (const auto at = rest.rfind('@'); at != std::string_view::npos && at > 0) {
      secrets.emplace_back(rest.substr(0, at));
    }
  }
  return secrets;
}

// libcurl's words, with any proxy credentials they repeat (it quotes the
// whole proxy URL when it cannot use it) blotted out.
std::string failureText(CURL* easy, CURLcode code, const char* detail) {
  std::string text = curl().easy_strerror(code);
  if (detail[0] != '\0') text += std::string(": ") + detail;
  // A proxy that refused the tunnel shows only in its status.
  long connectStatus = 0;
  if (curl().easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectStatus) == CURLE_OK && connectStatus >= 300) {
    text = (connectStatus == 407 ? "proxy refused the tunnel and asks for credentials (HTTP 407): "
                                 : "proxy refused the tunnel (HTTP " + std::to_string(connectStatus) + "): ") +
           text;
  }
  for (const auto& secret : proxyCredentials()) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace

std::expected<httpHead, httpFailure> httpGet(const Context& ctx, const httpExchange& exchange) {
  if (loadedCurl() == nullptr) {
    return std::unexpected(httpFailure{"failed to connect: libcurl (libcurl.so.4) could not be loaded", false});
  }
  std::unique_ptr<CURL, easyDeleter> easy(curl().easy_init());
  std::unique_ptr<CURLM, multiDeleter> multi(curl().multi_init());
  if (!easy || !multi) return std::unexpected(httpFailure{"failed to start the transfer: out of memory", false});

  transfer t;
  t.easy = easy.get();
  t.exchange = &exchange;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl().easy_setopt(e, CURLOPT_URL, exchange.url.c_str());
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl().multi_add_handle(multi.get(), e);

  CURLcode result = CURLE_OK;
  {
    // A cancel from another thread interrupts the wait at once.
    const auto watch = ctx.watchEnd([m = multi.get()] { curl().multi_wakeup(m); });
    while (true) {
      int running = 0;
      if (const auto code = curl().multi_perform(multi.get(), &running); code != CURLM_OK) {
        curl().multi_remove_handle(multi.get(), e);
        return std::unexpected(httpFailure{curl().multi_strerror(code), t.headReceived});
      }
      if (running == 0) break;
      if (const auto reason = ctx.reason(); reason != EndReason::none) {
        curl().multi_remove_handle(multi.get(), e);
        const char* text = reason == EndReason::cancelled ? "the transfer was cancelled"
                                                          : "operation timed out: the transfer's time limit passed";
        return std::unexpected(httpFailure{text, t.headReceived});
      }
      auto wait = std::chrono::milliseconds(1000);
      if (const auto deadline = ctx.deadline()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      curl().multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    int queued = 0;
    while (const CURLMsg* message = curl().multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
  }
  curl().multi_remove_handle(multi.get(), e);
  if (t.stopped || result == CURLE_OK) {
    if (!t.headReceived) return std::unexpected(httpFailure{"the server sent no answer", false});
    if (isRedirectStatus(t.head.status) && t.location) t.head.redirect = resolveLocation(exchange.url, *t.location);
    return t.head;
  }
  return std::unexpected(httpFailure{failureText(e, result, detail), t.headReceived});
}

}  // namespace zcb::platform
