// "doubao-generate": one to four images, each from its own prompt run in
// which the CLI's image tool publishes the picture and the reply names its
// link; the host finds the link (or asks the session's export for it) and
// downloads the image.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace zcb::doubao {

inline constexpr std::chrono::milliseconds imageTimeout = std::chrono::seconds(720);
inline constexpr std::chrono::milliseconds exportTimeout = std::chrono::seconds(12);

Result<imageReply> handleDoubaoGenerate(const request& r);

struct imageSize {
  int width = 0;
  int height = 0;
  bool operator==(const imageSize&) const = default;
};

// From the trimmed aspect ratio and the resolution tier ("1k", "2k", "4k").
imageSize resolveDoubaoImageDimensions(std::string_view ratio, std::string_view resolution);

// The prompt of one image; `references` are the file names in the working
// directory, in order.
std::string buildDoubaoImagePrompt(std::string_view prompt, std::string_view model, imageSize size,
                                   const std::vector<std::string>& references);

// A short link on the short-link host wins; else the first allowed image
// address; else empty.
std::string extractDoubaoImageURL(std::string_view text);

// The string values of the JSON in the text (the whole text, or else each
// line that is one JSON value), joined by line feeds.
std::string extractDoubaoJSONStrings(std::string_view text);

}  // namespace zcb::doubao
