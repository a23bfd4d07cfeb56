/*
 * Converts between bytes and base32 text through a bit accumulator. Both directions shift input
 * into the low end of acc, take finished groups off its top, and count in bits what is still
 * waiting.
 */
#include "skarn-lib/common/encoding/base32.h"

namespace skarn::encoding {
namespace {

constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string encode_base32(std::span<const uint8_t> data) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kSymbols[acc >> bits & 31];
    }
    acc &= (1u << bits) - 1;
  }
  // Fills the last symbol with zero bits on the right: "f" is 01100 110, giving M, then 11000,
  // which is Y.
  if (bits > 0) out += kSymbols[acc << (5 - bits) & 31];
  return out;
}

std::optional<std::vector<uint8_t>> decode_base32(std::string_view text) {
  switch (text.size() % 8) {
    case 1: case 3: case 6: return std::nullopt;
    default: break;
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = symbol_value(c);
    if (v < 0) return std::nullopt;
    acc = acc << 5 | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
    // Drops the bits already output, so acc stays small however long the text is.
    acc &= (1u << bits) - 1;
  }
  return out;
}

}  // namespace skarn::encoding
