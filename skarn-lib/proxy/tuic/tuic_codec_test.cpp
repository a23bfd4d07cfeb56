/*
 * Pins the TUIC codec to exact bytes, exact error texts and the order of its checks. Encoders are
 * compared with literal byte lists or at fixed offsets, and Packet commands are also decoded again
 * to see that the fields survive. The refusal tests are tables in which a row names the one error
 * expected for its input, so changing a text or reordering two checks in the codec shows up here.
 */
#include "skarn-lib/proxy/tuic/tuic_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skarn::proxy::tuic {
namespace {

using session::SocketAddr;
using session::SocksAddr;
using Bytes = std::vector<uint8_t>;

// Parses IPv6 text as well; the Connect test uses it for 2001:db8::1.
SocksAddr tuic_v4(const char* ip, uint16_t port) {
  return SocketAddr(boost::asio::ip::make_address(ip), port);
}

// Puts the bytes in the shared buffer that decode expects and that the packet then keeps alive.
Result<TuicPacket> decode_bytes(Bytes bytes) {
  return TuicPacket::decode(std::make_shared<const Bytes>(std::move(bytes)));
}

TEST(TuicCodec, FixedLengthCommandsHaveTheirBytes) {
  std::array<uint8_t, 16> uuid{};
  std::array<uint8_t, 32> token{};
  // The bytes count upwards, 1 to 16 and 0xa0 to 0xbf, so a swapped or shifted field cannot
  // compare equal.
  for (int i = 0; i < 16; ++i) uuid[i] = uint8_t(i + 1);
  for (int i = 0; i < 32; ++i) token[i] = uint8_t(0xa0 + i);
  auto auth = encode_tuic_authenticate(uuid, token);
  ASSERT_EQ(auth.size(), 50u);
  EXPECT_EQ(auth[0], 0x05);
  EXPECT_EQ(auth[1], 0x00);
  EXPECT_EQ(Bytes(auth.begin() + 2, auth.begin() + 18), Bytes(uuid.begin(), uuid.end()));
  EXPECT_EQ(Bytes(auth.begin() + 18, auth.end()), Bytes(token.begin(), token.end()));
  EXPECT_EQ(encode_tuic_dissociate(0x1234), (Bytes{0x05, 0x03, 0x12, 0x34}));
  EXPECT_EQ(Bytes(tuic_heartbeat().begin(), tuic_heartbeat().end()), (Bytes{0x05, 0x04}));
  // Equal pointers show that repeated calls return the same storage and not a fresh buffer.
  EXPECT_EQ(tuic_heartbeat().data(), tuic_heartbeat().data());  // one shared constant
}

TEST(TuicCodec, ConnectHeadersOfEachAddressKind) {
  // Version 5, command 1, address type 1, four address bytes, then port 443 as 0x01, 0xbb.
  EXPECT_EQ(*encode_tuic_connect(tuic_v4("10.1.2.3", 443)), (Bytes{5, 1, 1, 10, 1, 2, 3, 0x01, 0xbb}));
  auto v6 = *encode_tuic_connect(tuic_v4("2001:db8::1", 80));
  ASSERT_EQ(v6.size(), 21u);
  EXPECT_EQ(v6[2], 0x02);
  // The address fills offsets 3 to 18 and the port 19 and 20, so these lines check both ends of
  // the address and the low port byte.
  EXPECT_EQ(v6[3], 0x20);
  EXPECT_EQ(v6[18], 0x01);
  EXPECT_EQ(v6[20], 80);
  auto name = *encode_tuic_connect(*SocksAddr::domain("example.org", 8080));
  // Header 2, type 1, length 1, the name, port 2.
  EXPECT_EQ(name.size(), std::string("example.org").size() + 6);
  // The last of the four is the name's length: "example.org" has 11 bytes.
  EXPECT_EQ(Bytes(name.begin(), name.begin() + 4), (Bytes{5, 1, 0, 11}));
  // Port 8080 is 0x1f90.
  EXPECT_EQ(name[name.size() - 2], 0x1f);
  EXPECT_EQ(name[name.size() - 1], 0x90);
}

TEST(TuicCodec, DomainLengthLimits) {
  std::string longest(255, 'a');
  auto written = encode_tuic_packet(7, 9, 1, 0, *SocksAddr::domain(longest, 53), Bytes{1, 2});
  ASSERT_TRUE(written.ok());
  // Ten fixed bytes come before the address, so offset 10 is its type and offset 11 the length,
  // here the largest that one byte can hold.
  EXPECT_EQ((*written)[10], 0x00);
  EXPECT_EQ((*written)[11], 0xff);
  auto back = decode_bytes(*written);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->address->domain()->name, longest);
  EXPECT_EQ(back->address->port(), 53);

  // The address type accepts an empty name, so this refusal has to come from the encoder.
  auto empty = encode_tuic_connect(*SocksAddr::domain("", 53));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "TUIC domain length is outside 1...255");
  EXPECT_EQ(empty.error().io_code(), std::make_error_code(std::errc::bad_message));
  // 256 bytes cannot even be held by the address type.
  EXPECT_FALSE(SocksAddr::domain(std::string(256, 'a'), 53).ok());
}

// The first row breaks three rules at once: id 1 of 1, a payload of 65536 bytes and an address on
// a later fragment. Only the sequence error may be reported, which fixes that check as the first.
TEST(TuicCodec, PacketWriterChecksInOrder) {
  const auto addr = std::optional<SocksAddr>(tuic_v4("1.2.3.4", 5));
  const Bytes small{1};
  const Bytes too_big(65536, 0);
  struct Case {
    uint8_t total, id;
    bool with_address;
    const Bytes* payload;
    const char* error;
  } cases[] = {
      {1, 1, true, &too_big, "invalid TUIC fragment sequence"},
      {0, 0, true, &small, "invalid TUIC fragment sequence"},
      {1, 0, true, &too_big, "TUIC fragment exceeds 65535 bytes"},
      {3, 1, true, &small, "only the first TUIC fragment may contain an address"},
      {1, 0, false, &small, "first TUIC fragment requires an address"},
  };
  for (const auto& c : cases) {
    auto r = encode_tuic_packet(1, 2, c.total, c.id, c.with_address ? addr : std::nullopt, *c.payload);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Exactly the largest payload the 16-bit size field can express, one byte less than too_big.
  const Bytes largest(65535, 0x5a);
  auto big = encode_tuic_packet(1, 2, 1, 0, addr, largest);
  ASSERT_TRUE(big.ok());
  // The reserve is visible as capacity, although this IPv4 command needs only 17 bytes besides its
  // payload.
  EXPECT_GE(big->capacity(), largest.size() + 48);
  auto back = decode_bytes(*big);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size, 65535);
  EXPECT_TRUE(std::equal(largest.begin(), largest.end(), back->payload().begin()));
}

TEST(TuicCodec, PacketRoundTripsAcrossFragments) {
  auto first = *encode_tuic_packet(0xabcd, 0x0102, 3, 0, tuic_v4("9.8.7.6", 5353), Bytes{'h', 'i'});
  // Association, packet id, total 3, id 0, size 2, then the IPv4 address with port 5353 as 0x14,
  // 0xe9 and the two payload bytes.
  EXPECT_EQ(first, (Bytes{5, 2, 0xab, 0xcd, 1, 2, 3, 0, 0, 2, 1, 9, 8, 7, 6, 0x14, 0xe9, 'h', 'i'}));
  auto second = *encode_tuic_packet(0xabcd, 0x0102, 3, 2, std::nullopt, Bytes{'!'});
  // A later fragment has the single byte 0xff in place of an address, which puts its payload at
  // offset 11.
  EXPECT_EQ(second, (Bytes{5, 2, 0xab, 0xcd, 1, 2, 3, 2, 0, 1, 0xff, '!'}));
  auto p = decode_bytes(second);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->association_id, 0xabcd);
  EXPECT_EQ(p->packet_id, 0x0102);
  EXPECT_EQ(p->fragment_total, 3);
  EXPECT_EQ(p->fragment_id, 2);
  EXPECT_FALSE(p->address);
  EXPECT_EQ(Bytes(p->payload().begin(), p->payload().end()), Bytes{'!'});
  // The payload is a view into the received buffer.
  EXPECT_EQ(p->payload().data(), p->buffer->data() + 11);
}

// Each row is well formed up to the field it tests, so an earlier check does not hide the expected
// error. In the UTF-8 row, 0xc3 opens a two-byte sequence that 0x28 cannot continue; the last row
// has a full IPv6 address but only one of the two port bytes.
TEST(TuicCodec, DecoderRefusals) {
  struct Case {
    Bytes bytes;
    const char* error;
  } cases[] = {
      {{}, "truncated TUIC command"},
      {{0x05, 0x04}, "not a TUIC v5 Packet command"},
      {{0x05, 0x03, 0, 1}, "not a TUIC v5 Packet command"},
      {{0x04, 0x02}, "not a TUIC v5 Packet command"},
      {{5, 2, 0, 1, 0, 1, 0, 0, 0, 0, 0xff}, "invalid TUIC fragment sequence"},
      {{5, 2, 0, 1, 0, 1, 2, 2, 0, 0, 0xff}, "invalid TUIC fragment sequence"},
      {{5, 2, 0, 1, 0, 1, 1, 0, 0, 0, 0x00, 0, 0, 53}, "TUIC domain must not be empty"},
      {{5, 2, 0, 1, 0, 1, 1, 0, 0, 0, 0x00, 2, 0xc3, 0x28, 0, 53}, "TUIC domain is not UTF-8"},
      {{5, 2, 0, 1, 0, 1, 1, 0, 0, 0, 0x03}, "unknown TUIC address type"},
      {{5, 2, 0, 1, 0, 1, 2, 1, 0, 0, 0x01, 1, 2, 3, 4, 0, 5}, "non-first TUIC fragment must use address None"},
      {{5, 2, 0, 1, 0, 1, 1, 0, 0, 0, 0xff}, "first TUIC fragment requires an address"},
      {{5, 2, 0, 1, 0, 1, 1, 0, 0, 0, 0x01, 1, 2, 3}, "truncated TUIC command"},
      {{5, 2, 0, 1, 0, 1, 1, 0, 0, 0, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0},
       "truncated TUIC command"},
  };
  for (const auto& c : cases) {
    auto r = decode_bytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(r.error().io_code(), std::make_error_code(std::errc::bad_message));
  }
  // Size 10: nine payload bytes are short, eleven leave one behind.
  Bytes header{5, 2, 0, 1, 0, 1, 1, 0, 0, 10, 0x01, 1, 2, 3, 4, 0, 5};
  // Copied before header gets its own payload, so the three inputs differ only in payload length.
  Bytes nine = header, eleven = header;
  nine.insert(nine.end(), 9, 0x11);
  eleven.insert(eleven.end(), 11, 0x11);
  EXPECT_EQ(decode_bytes(nine).error().display(), "truncated TUIC command");
  EXPECT_EQ(decode_bytes(eleven).error().display(), "trailing bytes after TUIC packet payload");
  // Ten bytes match the size field exactly, so the same header is now accepted.
  header.insert(header.end(), 10, 0x11);
  EXPECT_TRUE(decode_bytes(header).ok());
}

}  // namespace
}  // namespace skarn::proxy::tuic
