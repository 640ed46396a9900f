// Native-messaging frames: a 4-byte little-endian length, then a UTF-8 JSON
// body. One request comes in; replies go out through the one nativeWriter.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/json.h"
#include "platform/stdio.h"

namespace zcb {

inline constexpr std::uint32_t maxInboundFrameBytes = 64u << 20;
// The most a browser takes in one message from a host; it drops a host that
// sends more.
inline constexpr std::uint32_t maxOutboundFrameBytes = 1u << 20;

// The 4-byte little-endian length that opens a frame, and its reading.
std::array<char, 4> frameHeader(std::uint32_t length);
std::uint32_t frameLength(std::span<const char, 4> header);
// A whole frame: the header and then `body`.
std::string encodeFrame(std::string_view body);

// Why readFrame took no frame: the input ended inside one (or could not be
// read), or the length is 0 or above the reader's limit (`length` holds it).
struct frameFault {
  enum class kind { incomplete, badSize };
  kind what = kind::incomplete;
  std::uint32_t length = 0;
};

// One frame's body of 1 to `limit` bytes; nullopt when the input ended
// cleanly before the first byte. A bad length is refused before anything of
// the body is read or allocated.
std::expected<std::optional<std::string>, frameFault> readFrame(platform::InputStream& in, std::uint32_t limit);

// The request envelope. `Payload` and `Client` are the decoded JSON values;
// an absent member and JSON null are both null.
struct nativeMessage {
  std::string RequestID;
  std::string Operation;
  json Payload;
  json Client;
};

// A message, nullopt when the input ended cleanly before the first byte, or
// an "invalid_native_message" bridgeError.
Result<std::optional<nativeMessage>> readNativeMessage(platform::InputStream& in);

// Decodes one frame body into the envelope.
Result<nativeMessage> decodeNativeMessage(std::string body);

// The one writer of frames on standard output; whole frames never interleave.
class nativeWriter {
 public:
  explicit nativeWriter(platform::OutputStream& out) : w(out) {}
  // Serialises outside the lock, then writes length and body under it.
  Result<void> send(const json& message);
  // Frames a body that is already compact JSON with sorted keys, as send()
  // would have serialised it: for messages too large to build as a json value.
  Result<void> sendSerialized(std::string_view body);

 private:
  std::mutex mu;
  platform::OutputStream& w;
};

// Reads later frames until a "cancel", a bad frame or the end of input, then
// calls `cancel` once.
void watchForDisconnect(platform::InputStream& in, const std::function<void()>& cancel);

}  // namespace zcb
