#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/text.h"
#include "platform/http.h"

namespace zcb::platform {

namespace {

// Not safe to race with another thread's first call in this libcurl.
void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct easyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct multiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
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
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) {  // an interim answer; the real head follows
    t.location.reset();
    return line.size();
  }
  t.head.status = static_cast<int>(status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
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
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The Location made absolute against the URL it answered; empty when it is
// no URL.
std::string resolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, urlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return {};
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

std::string failureText(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail[0] != '\0') text += std::string(": ") + detail;
  return text;
}

}  // namespace

std::expected<httpHead, httpFailure> httpGet(const Context& ctx, const httpExchange& exchange) {
  initialiseOnce();
  std::unique_ptr<CURL, easyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, multiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(httpFailure{"failed to start the transfer: out of memory", false});

  transfer t;
  t.easy = easy.get();
  t.exchange = &exchange;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_multi_add_handle(multi.get(), e);

  CURLcode result = CURLE_OK;
  {
    // A cancel from another thread interrupts the wait at once.
    const auto watch = ctx.watchEnd([m = multi.get()] { curl_multi_wakeup(m); });
    while (true) {
      int running = 0;
      if (const auto code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), e);
        return std::unexpected(httpFailure{curl_multi_strerror(code), t.headReceived});
      }
      if (running == 0) break;
      if (const auto reason = ctx.reason(); reason != EndReason::none) {
        curl_multi_remove_handle(multi.get(), e);
        const char* text = reason == EndReason::cancelled ? "the transfer was cancelled"
                                                          : "operation timed out: the transfer's time limit passed";
        return std::unexpected(httpFailure{text, t.headReceived});
      }
      auto wait = std::chrono::milliseconds(1000);
      if (const auto deadline = ctx.deadline()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), e);
  if (t.stopped || result == CURLE_OK) {
    if (!t.headReceived) return std::unexpected(httpFailure{"the server sent no answer", false});
    if (isRedirectStatus(t.head.status) && t.location) t.head.redirect = resolveLocation(exchange.url, *t.location);
    return t.head;
  }
  return std::unexpected(httpFailure{failureText(result, detail), t.headReceived});
}

}  // namespace zcb::platform
