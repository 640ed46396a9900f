#include "core/images.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"

namespace zcb {

namespace {

constexpr std::string_view pngType = "image/png";
constexpr std::string_view jpegType = "image/jpeg";
constexpr std::string_view webpType = "image/webp";

// The extensions an image file may be recognised by when its bytes are not.
// A fixed table, so that both builds recognise the same files whatever the
// machine's own registry of media types says.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> extensionTypes = {{
    {".png", pngType},
    {".jpg", jpegType},
    {".jpeg", jpegType},
    {".webp", webpType},
}};

std::size_t chunkCount(std::size_t bytes) { return (bytes + imageChunkBytes - 1) / imageChunkBytes; }

// From the last dot after the last slash or backslash to the end; empty when
// the file name has no dot.
std::string_view extensionOf(std::string_view path) {
  const auto dot = path.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const auto separator = path.find_last_of("/\\");
  if (separator != std::string_view::npos && separator > dot) return {};
  return path.substr(dot);
}

// One "image-chunk" body, built as text: a json value would copy the Base64
// text into a string and then scan it character by character to escape it.
// The keys are in byte order, as toJSON writes them, so the frame is the one
// send() would produce for the same message.
class chunkFrameBuilder {
 public:
  explicit chunkFrameBuilder(std::string_view requestID) : requestID_(toJSON(json(std::string(requestID)))) {}

  std::string_view build(std::size_t index, std::size_t chunkIndex, std::string_view slice) {
    const std::string head = R"({"chunkIndex":)" + std::to_string(chunkIndex) + R"(,"data":")";
    const std::string tail = R"(","index":)" + std::to_string(index) + R"(,"requestId":)" + requestID_ +
                             R"(,"type":"image-chunk"})";
    const std::size_t size = head.size() + base64EncodedSize(slice.size()) + tail.size();
    // The buffer is reused from chunk to chunk: no allocation and no zero fill
    // once it has grown to a whole chunk. (g++ 12 passes the capacity, not the size.)
    body_.resize_and_overwrite(size, [&](char* out, std::size_t) {
      out = std::copy(head.begin(), head.end(), out);
      out = base64EncodeTo(slice, out);
      std::copy(tail.begin(), tail.end(), out);
      return size;
    });
    return body_;
  }

 private:
  std::string requestID_;  // as a JSON string, quotes included
  std::string body_;
};

}  // namespace

void sendImagesWithMeta(nativeWriter& writer, std::string_view requestID, const std::vector<generatedImage>& images,
                        std::string_view provider, std::string_view model) {
  chunkFrameBuilder chunks(requestID);
  json entries = json::array();
  for (std::size_t index = 0; index < images.size(); ++index) {
    const auto& image = images[index];
    const std::string_view data = image.Data;
    const std::size_t total = chunkCount(data.size());
    (void)writer.send({{"type", "image-start"},
                       {"requestId", requestID},
                       {"index", index},
                       {"mimeType", image.MIME},
                       {"totalChunks", total},
                       {"byteLength", data.size()}});
    for (std::size_t chunk = 0; chunk < total; ++chunk) {
      (void)writer.sendSerialized(chunks.build(index, chunk, data.substr(chunk * imageChunkBytes, imageChunkBytes)));
    }
    entries.push_back({{"index", index}, {"mimeType", image.MIME}});
  }
  (void)writer.send({{"type", "result"},
                     {"requestId", requestID},
                     {"data", {{"images", std::move(entries)}, {"provider", provider}, {"model", model}}}});
}

void sendImages(nativeWriter& writer, std::string_view requestID, const std::vector<generatedImage>& images) {
  sendImagesWithMeta(writer, requestID, images, codexImageProvider, codexImageModel);
}

std::string detectImageMagicMIME(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1A\n")) return std::string(pngType);
  if (bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF")) return std::string(jpegType);
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return std::string(webpType);
  return {};
}

std::string detectImageMIME(std::string_view bytes, std::string_view path) {
  if (auto type = detectImageMagicMIME(bytes); !type.empty()) return type;
  const std::string extension = toLowerASCII(extensionOf(path));
  for (const auto& [known, type] : extensionTypes) {
    if (extension == known) return std::string(type);
  }
  return {};
}

}  // namespace zcb
