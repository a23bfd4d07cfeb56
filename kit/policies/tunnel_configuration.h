#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/core/error.h"
#include "kit/values/local_proxy_settings.h"
#include "kit/values/routing_mode.h"
#include "skarn-lib/config/internal/tun.h"

namespace kit {

// The packet tunnel's own network: its addresses, MTU and DNS server, and
// the settings the engine runs with.
struct TunnelConfiguration {
  RoutingMode routingMode = RoutingMode::rule;
  std::uint32_t mtu = 1500;
  std::string ipv4Address = skarn::config::kPacketFlowAddress;
  std::uint8_t ipv4PrefixLength = 16;
  std::string ipv6Address = "fd00:7f00::1";
  std::uint8_t ipv6PrefixLength = 64;
  bool ipv6Enabled = false;
  // The DNS server the tunnel announces; the engine answers it, and its
  // fake-IP pool never hands it (nor the tunnel's own address) to a name.
  std::string dnsServer = skarn::config::kPacketFlowDnsAddress;
  LocalProxySettings localProxySettings;

  // "invalidTunnelConfiguration": MTU outside 1280..9000, addresses that
  // do not parse or prefix lengths out of range, a DNS server outside the
  // tunnel's IPv4 network, or invalid local proxy settings.
  Result<TunnelConfiguration> validated() const;
  // The DNS servers handed to the system for the packet flow.
  std::vector<std::string> packetFlowDNSServers() const { return {dnsServer}; }
  // The IPv4 prefix as a dotted mask ("255.255.0.0" for 16).
  std::string ipv4SubnetMask() const;

  bool operator==(const TunnelConfiguration&) const = default;
};

}  // namespace kit
