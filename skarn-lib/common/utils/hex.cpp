/*
 * Converts bytes to lower-case hex text and back; decoding takes either case and yields either
 * every byte or nothing.
 */
#include "skarn-lib/common/utils/hex.h"

namespace skarn::utils {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lies outside 0..15, so decode_hex can detect a bad digit by its sign.
  return -1;
}

std::string encode_hex(std::span<const uint8_t> data) {
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    // The high half goes first: 0x1f gives '1' (0x1f >> 4) and then 'f' (0x1f & 0x0f = 15).
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string encode_hex(std::string_view data) {
  return encode_hex(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::optional<std::vector<uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4F" gives hi = 4 and lo = 15, so 4 << 4 | 15 = 0x4f.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace skarn::utils
