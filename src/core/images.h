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

// What "generate" reports it used.
inline constexpr std::string_view codexImageProvider = "codex";
inline constexpr std::string_view codexImageModel = "gpt-image-2";

void sendImagesWithMeta(nativeWriter& writer, std::string_view requestID, const std::vector<generatedImage>& images,
                        std::string_view provider, std::string_view model);

// The reply form of "generate".
void sendImages(nativeWriter& writer, std::string_view requestID, const std::vector<generatedImage>& images);

// "image/png", "image/jpeg", "image/webp" or empty: the signature first, then
// the extension of `path`.
std::string detectImageMIME(std::string_view bytes, std::string_view path);

// The same from the signature alone.
std::string detectImageMagicMIME(std::string_view bytes);

}  // namespace zcb
