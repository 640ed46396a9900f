/*
 * Turns a byte stream into request envelopes and replies into frames. Reading goes from readFrame,
 * which takes the header, checks it and fills the body, to decodeNativeMessage, which parses that
 * body; readNativeMessage joins the two and maps both kinds of frame fault to coreFailure values.
 * An end of input before the first byte travels up as an empty optional, apart from errors.
 * watchForDisconnect calls the same reader in a loop, so nothing else may read that stream
 * meanwhile, while nativeWriter guards its stream with a mutex.
 */
#include "core/framing.h"

#include <array>

#include "base/text.h"
#include "core/errors.h"
#include "platform/system.h"

namespace zcb {

namespace {

std::unexpected<Error> invalid(coreFailure failure) { return fail(errorFor(failure)); }

// A string member: null and absent are both empty; anything else is not ours.
bool takeString(json& value, std::string& into) {
  if (value.is_null()) {
    into.clear();
    return true;
  }
  if (!value.is_string()) return false;
  into = std::move(value.get_ref<std::string&>());
  return true;
}

}  // namespace

Result<nativeMessage> decodeNativeMessage(std::string body) {
  // Invalid UTF-8 inside strings is accepted as U+FFFD rather than refused.
  json document = parseJSON(body);
  body = std::string();  // the decoded copy is all that is kept
  if (document.is_discarded()) return invalid(coreFailure::invalidJSON);

  nativeMessage message;
  if (document.is_null()) return message;
  if (!document.is_object()) return invalid(coreFailure::invalidJSON);
  for (auto& [key, value] : document.items()) {
    bool fits = true;
    // Key names match in any ASCII letter case. Two spellings of one key each assign in turn, so
    // the later one in iteration order wins.
    if (equalFoldASCII(key, "requestId")) {
      fits = takeString(value, message.RequestID);
    } else if (equalFoldASCII(key, "operation")) {
      fits = takeString(value, message.Operation);
    } else if (equalFoldASCII(key, "payload")) {
      message.Payload = std::move(value);
    } else if (equalFoldASCII(key, "client")) {
      message.Client = std::move(value);
    }
    if (!fits) return invalid(coreFailure::invalidJSON);
  }
  return message;
}

std::array<char, 4> frameHeader(std::uint32_t length) {
  return {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
          static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 24) & 0xFF)};
}

std::uint32_t frameLength(std::span<const char, 4> header) {
  std::uint32_t length = 0;
  // Starts at the last, most significant byte: 0A 01 00 00 gives 0, 0, 1, then 0x10A, which is
  // 266. The cast to unsigned char keeps a byte above 0x7F from being sign-extended over the bits
  // already gathered.
  for (std::size_t i = header.size(); i-- > 0;) length = (length << 8) | static_cast<unsigned char>(header[i]);
  return length;
}

std::string encodeFrame(std::string_view body) {
  const auto header = frameHeader(static_cast<std::uint32_t>(body.size()));
  return std::string(header.data(), header.size()).append(body);
}

std::expected<std::optional<std::string>, frameFault> readFrame(platform::InputStream& in, std::uint32_t limit) {
  std::array<char, 4> header{};
  auto got = platform::readFull(in, header);
  if (got && *got == 0) return std::optional<std::string>();
  // One to three bytes, or a failed read: the default fault is `incomplete` with length 0, as no
  // length was decoded.
  if (!got || *got < header.size()) return std::unexpected(frameFault{});

  const std::uint32_t length = frameLength(header);
  if (length == 0 || length > limit) return std::unexpected(frameFault{frameFault::kind::badSize, length});

  std::string body;
  // Left unfilled: the read overwrites it. (g++ 12 passes the capacity, not the size.)
  body.resize_and_overwrite(length, [length](char* data, std::size_t) {
    platform::adviseLargeBuffer(data, length);
    return std::size_t{length};
  });
  got = platform::readFull(in, body);
  if (!got || *got < length) return std::unexpected(frameFault{frameFault::kind::incomplete, length});
  return std::optional<std::string>(std::move(body));
}

Result<std::optional<nativeMessage>> readNativeMessage(platform::InputStream& in) {
  auto body = readFrame(in, maxInboundFrameBytes);
  if (!body) {
    return invalid(body.error().what == frameFault::kind::badSize ? coreFailure::badFrameSize
                                                                  : coreFailure::incompleteFrame);
  }
  if (!*body) return std::optional<nativeMessage>();
  auto message = decodeNativeMessage(std::move(**body));
  if (!message) return fail(message.error());
  return std::optional<nativeMessage>(std::move(*message));
}

Result<void> nativeWriter::send(const json& message) { return sendSerialized(toJSON(message)); }

Result<void> nativeWriter::sendSerialized(std::string_view body) {
  const auto header = frameHeader(static_cast<std::uint32_t>(body.size()));
  std::lock_guard lock(mu);
  // After a failed header the body is not sent, since a reader would take its first four bytes as
  // a length.
  if (auto written = w.write(header); !written) return written;
  return w.write(body);
}

void watchForDisconnect(platform::InputStream& in, const std::function<void()>& cancel) {
  while (true) {
    auto message = readNativeMessage(in);
    // The tests run in this order because each later one dereferences what the one before has
    // checked.
    if (!message || !*message || trimSpace((*message)->Operation) == "cancel") break;
  }
  cancel();
}

}  // namespace zcb
