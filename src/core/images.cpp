#include "core/images.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "core/base64.h"
#include "core/json.h"

namespace zcb {

namespace {

constexpr std::string_view pngType = "image/png";
constexpr std::string_view jpegType = "image/jpeg";
constexpr std::string_view webpType = "image/webp";

struct imageType {
  std::string_view mime;
  std::string_view extension;  // the one the host writes
  std::string_view alias;      // one more it recognises, or empty
  bool result;                 // a result image may be of this type
};

// A fixed table, so that both builds name and recognise the same files
// whatever the machine's own registry of media types says. GIF comes in as a
// reference image but is never a result.
constexpr std::array<imageType, 4> imageTypes = {{
    {pngType, ".png", "", true},
    {jpegType, ".jpg", ".jpeg", true},
    {webpType, ".webp", "", true},
    {"image/gif", ".gif", "", false},
}};

std::size_t chunkCount(std::size_t bytes) { return (bytes + imageChunkBytes - 1) / imageChunkBytes; }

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

void sendImages(nativeWriter& writer, std::string_view requestID, const std::vector<generatedImage>& images,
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

std::string detectImageMagicMIME(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1A\n")) return std::string(pngType);
  if (bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF")) return std::string(jpegType);
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return std::string(webpType);
  return {};
}

std::string detectImageMIME(std::string_view bytes, std::string_view path) {
  if (auto type = detectImageMagicMIME(bytes); !type.empty()) return type;
  const std::string extension = toLowerASCII(fileExtension(path));
  if (extension.empty()) return {};
  for (const auto& type : imageTypes) {
    if (type.result && (extension == type.extension || extension == type.alias)) return std::string(type.mime);
  }
  return {};
}

std::string_view imageExtensionFor(std::string_view mime) {
  for (const auto& type : imageTypes) {
    if (mime == type.mime) return type.extension;
  }
  return {};
}

}  // namespace zcb
