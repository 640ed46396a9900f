#include "core/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/system.h"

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

// decodeTable's values moved to their place in a 4-character group (the
// first character gives the top six of 24 bits), with bit 31 set for a byte
// outside the alphabet: a group is four lookups, three ors and one test.
constexpr std::uint32_t foreignBit = 0x80000000u;
constexpr std::array<std::array<std::uint32_t, 256>, 4> placedTables = [] {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (std::size_t place = 0; place < 4; ++place) {
    for (std::size_t c = 0; c < 256; ++c) {
      tables[place][c] = decodeTable[c] == invalid ? foreignBit : std::uint32_t{decodeTable[c]} << (18 - 6 * place);
    }
  }
  return tables;
}();

// Every 12-bit value as its two Base64 characters, held as the 16-bit number
// whose bytes in memory are those characters: the encoder does two lookups
// per three bytes instead of four.
constexpr std::array<std::uint16_t, 4096> pairTable = [] {
  std::array<std::uint16_t, 4096> table{};
  for (std::size_t i = 0; i < 4096; ++i) {
    table[i] = std::bit_cast<std::uint16_t>(std::array<char, 2>{alphabet[i >> 6], alphabet[i & 0x3F]});
  }
  return table;
}();

// The 24 bits of one 4-character group, with foreignBit set when a
// character lies outside the alphabet.
std::uint32_t groupValue(const unsigned char* src) {
  return placedTables[0][src[0]] | placedTables[1][src[1]] | placedTables[2][src[2]] | placedTables[3][src[3]];
}

std::uint64_t loadBigEndian(const unsigned char* src) {
  std::uint64_t v;
  std::memcpy(&v, src, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// The eight characters of the six bytes at the top of `v`, in memory order.
std::uint64_t eightCharacters(std::uint64_t v) {
  const std::uint64_t a = pairTable[v >> 52], b = pairTable[(v >> 40) & 0xFFF], c = pairTable[(v >> 28) & 0xFFF],
                      d = pairTable[(v >> 16) & 0xFFF];
  if constexpr (std::endian::native == std::endian::little) return a | b << 16 | c << 32 | d << 48;
  return a << 48 | b << 32 | c << 16 | d;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // g++ 12 hands the callback the capacity, not the size asked for: return our own.
  const std::size_t size = base64EncodedSize(bytes.size());
  out.resize_and_overwrite(size, [&](char* dst, std::size_t) {
    base64EncodeTo(bytes, dst);
    return size;
  });
  return out;
}

char* base64EncodeTo(std::string_view bytes, char* dst) {
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Twelve bytes become sixteen characters per step, through two 8-byte loads
  // of six bytes each and two 8-character stores. The second load reads two
  // bytes past the twelve, so the loop stops that early.
  for (; i + 14 <= n; i += 12, dst += 16) {
    const std::uint64_t first = eightCharacters(loadBigEndian(src + i));
    const std::uint64_t second = eightCharacters(loadBigEndian(src + i + 6));
    std::memcpy(dst, &first, sizeof first);
    std::memcpy(dst + 8, &second, sizeof second);
  }
  for (; i + 3 <= n; i += 3, dst += 4) {
    const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
    std::memcpy(dst, &pairTable[v >> 12], 2);
    std::memcpy(dst + 2, &pairTable[v & 0xFFF], 2);
  }
  if (const std::size_t rest = n - i; rest != 0) {
    std::uint32_t v = std::uint32_t{src[i]} << 16;
    if (rest == 2) v |= std::uint32_t{src[i + 1]} << 8;
    *dst++ = alphabet[v >> 18];
    *dst++ = alphabet[(v >> 12) & 0x3F];
    *dst++ = rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
    *dst++ = '=';
  }
  return dst;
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
    platform::adviseLargeBuffer(dst, size);
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t group = 0;
    // Each step stores four bytes, one past its three: not for the group
    // that ends the output.
    for (; group < full && group * 3 + 4 <= size; ++group, src += 4, dst += 3) {
      const std::uint32_t v = groupValue(src);
      if ((v & foreignBit) != 0) {
        ok = false;
        return std::size_t{0};
      }
      const std::uint32_t bytes = std::endian::native == std::endian::little ? std::byteswap(v << 8) : v << 8;
      std::memcpy(dst, &bytes, sizeof bytes);
    }
    for (; group < full; ++group, src += 4) {
      const std::uint32_t v = groupValue(src);
      if ((v & foreignBit) != 0) {
        ok = false;
        return std::size_t{0};
      }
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
