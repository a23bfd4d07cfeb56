#include "skarn-lib/config/internal/ip_net.h"

#include <gtest/gtest.h>

namespace skarn::config {
namespace {

TEST(IpNet, ParsesBothFamiliesAndKeepsHostBits) {
  auto v4 = parse_ip_net("198.18.0.1/16");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->to_string(), "198.18.0.1/16");
  EXPECT_TRUE(v4->contains(boost::asio::ip::make_address("198.18.200.3")));
  EXPECT_FALSE(v4->contains(boost::asio::ip::make_address("198.19.0.1")));
  auto v6 = parse_ip_net("fd00:a37e::/32");
  ASSERT_TRUE(v6.ok());
  EXPECT_FALSE(v6->is_v4());
  EXPECT_TRUE(parse_ip_net("0.0.0.0/0").ok());
  EXPECT_TRUE(parse_ip_net("::/128").ok());
}

TEST(IpNet, RejectsWithTheIpNetError) {
  for (const char* text : {"198.18.0.1", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8",
                           " 10.0.0.0/8", "10.0.0.0/8 ", "fe80::1%eth0/64", "10.0.0.0/+8",
                           "a.b.c.d/8", "/8", "010.0.0.0/8x"}) {
    auto r = parse_ip_net(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), "invalid IP address syntax") << text;
  }
  EXPECT_FALSE(parse_ipv4_net("fd00::/8").ok());
  EXPECT_FALSE(parse_ipv6_net("10.0.0.0/8").ok());
}

}  // namespace
}  // namespace skarn::config
