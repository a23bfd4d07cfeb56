#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace skarn::proxy::hysteria2 {

// Salamander datagram obfuscation: each datagram goes out as an 8-byte
// random salt followed by the payload XORed with BLAKE2b-256(password ||
// salt), the key repeating every 32 bytes.
class Salamander {
 public:
  using Salt = std::array<uint8_t, 8>;

  explicit Salamander(std::string password) : password_(std::move(password)) {}

  // With a fresh random salt.
  std::vector<uint8_t> obfuscate(std::span<const uint8_t> datagram) const;
  std::vector<uint8_t> obfuscate(std::span<const uint8_t> datagram, const Salt& salt) const;
  // The payload of a received packet; none when it is shorter than a salt.
  std::optional<std::vector<uint8_t>> deobfuscate(std::span<const uint8_t> packet) const;

 private:
  std::string password_;
};

}  // namespace skarn::proxy::hysteria2
