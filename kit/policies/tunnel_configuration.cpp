/*
 * Checks the tunnel's settings as a whole and derives the dotted mask from the IPv4 prefix; the
 * checks run in order, and the first that fails decides the error.
 */
#include "kit/policies/tunnel_configuration.h"

#include "kit/policies/network_settings_plan.h"

#include <arpa/inet.h>


namespace kit {
namespace {

Error invalid(std::string why) { return make_error("invalidTunnelConfiguration", std::move(why)); }

}  // namespace

Result<TunnelConfiguration> TunnelConfiguration::validated() const {
  if (mtu < 1280 || mtu > 9000) return invalid("The tunnel MTU must be between 1280 and 9000.");
  in_addr v4{}, dns{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, ipv4Address.c_str(), &v4) != 1 || ipv4PrefixLength < 8 || ipv4PrefixLength > 30)
    return invalid("The tunnel's IPv4 address is not valid.");
  if (::inet_pton(AF_INET6, ipv6Address.c_str(), &v6) != 1 || ipv6PrefixLength < 16 || ipv6PrefixLength > 126)
    return invalid("The tunnel's IPv6 address is not valid.");
  if (::inet_pton(AF_INET, dnsServer.c_str(), &dns) != 1) return invalid("The tunnel's DNS server is not valid.");
  // Prefix 16 gives ~0u << 16, or 0xFFFF0000, so two addresses share a network when their first
  // two octets agree. The range check above keeps the shift between 2 and 24. The addresses go
  // through ntohl because the mask is in host order.
  const std::uint32_t mask = ipv4PrefixLength == 0 ? 0 : ~0u << (32 - ipv4PrefixLength);
  if ((ntohl(v4.s_addr) & mask) != (ntohl(dns.s_addr) & mask) || v4.s_addr == dns.s_addr)
    return invalid("The tunnel's DNS server must be another address of its network.");
  auto proxy = localProxySettings.validated();
  if (!proxy.ok()) return invalid(proxy.error().description);
  return *this;
}

std::string TunnelConfiguration::ipv4SubnetMask() const {
  return ipv4_mask_from_prefix(ipv4PrefixLength).value_or("255.255.255.255");
}

}  // namespace kit
