#include "skarn-lib/proxy/tun/vnet_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace skarn::proxy::tun {
namespace {

// An IP packet of `total` bytes: IPv4 (20-byte header) or IPv6 (40), with a
// TCP header of `tcp_header` bytes, or another protocol.
std::vector<std::uint8_t> packet(bool v6, std::size_t total, std::uint8_t protocol = 6,
                                 std::size_t tcp_header = 32) {
  std::vector<std::uint8_t> p(total);
  std::size_t ip = v6 ? 40 : 20;
  if (v6) {
    p[0] = 0x60;
    p[6] = protocol;
  } else {
    p[0] = 0x45;
    p[9] = protocol;
  }
  if (total > ip + 12) p[ip + 12] = std::uint8_t(tcp_header / 4 << 4);
  return p;
}

struct Case {
  const char* name;
  bool v6;
  std::size_t total;
  std::uint8_t protocol;
  bool segmentation;
  // Expected header.
  std::uint8_t flags, gso_type;
  std::uint16_t gso_size, hdr_len, csum_start;
};

TEST(VnetHeader, OffloadHeaderOfEachPacketKind) {
  // MTU 1500; TCP headers of 32 bytes (with timestamps): one MSS is 1448
  // bytes over IPv4 and 1428 over IPv6.
  const Case cases[] = {
      {"v4 exactly one MSS", false, 1500, 6, true, kNeedsChecksum, kGsoNone, 0, 0, 20},
      {"v4 one MSS and one byte", false, 1501, 6, true, kNeedsChecksum, kGsoTcpV4, 1448, 52, 20},
      {"v4 largest", false, 65535, 6, true, kNeedsChecksum, kGsoTcpV4, 1448, 52, 20},
      {"v4 a pure ACK", false, 52, 6, true, kNeedsChecksum, kGsoNone, 0, 0, 20},
      {"v6 exactly one MSS", true, 1500, 6, true, kNeedsChecksum, kGsoNone, 0, 0, 40},
      {"v6 one MSS and one byte", true, 1501, 6, true, kNeedsChecksum, kGsoTcpV6, 1428, 72, 40},
      {"v4 UDP is final", false, 1400, 17, true, 0, kGsoNone, 0, 0, 0},
      {"v6 ICMPv6 is final", true, 100, 58, true, 0, kGsoNone, 0, 0, 0},
      {"no segmentation offload", false, 1500, 6, false, 0, kGsoNone, 0, 0, 0},
      {"truncated TCP header", false, 30, 6, true, 0, kGsoNone, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = packet(c.v6, c.total, c.protocol);
    VnetHeader h = offload_header(p, 1500, c.segmentation);
    EXPECT_EQ(h.flags, c.flags);
    EXPECT_EQ(h.gso_type, c.gso_type);
    EXPECT_EQ(h.gso_size, c.gso_size);
    EXPECT_EQ(h.hdr_len, c.hdr_len);
    EXPECT_EQ(h.csum_start, c.csum_start);
    EXPECT_EQ(h.csum_offset, c.flags ? 16 : 0);
  }
}

TEST(VnetHeader, SegmentSizeFollowsTheTcpHeader) {
  // Without timestamps (20-byte TCP header) the segments are 1460 bytes.
  auto p = packet(false, 9000, 6, 20);
  VnetHeader h = offload_header(p, 1500, true);
  EXPECT_EQ(h.gso_type, kGsoTcpV4);
  EXPECT_EQ(h.gso_size, 1460);
  EXPECT_EQ(h.hdr_len, 40);
  // A header length field pointing past the packet is not trusted.
  auto bad = packet(false, 40, 6, 60);
  EXPECT_EQ(offload_header(bad, 1500, true).flags, 0);
}

}  // namespace
}  // namespace skarn::proxy::tun
