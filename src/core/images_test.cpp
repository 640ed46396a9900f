/*
 * Tests how images are cut into frames and how an image type is recognised. deliver() runs
 * sendImages against an in-memory output and gives back the decoded frames, so tests can look at
 * them by position: a start, then that image's chunks, and the result last. Other tests compare
 * raw bytes instead, because a chunk body is built as text and must match what the JSON writer
 * gives. The detection tests feed short byte strings and paths straight to the two functions, with
 * no files on disk.
 */
#include "core/images.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "support/images.h"
#include "support/memory_streams.h"

namespace zcb {
namespace {

using testing::memoryOutput;

// Bytes that differ from position to position, so that a slice taken at the
// wrong offset shows.
std::string patternBytes(std::size_t size) { return testing::imageBytes("none", size, "pattern"); }

// Uses a new output and writer for each call, so positions count from this delivery's first frame.
std::vector<json> deliver(const std::vector<generatedImage>& images, std::string_view requestID = "req-1") {
  memoryOutput out;
  nativeWriter writer(out);
  sendImages(writer, requestID, images, "codex", "gpt-image-2");
  return out.messages();
}

// Sizes sit on both sides of a chunk boundary. A full chunk of 393,216 bytes is divisible by 3 and
// gives 393,216 / 3 * 4 = 524,288 characters; one byte less still needs the same number of groups,
// padded. One byte more opens a second chunk whose single byte becomes 4 characters.
TEST(SendImages, ChunkCountsFollowTheImageSize) {
  struct row {
    std::size_t size;
    std::size_t chunks;
    std::size_t lastChunkBase64;
  };
  const std::vector<row> rows = {
      {0, 0, 0},
      {1, 1, 4},
      {imageChunkBytes - 1, 1, 524288},
      {imageChunkBytes, 1, 524288},
      {imageChunkBytes + 1, 2, 4},
      {3 * imageChunkBytes + 2, 4, 4},
  };
  for (const auto& r : rows) {
    const auto messages = deliver({{"image/png", patternBytes(r.size)}});
    // The two extra frames are the start and the result; an empty image has just those.
    ASSERT_EQ(messages.size(), r.chunks + 2) << r.size;
    EXPECT_EQ(messages[0],
              json({{"type", "image-start"}, {"requestId", "req-1"}, {"index", 0}, {"mimeType", "image/png"},
                    {"totalChunks", r.chunks}, {"byteLength", r.size}}))
        << r.size;
    for (std::size_t k = 0; k < r.chunks; ++k) {
      const auto& chunk = messages[1 + k];
      EXPECT_EQ(chunk["type"], "image-chunk");
      EXPECT_EQ(chunk["chunkIndex"], k);
      // Chunks before the last must be full; the last one holds what remains.
      const std::size_t expected = k + 1 == r.chunks ? r.lastChunkBase64 : 524288;
      EXPECT_EQ(chunk["data"].get_ref<const std::string&>().size(), expected) << r.size << " chunk " << k;
    }
    EXPECT_EQ(messages.back()["type"], "result") << r.size;
  }
}

TEST(SendImages, TheOneByteTailIsPadded) {
  std::string bytes = patternBytes(imageChunkBytes + 1);
  // One byte is left for the second chunk: `f` is 0x66, whose first six bits are 25, `Z`, and
  // whose other two, filled with zeros, are 32, `g`; two pad signs complete the group.
  bytes.back() = 'f';
  const auto messages = deliver({{"image/png", bytes}});
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2]["data"], "Zg==");
}

TEST(SendImages, ChunksReassembleToTheImage) {
  const std::string bytes = patternBytes(5 * imageChunkBytes + 12345);
  const auto messages = deliver({{"image/webp", bytes}});
  // Five full chunks, one of 12,345 bytes, the start and the result make 8.
  ASSERT_EQ(messages.size(), 8u);
  std::string rebuilt;
  for (std::size_t k = 0; k < 6; ++k) {
    const auto& chunk = messages[1 + k];
    ASSERT_EQ(chunk["chunkIndex"], k);
    ASSERT_EQ(chunk["index"], 0);
    // Each slice is decoded by itself, which works because padding can occur only at the end of an
    // image: a full chunk is a multiple of 3 bytes.
    const auto slice = base64Decode(chunk["data"].get_ref<const std::string&>());
    ASSERT_TRUE(slice.has_value()) << "chunk " << k;
    EXPECT_LE(slice->size(), imageChunkBytes);
    rebuilt += *slice;
  }
  EXPECT_EQ(rebuilt.size(), messages[0]["byteLength"]);
  EXPECT_TRUE(rebuilt == bytes);  // not EXPECT_EQ: a failure would print 2 MiB
}

TEST(SendImages, TwoImagesGoOutOneAfterTheOther) {
  const auto messages = deliver({{"image/png", patternBytes(imageChunkBytes + 10)}, {"image/jpeg", "x"}});
  std::vector<std::tuple<std::string, int, int>> seen;  // type, index, chunkIndex (-1 when none)
  for (const auto& m : messages) {
    // The result has no top-level `index`, and starts have no `chunkIndex`, so -1 stands in for
    // both.
    seen.emplace_back(m["type"], m.value("index", -1), m.value("chunkIndex", -1));
  }
  const std::vector<std::tuple<std::string, int, int>> expected = {
      {"image-start", 0, -1}, {"image-chunk", 0, 0}, {"image-chunk", 0, 1}, {"image-start", 1, -1},
      {"image-chunk", 1, 0},  {"result", -1, -1},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(messages.back(), json::parse(R"({"type":"result","requestId":"req-1","data":{
      "images":[{"index":0,"mimeType":"image/png"},{"index":1,"mimeType":"image/jpeg"}],
      "provider":"codex","model":"gpt-image-2"}})"));
}

TEST(SendImages, AnEmptyListSendsOnlyTheResult) {
  memoryOutput out;
  nativeWriter writer(out);
  sendImages(writer, "r", {}, "doubao", "seedream-x");
  // Compared as text, which also fixes the key order and the empty array for a list without
  // images.
  EXPECT_EQ(out.bodies(), std::vector<std::string>{
                              R"({"data":{"images":[],"model":"seedream-x","provider":"doubao"},"requestId":"r","type":"result"})"});
}

TEST(SendImages, ChunkFramesAreTheBytesTheJSONWriterWouldSend) {
  // Request IDs that need escaping, and one that is not valid UTF-8.
  for (const std::string& requestID : {std::string("plain"), std::string("quote\" back\\ tab\t 汉"),
                                      std::string("bad \xFF byte"), std::string()}) {
    // Two full chunks and 7 bytes give three chunk frames, so the body buffer shrinks for the last
    // one; `ab` then goes as a second image through the same builder.
    const std::string bytes = patternBytes(2 * imageChunkBytes + 7);
    memoryOutput built;
    nativeWriter builtWriter(built);
    sendImages(builtWriter, requestID, {{"image/png", bytes}, {"image/png", "ab"}}, "codex", "gpt-image-2");

    memoryOutput reference;
    nativeWriter referenceWriter(reference);
    const std::vector<std::string> images = {bytes, "ab"};
    json entries = json::array();
    for (std::size_t i = 0; i < images.size(); ++i) {
      // Rounds up like the sender: (786,439 + 393,215) / 393,216 gives 3.
      const std::size_t total = (images[i].size() + imageChunkBytes - 1) / imageChunkBytes;
      (void)referenceWriter.send({{"type", "image-start"}, {"requestId", requestID}, {"index", i},
                                  {"mimeType", "image/png"}, {"totalChunks", total},
                                  {"byteLength", images[i].size()}});
      for (std::size_t k = 0; k < total; ++k) {
        (void)referenceWriter.send({{"type", "image-chunk"}, {"requestId", requestID}, {"index", i},
                                    {"chunkIndex", k},
                                    {"data", base64Encode(std::string_view(images[i]).substr(k * imageChunkBytes,
                                                                                            imageChunkBytes))}});
      }
      entries.push_back({{"index", i}, {"mimeType", "image/png"}});
    }
    (void)referenceWriter.send({{"type", "result"}, {"requestId", requestID},
                                {"data", {{"images", entries}, {"provider", "codex"}, {"model", "gpt-image-2"}}}});
    EXPECT_TRUE(built.bytes() == reference.bytes()) << requestID;
    // Seven frames of two writes each are due on both sides, so 14.
    EXPECT_EQ(built.writes(), reference.writes()) << requestID;
  }
}

TEST(NativeWriterSendSerialized, FramesTheBodyAsSendDoes) {
  memoryOutput viaJSON, viaText;
  nativeWriter a(viaJSON), b(viaText);
  const json message = {{"type", "progress"}, {"requestId", "汉"}};
  ASSERT_TRUE(a.send(message).has_value());
  ASSERT_TRUE(b.sendSerialized(toJSON(message)).has_value());
  EXPECT_EQ(viaJSON.bytes(), viaText.bytes());
  EXPECT_EQ(viaText.writes(), 2);
}

TEST(DetectImageMIME, SignatureFirstThenExtension) {
  const std::string png = "\x89PNG\r\n\x1A\n";
  struct row {
    std::string name;
    std::string bytes;
    std::string path;
    std::string expected;
  };
  // Strings with zero bytes inside carry an explicit length, since the constructor would otherwise
  // stop at the first zero. A GIF gives an empty answer even with its own extension, because the
  // table marks it as no result type.
  const std::vector<row> rows = {
      {"png signature beats the extension", png + "rest", "photo.jpg", "image/png"},
      {"png signature alone", png, "", "image/png"},
      {"seven png bytes fall back", png.substr(0, 7), "a.gif", ""},
      {"jpeg signature", "\xFF\xD8\xFF", "x.bin", "image/jpeg"},
      {"two jpeg bytes fall back to the extension", "\xFF\xD8", "x.webp", "image/webp"},
      {"two jpeg bytes, unknown extension", "\xFF\xD8", "x.bin", ""},
      {"webp signature", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "x", "image/webp"},
      {"riff without webp falls back", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "x.png", "image/png"},
      {"riff without webp, gif extension", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "x.gif", ""},
      {"eleven riff bytes", std::string("RIFF\0\0\0\0WEB", 11), "x", ""},
      {"gif signature", "GIF89a......", "x.gif", ""},
      {"upper-case extension", "", "C:\\Images\\A.PNG", "image/png"},
      {"jpg", "", "a/b.jpg", "image/jpeg"},
      {"jpeg mixed case", "", "a/b.JpEg", "image/jpeg"},
      {"dot only in a directory name", "", "/home/u/my.png/image", ""},
      {"dot only in a Windows directory name", "", "C:\\my.png\\image", ""},
      {"no path", "", "", ""},
      {"trailing dot", "", "image.", ""},
      {"unknown extension", "", "a.bmp", ""},
      {"extension of the last dot", "", "a.png.tmp", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(detectImageMIME(r.bytes, r.path), r.expected) << r.name;
}

TEST(DetectImageMagicMIME, IgnoresNothingButTheBytes) {
  EXPECT_EQ(detectImageMagicMIME("\x89PNG\r\n\x1A\nxyz"), "image/png");
  EXPECT_EQ(detectImageMagicMIME("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(detectImageMagicMIME(std::string("RIFF\0\0\0\0WEBP", 12)), "image/webp");
  // One byte short of the JPEG signature, and with no path there is no extension to fall back on.
  EXPECT_EQ(detectImageMagicMIME("\xFF\xD8"), "");
  EXPECT_EQ(detectImageMagicMIME(""), "");
}

}  // namespace
}  // namespace zcb
