#include "doubao/download.h"

#include <algorithm>

#include "base/text.h"
#include "doubao/classify.h"
#include "doubao/errors.h"
#include "doubao/launch.h"
#include "doubao/output.h"
#include "platform/http.h"
#include "platform/system.h"

namespace zcb::doubao {

namespace {

constexpr std::size_t maxHostLength = 253;

bool isHostLabel(std::string_view label) {
  const auto letterOrDigit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  return !label.empty() && label.size() <= 63 && letterOrDigit(label.front()) && letterOrDigit(label.back()) &&
         std::ranges::all_of(label, [&](char c) { return letterOrDigit(c) || c == '-'; });
}

bool allLabelsValid(std::string_view host) {
  while (true) {
    const auto dot = host.find('.');
    if (!isHostLabel(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// The body, bounded as it arrives: a declared length is reserved once, and
// an undeclared one reserves the bound, which costs address space only until
// bytes arrive. The image is never held twice.
struct boundedBody {
  std::string bytes;
  bool tooLarge = false;

  bool append(std::string_view piece) {
    if (piece.size() > maxDoubaoImageBytes - bytes.size()) {
      tooLarge = true;
      return false;
    }
    bytes.append(piece);
    return true;
  }
};

}  // namespace

bool allowedDoubaoImageURL(const std::optional<parsedURL>& url) {
  if (!url || url->userInfo || url->opaque || !url->hasAuthority) return false;
  if (url->scheme != "https") return false;
  const std::string_view host = url->host;
  if (isIPAddress(host) || host.size() > maxHostLength) return false;
  if (url->port && *url->port != "443") return false;
  if (!allLabelsValid(host)) return false;
  const std::string lowered = toLowerASCII(host);
  return lowered.ends_with(primaryImageDomainSuffix) || lowered.ends_with(secondaryImageDomainSuffix);
}

bridgeError doubaoDownloadError(const Context& ctx, std::string_view errorText) {
  if (auto ended = doubaoContextError(ctx)) return *ended;
  const auto subtype = doubaoNetworkSubtype(toLowerASCII(errorText));
  return newDoubaoNetworkError(subtype.empty() ? "connection" : subtype);
}

Result<generatedImage> downloadDoubaoImage(const ContextPtr& ctx, std::string_view url,
                                           std::chrono::milliseconds limit) {
  auto target = parseURL(url);
  if (!allowedDoubaoImageURL(target)) return fail(errorFor(doubaoFailure::imageURLBlocked));
  const auto exchangeLimit = Context::withTimeout(ctx, limit);
  std::string next = target->requestText();

  for (int redirects = 0;; ++redirects) {
    boundedBody body;
    bool declaredTooLarge = false;
    const platform::httpExchange exchange{
        .url = next,
        .acceptHead =
            [&](const platform::httpHead& head) {
              if (head.status != 200) return false;
              if (head.contentLength && *head.contentLength > maxDoubaoImageBytes) {
                declaredTooLarge = true;
                return false;
              }
              body.bytes.reserve(head.contentLength ? *head.contentLength : maxDoubaoImageBytes);
              platform::adviseLargeBuffer(body.bytes.data(), body.bytes.capacity());
              return true;
            },
        .acceptBody = [&](std::string_view piece) { return body.append(piece); },
    };
    auto head = platform::httpGet(*exchangeLimit, exchange);
    if (!head) return fail(doubaoDownloadError(*ctx, head.error().text));

    if (head->redirect) {
      if (redirects == maxDoubaoRedirects) return fail(errorFor(doubaoFailure::imageURLBlocked));
      auto hop = parseURL(*head->redirect);
      if (!allowedDoubaoImageURL(hop)) return fail(errorFor(doubaoFailure::imageURLBlocked));
      next = hop->requestText();
      continue;
    }
    if (head->status != 200) return fail(newDoubaoNetworkError("connection"));
    if (declaredTooLarge || body.tooLarge) return fail(errorFor(doubaoFailure::imageTooLarge));
    auto mime = detectImageMagicMIME(body.bytes);
    if (mime.empty()) return fail(errorFor(doubaoFailure::imageInvalid));
    return generatedImage{.MIME = std::move(mime), .Data = std::move(body.bytes)};
  }
}

}  // namespace zcb::doubao
