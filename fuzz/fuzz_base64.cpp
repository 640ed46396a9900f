// Base64 both ways. The input as text: decoded exactly when a plain decoder
// decodes it, to the same bytes, and encoding those gives the text back. The
// input as bytes: encoded to the expected length, and decoded back to the
// same bytes; also each slice from the first sixteen offsets, copied to a
// buffer of its own size and encoded into one of exactly the encoded size
// (the encoder reads and writes in wide loads and stores near both ends).
#include <memory>

#include "base64_reference.h"
#include "core/base64.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zcb;
  using namespace zcb::fuzz;
  const auto bytes = bytesOf(data, size);

  const auto decoded = base64Decode(bytes);
  const auto want = referenceBase64Decode(bytes);
  require(decoded.has_value() == want.has_value(), "decoding accepts exactly the canonical padded texts");
  if (decoded) {
    require(*decoded == *want, "decoding gives the plain decoder's bytes");
    require(base64Encode(*decoded) == bytes, "encode(decode(text)) is the text");
  }

  const std::string encoded = base64Encode(bytes);
  require(encoded.size() == base64EncodedSize(size), "the encoded length is (n + 2) / 3 * 4");
  require(base64Decode(encoded) == std::string(bytes), "decode(encode(bytes)) is the bytes");

  // Slices, each from a copy of its own size so that a read past it is seen.
  for (std::size_t offset = 0; offset < size && offset < 16; ++offset) {
    const std::size_t n = size - offset;
    const auto slice = std::make_unique<char[]>(n);
    std::memcpy(slice.get(), data + offset, n);
    const auto out = std::make_unique<char[]>(base64EncodedSize(n));
    const char* end = base64EncodeTo(std::string_view(slice.get(), n), out.get());
    require(end == out.get() + base64EncodedSize(n), "base64EncodeTo writes exactly the encoded length");
    require(referenceBase64Decode(std::string_view(out.get(), base64EncodedSize(n))) == std::string(slice.get(), n),
            "base64EncodeTo writes text that the plain decoder reads back as the slice");
  }
  return 0;
}
