// The outbound's own pieces: the port pool, packet routing, allowed IPs
// and the settings taken from the options.
#include "skarn-lib/proxy/wireguard/wireguard_outbound.h"

#include <gtest/gtest.h>

#include <set>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/proxy/wireguard/wireguard_instance.h"

namespace skarn::proxy::wireguard {
namespace {

TEST(VirtualPortPool, HandsOutEveryPortOnceAndReusesGivenBackPortsLast) {
  VirtualPortPool pool;
  std::set<uint16_t> seen;
  std::optional<uint16_t> first;
  for (int i = 0; i < 58975; ++i) {
    auto p = pool.take();
    ASSERT_TRUE(p.ok());
    ASSERT_GE(*p, 1025);
    ASSERT_LE(*p, 59999);
    seen.insert(*p);
    if (!first) first = *p;
  }
  EXPECT_EQ(seen.size(), 58975u);
  auto none = pool.take();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "virtual port pool is exhausted");

  VirtualPortPool fresh;
  auto a = fresh.take();
  fresh.give_back(*a);
  for (size_t i = 0; i + 1 < 58975; ++i) ASSERT_NE(*fresh.take(), *a);
  EXPECT_EQ(*fresh.take(), *a);
}

std::vector<uint8_t> ipv4(uint8_t protocol, IpAddr dst) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[9] = protocol;
  std::memcpy(&p[16], dst.bytes.data(), 4);
  return p;
}

TEST(RouteProtocol, TakesTcpAndUdpForOurAddressOnly) {
  const IpAddr us = IpAddr::v4(10, 77, 0, 2), other = IpAddr::v4(10, 77, 0, 9);
  EXPECT_EQ(route_protocol(ipv4(6, us), us, std::nullopt), RouteKind::Tcp);
  EXPECT_EQ(route_protocol(ipv4(17, us), us, std::nullopt), RouteKind::Udp);
  EXPECT_EQ(route_protocol(ipv4(1, us), us, std::nullopt), RouteKind::Unknown);  // ICMP
  EXPECT_EQ(route_protocol(ipv4(6, other), us, std::nullopt), RouteKind::Unknown);
  auto truncated = ipv4(6, us);
  truncated[3] = 60;  // total length beyond the bytes
  EXPECT_EQ(route_protocol(truncated, us, std::nullopt), RouteKind::Unknown);
  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  v6[6] = 6;
  EXPECT_EQ(route_protocol(v6, us, std::nullopt), RouteKind::Unknown);  // no IPv6 address
  IpAddr ours6;
  ASSERT_TRUE(IpAddr::parse("fd00::2", ours6));
  std::memcpy(&v6[24], ours6.bytes.data(), 16);
  EXPECT_EQ(route_protocol(v6, us, ours6), RouteKind::Tcp);
}

TEST(AllowedIps, ParsesNetworksAndMatchesByPrefix) {
  auto nets = parse_allowed_ips({"10.0.0.0/8", "fd00::/64"});
  ASSERT_TRUE(nets.ok());
  EXPECT_TRUE((*nets)[0].contains(IpAddr::v4(10, 1, 2, 3)));
  EXPECT_FALSE((*nets)[0].contains(IpAddr::v4(192, 168, 1, 1)));
  IpAddr v6;
  ASSERT_TRUE(IpAddr::parse("fd00::1:2", v6));
  EXPECT_TRUE((*nets)[1].contains(v6));
  EXPECT_FALSE((*nets)[1].contains(IpAddr::v4(10, 1, 2, 3)));
  for (const char* bad : {"10.0.0.0/33", "nonsense", "10.0.0.0/"}) {
    auto r = parse_allowed_ips({bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().display(), "invalid allowed ip: invalid IP address syntax");
  }
}

TEST(TunnelConfigOf, KeyFormsBuildTheSameTunnelAndDefaultsApply) {
  Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 3 + 1);
  std::string hex;
  for (uint8_t b : key) hex += fmt::format("{:02x}", b);
  WireguardOptions o;
  o.ip = "10.77.0.2";
  o.private_key = encoding::encode_base64(key);
  o.public_key = hex;
  o.reserved_bits = std::vector<uint8_t>{9, 9};
  auto a = tunnel_config_of(o, {});
  ASSERT_TRUE(a.ok()) << a.error().display();
  o.private_key = hex;
  o.public_key = encoding::encode_base64(key).substr(0, 43);
  auto b = tunnel_config_of(o, {});
  ASSERT_TRUE(b.ok()) << b.error().display();
  EXPECT_EQ(a->noise.private_key, b->noise.private_key);
  EXPECT_EQ(a->noise.peer_public_key, b->noise.peer_public_key);
  EXPECT_EQ(a->device.mtu, 1420u);
  EXPECT_EQ(a->reserved, (ReservedBytes{0, 0, 0}));
  EXPECT_EQ(a->noise.persistent_keepalive, 10);
  o.private_key += "A";
  auto bad = tunnel_config_of(o, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "invalid WireGuard private-key: Illegal key size");
}

TEST(WireGuardHandler, DebugTextAndKind) {
  WireguardOptions o;
  o.name = "wg";
  WireGuardHandler h(o);
  EXPECT_EQ(h.debug_string(), "WireGuard { name: \"wg\" }");
  EXPECT_EQ(h.proto(), OutboundType::WireGuard);
}

}  // namespace
}  // namespace skarn::proxy::wireguard
