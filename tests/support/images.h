// Image files for tests: a real signature of the format, then bytes that
// differ with the seed, so that a file delivered in the wrong order, cut
// short or mixed up with another shows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace zcb::testing {

inline std::string imageSignature(std::string_view format) {
  if (format == "png") return std::string("\x89PNG\r\n\x1a\n", 8);
  if (format == "jpeg") return "\xFF\xD8\xFF";
  if (format == "webp") return "RIFF\x10\x00\x00\x00WEBP";
  if (format == "gif") return "GIF89a";
  return {};
}

inline std::string imageBytes(std::string_view format, std::size_t size, std::string_view seed) {
  std::string bytes = imageSignature(format);
  bytes.resize(std::min(bytes.size(), size));
  unsigned state = 2166136261u;
  for (char c : seed) state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
  while (bytes.size() < size) {
    state = state * 1103515245u + 12345u;
    bytes.push_back(static_cast<char>(state >> 16));
  }
  return bytes;
}

}  // namespace zcb::testing
