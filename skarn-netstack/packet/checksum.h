#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace skarn::netstack::packet {

// Internet checksum accumulator (RFC 1071). Chunks are summed in native
// byte order, which the one's-complement sum allows; every chunk but the
// last must have an even length.
class Checksum {
 public:
  void add(std::span<const uint8_t> data);
  void add(const void* data, size_t len) {
    add(std::span<const uint8_t>(static_cast<const uint8_t*>(data), len));
  }
  // The value to store in a checksum field, in host order (write it
  // big-endian). Over data that already holds a correct checksum it is 0.
  uint16_t finish() const;

 private:
  uint64_t sum_ = 0;
};

uint16_t internet_checksum(std::span<const uint8_t> data);

}  // namespace skarn::netstack::packet
