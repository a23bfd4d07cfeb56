/*
 * Checks the codec against bytes written out by hand, then by encoding and decoding again. The
 * decoder gets whole packets, cut-off ones and malformed ones, since a caller reading from a
 * stream must tell these apart.
 */
#include "skarn-lib/proxy/trojan/trojan_codec.h"

#include <gtest/gtest.h>

namespace skarn::proxy::trojan {
namespace {

using Bytes = std::vector<std::uint8_t>;
using session::SocksAddr;

// `from` must not exceed the size of `b`.
Bytes tail(const Bytes& b, std::size_t from) { return Bytes(b.begin() + from, b.end()); }

TEST(TrojanCodec, RequestStartsWithTheHexDigestOfThePassword) {
  for (const std::string password : {"", "pw", "a much longer password with spaces"}) {
    const auto digest = password_digest(password);
    ASSERT_EQ(digest.size(), 56u) << password;
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
  }
  // SHA-224 of the empty string.
  EXPECT_EQ(password_digest(""), "d1dc3ed5f1530ad89aa06a2c04209f7bf0e6bb755320e50f58352b4d");

  const auto dst = *SocksAddr::domain("a", 80);
  const auto tcp = encode_request(password_digest("pw"), kCmdConnect, dst);
  // 56 digest characters, CRLF, then 8 bytes: command, a five-byte address and CRLF.
  ASSERT_EQ(tcp.size(), 56u + 2 + 8);
  EXPECT_EQ(Bytes(tcp.begin() + 56, tcp.begin() + 58), (Bytes{0x0D, 0x0A}));
  // Command 1, address type 3, name length 1, 'a', port 80 as 0x00 0x50, CRLF.
  EXPECT_EQ(tail(tcp, 58), (Bytes{0x01, 0x03, 0x01, 'a', 0x00, 0x50, 0x0D, 0x0A}));
  const auto udp = encode_request(password_digest("pw"), kCmdUdpAssociate, dst);
  EXPECT_EQ(tail(udp, 58), (Bytes{0x03, 0x03, 0x01, 'a', 0x00, 0x50, 0x0D, 0x0A}));
}

TEST(TrojanCodec, UdpPacketsRoundTripAndIncompleteOnesWait) {
  const auto dst = *SocksAddr::from_str("10.0.0.1:53");
  const Bytes payload{1, 2, 3, 4, 5};
  Bytes wire;
  encode_udp_packet(payload, dst, wire);
  // Seven address bytes ending in port 53 (0x00 0x35), length 5, CRLF, payload.
  EXPECT_EQ(wire, (Bytes{0x01, 10, 0, 0, 1, 0x00, 0x35, 0x00, 0x05, 0x0D, 0x0A, 1, 2, 3, 4, 5}));

  // A zero-length packet and a domain packet follow in the same buffer.
  encode_udp_packet({}, dst, wire);
  encode_udp_packet(payload, *SocksAddr::domain("dns.test", 53), wire);
  std::span<const std::uint8_t> rest(wire);
  std::vector<std::pair<std::string, std::size_t>> seen;
  while (!rest.empty()) {
    auto decoded = decode_udp_packet(rest);
    ASSERT_TRUE(decoded.ok() && decoded->has_value());
    seen.emplace_back((*decoded)->addr.to_string(), (*decoded)->payload.size());
    // Steps over one packet by its consumed count; a wrong count would make the next decode start
    // in the middle of a packet.
    rest = rest.subspan((*decoded)->consumed);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{
                      {"10.0.0.1:53", 5}, {"10.0.0.1:53", 0}, {"dns.test:53", 5}}));

  // Every proper prefix of a packet is incomplete, not an error.
  Bytes one;
  encode_udp_packet(payload, *SocksAddr::domain("dns.test", 53), one);
  // Covers cuts inside the address, the length, the CRLF and the payload; n = 0 is the empty
  // buffer.
  for (std::size_t n = 0; n < one.size(); ++n) {
    auto decoded = decode_udp_packet(std::span<const std::uint8_t>(one).first(n));
    ASSERT_TRUE(decoded.ok()) << n;
    EXPECT_FALSE(decoded->has_value()) << n;
  }
}

TEST(TrojanCodec, MalformedPacketsAreRefused) {
  // In turn: 0x0B where LF belongs, an address type that is refused from the first byte alone, and
  // a name that is not UTF-8, since 0x28 cannot follow 0xC3.
  struct Case {
    Bytes wire;
    std::string error;
  } cases[] = {
      {{0x01, 10, 0, 0, 1, 0x00, 0x35, 0x00, 0x01, 0x0D, 0x0B, 7}, "invalid trojan data"},
      {{0x02, 10, 0, 0, 1, 0x00, 0x35}, "invalid socks addr type: 2"},
      {{0x03, 0x02, 0xC3, 0x28, 0x00, 0x35, 0x00, 0x00, 0x0D, 0x0A}, "invalid domain"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_udp_packet(c.wire);
    ASSERT_FALSE(decoded.ok()) << c.error;
    EXPECT_EQ(decoded.error().display(), c.error);
  }
}

}  // namespace
}  // namespace skarn::proxy::trojan
