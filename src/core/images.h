// Delivers result images to the extension as bounded frames: one
// "image-start" per image, its Base64 chunks in order, then one "result".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/framing.h"

namespace zcb {

struct generatedImage {
  std::string MIME;
  std::string Data;
};

// 524,288 Base64 characters per chunk keeps every frame well under the
// browser's 1 MiB limit for a message from the host.
inline constexpr std::size_t imageChunkBytes = 393216;

// The reply form of a generate operation; the closing "result" names the
// provider and model that made the images.
void sendImages(nativeWriter& writer, std::string_view requestID, const std::vector<generatedImage>& images,
                std::string_view provider, std::string_view model);

// "image/png", "image/jpeg", "image/webp" or empty: the signature first, then
// the extension of `path`.
std::string detectImageMIME(std::string_view bytes, std::string_view path);

// The same from the signature alone.
std::string detectImageMagicMIME(std::string_view bytes);

// The file extension for an image type the host accepts ("image/png" gives
// ".png", "image/jpeg" ".jpg"; also "image/gif"), or empty.
std::string_view imageExtensionFor(std::string_view mime);

}  // namespace zcb
