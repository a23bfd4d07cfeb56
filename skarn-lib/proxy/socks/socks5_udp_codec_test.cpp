/*
 * Pins the datagram layout and the exact error texts of the UDP codec. One test encodes and
 * decodes valid datagrams, the other feeds in malformed ones and shows where decode and
 * decode_packet differ on short input.
 */
#include "skarn-lib/proxy/socks/socks5_udp_codec.h"

#include <gtest/gtest.h>

namespace skarn::proxy::socks {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

TEST(Socks5UdpCodec, EncodeDecode) {
  Bytes out;
  const Bytes payload{'h', 'i'};
  Socks5UdpCodec::encode(payload, session::SocketAddr(ip::make_address("10.0.0.1"), 53), out);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0x01, 10, 0, 0, 1, 0, 53, 'h', 'i'}));
  auto item = Socks5UdpCodec::decode(out);
  ASSERT_TRUE(item.ok() && item->has_value());
  EXPECT_EQ((*item)->addr.to_string(), "10.0.0.1:53");
  EXPECT_EQ((*item)->payload, payload);

  // Reserved bytes are ignored; an empty payload is an item.
  auto empty = Socks5UdpCodec::decode(Bytes{0xAB, 0xCD, 0, 0x03, 1, 'a', 0, 80});
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_EQ((*empty)->addr.to_string(), "a:80");
  EXPECT_TRUE((*empty)->payload.empty());
}

TEST(Socks5UdpCodec, Errors) {
  struct Case {
    Bytes packet;
    const char* error;
  };
  // Three zero bytes pass the minimum length and fail in the address parser instead. The name with
  // length 9 has only four bytes after it, and 0xFF can never occur in UTF-8.
  const Case cases[] = {
      {{0, 0, 1, 0x01, 10, 0, 0, 1, 0, 53}, "unsupported FRAG"},
      {{0, 0, 0, 0x01, 10, 0, 0, 1}, "invalid buf"},
      {{0, 0, 0}, "invalid buf"},
      {{0, 0, 0, 0x03, 9, 'a', 'b', 0, 80}, "invalid buf"},
      {{0, 0, 0, 0x03, 1, 'a'}, "invalid buf"},
      {{0, 0, 0, 0x03, 1, 0xFF, 0, 80}, "invalid domain"},
      {{0, 0, 0, 0x07, 1, 2}, "invalid address type"},
  };
  for (const auto& c : cases) {
    auto r = Socks5UdpCodec::decode(c.packet);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  auto tiny = Socks5UdpCodec::decode(Bytes{0, 0});
  ASSERT_TRUE(tiny.ok());
  EXPECT_FALSE(tiny->has_value());
  // The same two bytes that decode reports as no item are an error here; only a fully empty packet
  // stays "nothing".
  auto framed = Socks5UdpCodec::decode_packet(Bytes{0, 0});
  ASSERT_FALSE(framed.ok());
  EXPECT_EQ(framed.error().display(), "bytes remaining on stream");
  auto nothing = Socks5UdpCodec::decode_packet(Bytes{});
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
}

}  // namespace
}  // namespace skarn::proxy::socks
