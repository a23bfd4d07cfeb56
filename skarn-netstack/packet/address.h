#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace skarn::netstack::packet {

// An IPv4 or IPv6 address as it sits in a header (network byte order).
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddr r;
    r.bytes[0] = a, r.bytes[1] = b, r.bytes[2] = c, r.bytes[3] = d;
    return r;
  }
  static IpAddr from_v4_bytes(const uint8_t* p) {
    IpAddr r;
    std::memcpy(r.bytes.data(), p, 4);
    return r;
  }
  static IpAddr from_v6_bytes(const uint8_t* p) {
    IpAddr r;
    r.v6 = true;
    std::memcpy(r.bytes.data(), p, 16);
    return r;
  }
  // Parses dotted IPv4 or textual IPv6; false on bad text.
  static bool parse(const std::string& text, IpAddr& out);

  size_t size() const { return v6 ? 16 : 4; }
  const uint8_t* data() const { return bytes.data(); }
  bool operator==(const IpAddr&) const = default;
  std::string to_string() const;
};

// An IP address with a port.
struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;

  bool operator==(const SocketAddr&) const = default;
  // "1.2.3.4:80" or "[fd00::1]:80".
  std::string to_string() const;
};

inline size_t hash_addr(const IpAddr& a) {
  uint64_t x, y;
  std::memcpy(&x, a.bytes.data(), 8);
  std::memcpy(&y, a.bytes.data() + 8, 8);
  return std::hash<uint64_t>()(x * 0x9e3779b97f4a7c15ull ^ (y + a.v6));
}

struct SocketAddrHash {
  size_t operator()(const SocketAddr& s) const { return hash_addr(s.ip) * 31 + s.port; }
};

}  // namespace skarn::netstack::packet
