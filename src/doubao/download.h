// The download of a generated image. The host fetches on the word of the
// CLI's output, so only HTTPS addresses on the standard port under the two
// image domains below are ever requested, redirects included.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/images.h"
#include "core/url.h"

namespace zcb::doubao {

// The hosts that Doubao's generated-image links use: the short-link service,
// the image CDN's domain and a second image domain. Only names below a
// domain qualify, never the bare domain.
inline constexpr std::string_view doubaoShortLinkHost = "aka.doubaocdn.com";
inline constexpr std::string_view primaryImageDomainSuffix = ".doubaocdn.com";
inline constexpr std::string_view secondaryImageDomainSuffix = ".byteimg.com";

inline constexpr std::size_t maxDoubaoImageBytes = 32u << 20;
inline constexpr int maxDoubaoRedirects = 5;
inline constexpr std::chrono::milliseconds doubaoDownloadLimit = std::chrono::seconds(60);

bool allowedDoubaoImageURL(const std::optional<parsedURL>& url);

// The image behind `url`, under `ctx` and a limit of its own for the whole
// exchange, redirects included.
Result<generatedImage> downloadDoubaoImage(const ContextPtr& ctx, std::string_view url,
                                           std::chrono::milliseconds limit = doubaoDownloadLimit);

// A failed transfer: the context's own end first, else a network error whose
// subtype the transport's words give.
bridgeError doubaoDownloadError(const Context& ctx, std::string_view errorText);

}  // namespace zcb::doubao
