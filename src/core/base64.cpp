#include "core/base64.h"

#include <array>
#include <cstdint>

namespace zcb {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> decodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}();

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // g++ 12 hands the callback the capacity, not the size asked for: return our own.
  const std::size_t size = (bytes.size() + 2) / 3 * 4;
  out.resize_and_overwrite(size, [&](char* dst, std::size_t) {
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
      const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
      *dst++ = alphabet[v >> 18];
      *dst++ = alphabet[(v >> 12) & 0x3F];
      *dst++ = alphabet[(v >> 6) & 0x3F];
      *dst++ = alphabet[v & 0x3F];
    }
    if (const std::size_t rest = bytes.size() - i; rest != 0) {
      std::uint32_t v = std::uint32_t{src[i]} << 16;
      if (rest == 2) v |= std::uint32_t{src[i + 1]} << 8;
      *dst++ = alphabet[v >> 18];
      *dst++ = alphabet[(v >> 12) & 0x3F];
      *dst++ = rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
      *dst++ = '=';
    }
    return size;
  });
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t full = text.size() / 4 - (padding != 0 ? 1 : 0);
  std::string out;
  bool ok = true;
  const std::size_t size = text.size() / 4 * 3 - padding;
  out.resize_and_overwrite(size, [&](char* dst, std::size_t) {
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t group = 0; group < full; ++group, src += 4) {
      const std::uint32_t a = decodeTable[src[0]], b = decodeTable[src[1]], c = decodeTable[src[2]], d = decodeTable[src[3]];
      if ((a | b | c | d) == invalid || ((a | b | c | d) & 0xC0) != 0) {
        ok = false;
        return std::size_t{0};
      }
      const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
      *dst++ = static_cast<char>(v >> 16);
      *dst++ = static_cast<char>((v >> 8) & 0xFF);
      *dst++ = static_cast<char>(v & 0xFF);
    }
    if (padding != 0) {
      const std::uint32_t a = decodeTable[src[0]], b = decodeTable[src[1]];
      const std::uint32_t c = padding == 1 ? decodeTable[src[2]] : 0;
      // Unused low bits must be zero so that every text has one decoding.
      const bool canonical = padding == 1 ? (c & 0x03) == 0 : (b & 0x0F) == 0;
      if (((a | b | c) & 0xC0) != 0 || !canonical) {
        ok = false;
        return std::size_t{0};
      }
      const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
      *dst++ = static_cast<char>(v >> 16);
      if (padding == 1) *dst++ = static_cast<char>((v >> 8) & 0xFF);
    }
    return size;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace zcb
