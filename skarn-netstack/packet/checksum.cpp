#include "skarn-netstack/packet/checksum.h"

#include <bit>
#include <cstring>

namespace skarn::netstack::packet {

void Checksum::add(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t sum = sum_;
  // Four 32-bit words per step into a 64-bit accumulator; carries cannot
  // overflow before the fold for any packet size.
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    sum += uint64_t(w[0]) + w[1] + w[2] + w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  sum_ = sum;
}

uint16_t Checksum::finish() const {
  uint64_t s = sum_;
  s = (s & 0xffffffffu) + (s >> 32);
  s = (s & 0xffffffffu) + (s >> 32);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  uint16_t native = static_cast<uint16_t>(~s & 0xffff);
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<uint16_t>((native >> 8) | (native << 8));
  }
  return native;
}

uint16_t internet_checksum(std::span<const uint8_t> data) {
  Checksum c;
  c.add(data);
  return c.finish();
}

}  // namespace skarn::netstack::packet
