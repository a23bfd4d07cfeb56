#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kit/core/bytes.h"
#include "kit/core/error.h"

namespace corvane::transparent {

// One end of a flow: an IP address (text) and a port, with its transport.
struct FlowEndpoint {
  enum class Transport : std::uint8_t { tcp = 1, udp = 2 };

  std::string address;  // "198.51.100.1", "2001:db8::1"
  std::uint16_t port = 0;
  Transport transport = Transport::tcp;

  bool isIPv6() const { return address.find(':') != std::string::npos; }
  // "198.51.100.1:80", "[2001:db8::1]:443".
  std::string description() const;
  // The engine's endpoint record; "invalidEndpoint" for an address that
  // does not parse or port 0.
  kit::Result<kit::Bytes> record() const;
  static kit::Result<FlowEndpoint> fromRecord(kit::ByteView record);
  static kit::Result<FlowEndpoint> fromSockaddr(const sockaddr_storage& address, Transport transport);
  kit::Result<sockaddr_storage> sockaddr(socklen_t& length) const;

  bool operator==(const FlowEndpoint&) const = default;
};

}  // namespace corvane::transparent
