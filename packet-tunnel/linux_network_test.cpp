#include "packet-tunnel/linux_network.h"

#include <gtest/gtest.h>

namespace corvane::tunnel {
namespace {

// How each resolver of /etc/resolv.conf reaches the engine: a LAN or public
// one by the port-53 routes, a loopback stub through its upstream queries,
// one in the tunnel's range as it is; IPv6 only while the tunnel carries it.
TEST(DescribeResolvers, SaysHowEachResolverOfTheFileReachesTheEngine) {
  struct Case {
    const char* file;
    bool ipv6;
    const char* expected;
  };
  const Case cases[] = {
      {"nameserver 192.168.1.1\n", false, "192.168.1.1(routed)"},
      {"# a comment\nsearch lan\nnameserver 127.0.0.53\noptions edns0\n", false, "127.0.0.53(localStub)"},
      {"nameserver ::1\nnameserver 198.18.0.2\n", false, "::1(localStub),198.18.0.2(tunnel)"},
      {"nameserver 2001:db8::53\nnameserver fe80::1%eth0\n", false, "2001:db8::53(unrouted),fe80::1%eth0(unrouted)"},
      {"nameserver 2001:db8::53\n", true, "2001:db8::53(routed)"},
      {"nameserver\nnameserver not-an-address\n  nameserver 10.0.0.1 \n", false, "10.0.0.1(routed)"},
      {"", false, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_resolvers(c.file, c.ipv6), c.expected) << c.file;
}

}  // namespace
}  // namespace corvane::tunnel
