// The host's standard input. The bytes are read as the browser's stream:
// readNativeMessage, then the disconnect watcher on what is left, in reads
// whose size the input's length picks; and the same bytes as the body of
// one frame. Each outcome is checked against the library's own parse of the
// body: the envelope is accepted exactly when the body is JSON null or an
// object whose request ID and operation are text or null, and never when the
// body holds a NUL byte.
#include <algorithm>
#include <optional>

#include "base/text.h"
#include "core/errors.h"
#include "core/framing.h"
#include "fuzz_check.h"
#include "platform/stdio.h"

namespace zcb::fuzz {
namespace {

// Bytes from memory, at most `chunk` per read: readFull must piece a frame
// together from short reads.
class chunkedInput final : public platform::InputStream {
 public:
  chunkedInput(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  [[nodiscard]] std::size_t consumed() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

bool sameError(const Error& error, coreFailure failure) {
  return error.bridge() != nullptr && *error.bridge() == errorFor(failure);
}

// What the envelope of `body` must be, worked out from the library's parse.
std::optional<nativeMessage> expectedEnvelope(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return std::nullopt;
  json document = libraryParse(body);
  if (document.is_discarded()) return std::nullopt;
  nativeMessage message;
  if (document.is_null()) return message;
  if (!document.is_object()) return std::nullopt;
  // Keys come in byte order; of several spellings of one name the last wins.
  for (auto& [key, value] : document.items()) {
    const bool id = equalFoldASCII(key, "requestId");
    const bool operation = equalFoldASCII(key, "operation");
    if (id || operation) {
      if (!value.is_string() && !value.is_null()) return std::nullopt;
      (id ? message.RequestID : message.Operation) = value.is_string() ? value.get<std::string>() : std::string();
    } else if (equalFoldASCII(key, "payload")) {
      message.Payload = std::move(value);  // a copy would recurse as deep as the value nests
    } else if (equalFoldASCII(key, "client")) {
      message.Client = std::move(value);
    }
  }
  return message;
}

void checkEnvelope(std::string_view body, const Result<std::optional<nativeMessage>>& got) {
  const auto want = expectedEnvelope(body);
  if (body.find('\0') != std::string_view::npos) require(!got.has_value(), "a body with a NUL byte is refused");
  if (!want) {
    require(!got.has_value() && sameError(got.error(), coreFailure::invalidJSON),
            "a body that is no envelope is refused as invalid JSON");
    return;
  }
  require(got.has_value() && got->has_value(), "an envelope the library reads is accepted");
  const nativeMessage& m = **got;
  require(m.RequestID == want->RequestID, "the request ID is the library's");
  require(m.Operation == want->Operation, "the operation is the library's");
  require(sameJSON(m.Payload, want->Payload), "the payload is the library's");
  require(sameJSON(m.Client, want->Client), "the client is the library's");
}

void checkStream(std::string_view stream, std::size_t chunk) {
  chunkedInput in(stream, chunk);
  const auto got = readNativeMessage(in);
  if (stream.empty()) {
    require(got.has_value() && !got->has_value() && in.consumed() == 0, "an empty stream is no message");
    return;
  }
  if (stream.size() < 4) {
    require(!got.has_value() && sameError(got.error(), coreFailure::incompleteFrame), "a cut header is incomplete");
    return;
  }
  const std::uint32_t length = frameLength(std::span<const char, 4>(stream.data(), 4));
  if (length == 0 || length > maxInboundFrameBytes) {
    require(!got.has_value() && sameError(got.error(), coreFailure::badFrameSize), "a bad length is refused");
    require(in.consumed() == 4, "a bad length is refused before any body is read");
    return;
  }
  if (stream.size() - 4 < length) {
    require(!got.has_value() && sameError(got.error(), coreFailure::incompleteFrame), "a cut body is incomplete");
    return;
  }
  require(in.consumed() == 4 + std::size_t{length}, "exactly one frame is consumed");
  checkEnvelope(stream.substr(4, length), got);

  // What follows goes to the watcher, which must end exactly once.
  int cancels = 0;
  watchForDisconnect(in, [&] { ++cancels; });
  require(cancels == 1, "the watcher calls cancel exactly once");
}

// The reader makes room for the whole body before reading it. For a body
// the stream cannot fill it fails the same way at any length, but under
// AddressSanitizer a buffer of megabytes costs its shadow written three
// times: half of all the run's time went there. Such lengths are brought
// down to at most `slack` bytes past the stream's end; the largest allowed
// length stays as it is, so that its acceptance is still checked.
std::string_view withAffordableLength(std::string_view stream, std::string& rewritten) {
  constexpr std::uint32_t slack = 1 << 16;
  if (stream.size() < 4) return stream;
  const std::uint32_t length = frameLength(std::span<const char, 4>(stream.data(), 4));
  const std::size_t available = stream.size() - 4;
  if (length <= available + slack || length >= maxInboundFrameBytes) return stream;
  const auto header = frameHeader(static_cast<std::uint32_t>(available + 1 + length % slack));
  rewritten.assign(header.data(), header.size()).append(stream.substr(4));
  return rewritten;
}

}  // namespace
}  // namespace zcb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zcb::fuzz;
  const auto bytes = bytesOf(data, size);
  // Whole reads for even lengths, reads of 1 to 13 bytes for odd ones.
  std::string rewritten;
  checkStream(withAffordableLength(bytes, rewritten), size % 2 == 0 ? size + 1 : 1 + size % 13);
  if (!bytes.empty()) {
    const std::string framed = zcb::encodeFrame(bytes);
    chunkedInput in(framed, framed.size());
    checkEnvelope(bytes, zcb::readNativeMessage(in));
  }
  return 0;
}
