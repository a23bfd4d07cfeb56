/*
 * Converts between bytes and base64 text in the standard alphabet, which is padded with "=", and
 * the URL-safe one, which is not. Encoding takes three bytes at a time and treats the remainder
 * separately. Decoding looks symbols up in a reverse table, collects their bits and reports the
 * first problem with its offset or the length.
 */
#include "skarn-lib/common/encoding/base64.h"

#include <fmt/format.h>

#include <array>

namespace skarn::encoding {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
}

// Maps each byte value to its symbol's value, 0 to 63, or to -1 for a foreign character. The cast
// to uint8_t keeps the index from going negative where char is signed.
std::array<int8_t, 256> reverse_table(std::string_view syms) {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < syms.size(); ++i) table[static_cast<uint8_t>(syms[i])] = int8_t(i);
  return table;
}

std::string printable(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", u);
}

SkarnError fault(std::string text) { return SkarnError::other(std::move(text)); }

}  // namespace

std::string encode_base64(std::span<const uint8_t> data, Base64Alphabet alphabet) {
  auto syms = symbols(alphabet);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += syms[v >> 18 & 63];
    out += syms[v >> 12 & 63];
    out += syms[v >> 6 & 63];
    out += syms[v & 63];
  }
  // One byte left gives two symbols and two left give three; the standard alphabet then pads to
  // four.
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    out += syms[v >> 18 & 63];
    out += syms[v >> 12 & 63];
    if (rest == 2) out += syms[v >> 6 & 63];
    if (alphabet == Base64Alphabet::Standard) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string encode_base64(std::string_view data, Base64Alphabet alphabet) {
  return encode_base64(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                       alphabet);
}

Result<std::vector<uint8_t>> decode_base64(std::string_view text, Base64Alphabet alphabet) {
  // Both tables are built once, on the first call, and shared by later ones.
  static const auto kStdTable = reverse_table(kStandard);
  static const auto kUrlTable = reverse_table(kUrlSafe);
  const auto& table = alphabet == Base64Alphabet::Standard ? kStdTable : kUrlTable;

  std::string_view body = text;
  if (alphabet == Base64Alphabet::Standard) {
    if (text.size() % 4 != 0) {
      return fault(fmt::format("invalid length {}: padded base64 is a multiple of 4", text.size()));
    }
    // Takes off at most two "=". A further one stays in body and is reported as an invalid symbol.
    size_t pad = 0;
    while (pad < 2 && pad < body.size() && body[body.size() - 1 - pad] == '=') ++pad;
    body = body.substr(0, body.size() - pad);
  } else if (text.size() % 4 == 1) {
    // A single trailing symbol carries fewer than 8 bits: no byte ends there.
    for (size_t i = 0; i < text.size(); ++i) {
      if (table[static_cast<uint8_t>(text[i])] < 0) {
        return fault(fmt::format("invalid symbol {} at offset {}", printable(text[i]), i));
      }
    }
    return fault(fmt::format("invalid length {}", text.size()));
  }

  std::vector<uint8_t> out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  int last_value = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    int v = table[static_cast<uint8_t>(body[i])];
    if (v < 0) return fault(fmt::format("invalid symbol {} at offset {}", printable(body[i]), i));
    last_value = v;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (body.size() % 4 == 1) {
    return fault(fmt::format("invalid length {}", text.size()));
  }
  // The 2 or 4 bits left over all come from the last symbol and must be zero, so that each byte
  // sequence has one accepted spelling. "Zg==" decodes to "f"; in "Zh==" the h is 33, whose low 4
  // bits are 1, so it is refused.
  if (bits > 0 && (last_value & ((1 << bits) - 1)) != 0) {
    return fault(fmt::format("invalid last symbol {} at offset {}: its unused bits are not zero",
                             printable(body.back()), body.size() - 1));
  }
  return out;
}

}  // namespace skarn::encoding
