/*
 * Tests the packet code against expectations worked out independently: checksums are recomputed by
 * a plain word-by-word routine and pseudo-headers laid out by hand, so the library's sum is not
 * its own judge. Headers, segments and echo messages are built, parsed back and compared, and
 * malformed input must be refused. The packet pool is judged by the capacities of the buffers it
 * hands out. The tests share helpers but no state.
 */
#include <gtest/gtest.h>

#include <random>

#include "skarn-netstack/packet/bytes.h"
#include "skarn-netstack/packet/checksum.h"
#include "skarn-netstack/packet/describe.h"
#include "skarn-netstack/packet/icmp.h"
#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/packet/packet_buffer.h"
#include "skarn-netstack/packet/tcp.h"
#include "skarn-netstack/packet/udp.h"

namespace skarn::netstack::packet {
namespace {

// Textbook RFC 1071: big-endian 16-bit words, end-around carry per step.
uint16_t naive_checksum(const std::vector<uint8_t>& data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    // An odd last byte is the high half of a word padded with zero: 0x6f alone counts as 0x6f00.
    uint32_t word = uint32_t(data[i]) << 8;
    if (i + 1 < data.size()) word |= data[i + 1];
    sum += word;
    // One fold per step is enough: the most a step can reach is 0xffff + 0xffff = 0x1fffe, which
    // folds to 0xfffe + 1 = 0xffff.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return uint16_t(~sum & 0xffff);
}

// Lays out the pseudo-header byte by byte. The IPv4 form holds only the low 16 bits of `len`, so a
// test with a longer packet has to add the high half itself.
std::vector<uint8_t> pseudo(const IpAddr& s, const IpAddr& d, uint8_t proto, size_t len) {
  std::vector<uint8_t> p(s.data(), s.data() + s.size());
  p.insert(p.end(), d.data(), d.data() + d.size());
  if (s.v6) {
    p.insert(p.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0, 0,
                       0, proto});
  } else {
    p.insert(p.end(), {0, proto, uint8_t(len >> 8), uint8_t(len)});
  }
  return p;
}

// Transport checksum over pseudo-header and segment by the naive routine.
uint16_t naive_transport(const IpPacketView& v) {
  // The payload still contains its checksum field, so a correct segment comes to 0 here.
  auto data = pseudo(v.src, v.dst, v.protocol, v.payload.size());
  data.insert(data.end(), v.payload.begin(), v.payload.end());
  return naive_checksum(data);
}

TEST(Checksum, MatchesTextbookRoutineForEveryLength) {
  // The fixed seed makes a failure repeatable. Lengths 0 to 299 take in empty, even and odd data.
  std::mt19937 rng(7);
  for (size_t len = 0; len < 300; ++len) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = uint8_t(rng());
    EXPECT_EQ(internet_checksum(data), naive_checksum(data)) << len;
  }
  // The carry-heavy case: 32767 words of 0xffff and an odd tail counted as 0xff00, so every
  // addition after the first one overflows 16 bits.
  std::vector<uint8_t> ones(65535, 0xff);
  EXPECT_EQ(internet_checksum(ones), naive_checksum(ones));
}

// An offloaded IPv4 packet longer than its length field can say says 0 there,
// and its pseudo-header sums the length as 32 bits, as the kernel that cuts
// it does; one the field can say keeps the textbook sum.
TEST(IpHeader, ALongIpv4PacketSaysZeroAndSumsItsWholeLength) {
  IpAddr src, dst;
  ASSERT_TRUE(IpAddr::parse("10.0.0.1", src));
  ASSERT_TRUE(IpAddr::parse("198.51.100.7", dst));
  struct Case {
    size_t payload;
    uint16_t length_field;
  };
  // The cases sit on both sides of the limit: 20 + 65515 = 65535 still fits the field, and one
  // byte more does not.
  for (const Case c : {Case{1480, 1500}, Case{65515, 65535}, Case{65516, 0}, Case{256 * 1024, 0}}) {
    SCOPED_TRACE(c.payload);
    uint8_t header[20];
    write_ip_header(header, {src, dst, ip_protocol::kTcp, 64, 0, true}, c.payload);
    EXPECT_EQ(get16(header + 2), c.length_field);
    Checksum sum;
    add_pseudo_header(sum, src, dst, ip_protocol::kTcp, uint32_t(c.payload));
    // The low half of the length goes in through pseudo() and the high half follows as a word of
    // its own, since the order of words does not change the sum. For 256 KiB the two are 0 and 4.
    auto words = pseudo(src, dst, ip_protocol::kTcp, c.payload & 0xffff);
    words.insert(words.end(), {uint8_t(c.payload >> 24), uint8_t(c.payload >> 16)});
    EXPECT_EQ(sum.finish(), naive_checksum(words));
  }
}

TEST(IpCheck, RefusesInconsistentPackets) {
  // A 20-byte header stating 28 bytes in total, which leaves 8 of payload. Its checksum stays zero
  // because check_ip_packet does not look at it.
  std::vector<uint8_t> good(28, 0);
  good[0] = 0x45;
  put16(good.data() + 2, 28);
  good[9] = 17;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  // Applies an edit to a copy of the good packet, so a refusal can only come from that edit.
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  std::vector<uint8_t> v6(48, 0);
  v6[0] = 0x60;
  put16(v6.data() + 4, 8);
  v6[6] = 58;
  // Several cases miss by a single byte: 29 stated in a buffer of 28, 40 + 9 = 49 in one of 48,
  // and 39 bytes of a 40-byte header. A total of 24 is accepted and leaves 4 payload bytes, with
  // the last 4 ignored.
  std::vector<Case> cases = {
      {"good v4", good, true},
      {"three bytes", {0x45, 0, 0}, false},
      {"empty", {}, false},
      {"ihl below 5", with([](auto& b) { b[0] = 0x44; }), false},
      {"total below ihl", with([](auto& b) { put16(b.data() + 2, 16); }), false},
      {"total beyond buffer", with([](auto& b) { put16(b.data() + 2, 29); }), false},
      {"trailing bytes ignored", with([](auto& b) { put16(b.data() + 2, 24); }), true},
      {"version 5", with([](auto& b) { b[0] = 0x55; }), false},
      {"good v6", v6, true},
      {"v6 payload beyond buffer", [&] { auto b = v6; put16(b.data() + 4, 9); return b; }(), false},
      {"v6 short", std::vector<uint8_t>(v6.begin(), v6.begin() + 39), false},
  };
  for (const auto& c : cases) {
    auto r = check_ip_packet(c.bytes);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
  }
  auto r = check_ip_packet(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->protocol, 17);
  EXPECT_EQ(r->payload.size(), 8u);
  auto r6 = check_ip_packet(v6);
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->protocol, 58);
  EXPECT_EQ(r6->payload.size(), 8u);
}

// The parameter picks the address family: true for IPv6, false for IPv4.
class TcpRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(TcpRoundTrip, BuildsParsableCheckedSegments) {
  bool v6 = GetParam();
  IpAddr src, dst;
  ASSERT_TRUE(IpAddr::parse(v6 ? "fd00::2" : "10.1.2.3", src));
  ASSERT_TRUE(IpAddr::parse(v6 ? "2001:db8::9" : "93.184.216.34", dst));
  std::vector<uint8_t> payload = {'h', 'e', 'l', 'l', 'o'};  // odd length on purpose
  TcpSegment seg;
  seg.src_port = 40000;
  seg.dst_port = 443;
  seg.seq = 0xfffffff0;
  seg.ack = 12345;
  seg.flags = tcp_flag::kSyn | tcp_flag::kAck;
  seg.window = 65535;
  seg.mss = 1460;
  seg.window_scale = 7;
  seg.sack_permitted = true;
  seg.timestamp = {{111, 222}};
  seg.sack_count = 1;  // 56 header bytes: the most these options fit
  seg.sack[0] = {30, 40};
  seg.payload = payload;

  // 20 fixed bytes, 4 each for MSS, window scale and SACK-permitted, 12 for the timestamp and 12
  // for one SACK block make 56; the payload brings it to 61. A second block would make the header
  // 64 bytes, more than the 60 its data offset can state.
  size_t tcp_len = tcp_header_len(seg) + payload.size();
  std::vector<uint8_t> pkt(ip_header_len(v6) + tcp_len);
  IpHeaderFields f{src, dst, ip_protocol::kTcp, 64, 0, true};
  size_t hl = write_ip_header(pkt.data(), f, tcp_len);
  write_tcp(pkt.data() + hl, seg, src, dst);

  auto ip = check_ip_packet(pkt);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ipv4_header_checksum_ok(*ip));
  if (!v6) {
    EXPECT_EQ(naive_checksum({pkt.begin(), pkt.begin() + 20}), 0);
  }
  EXPECT_EQ(naive_transport(*ip), 0);
  auto t = parse_tcp(ip->payload, ip->src, ip->dst, true);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->seq, 0xfffffff0u);
  EXPECT_EQ(t->ack, 12345u);
  EXPECT_EQ(t->flags, tcp_flag::kSyn | tcp_flag::kAck);
  EXPECT_EQ(t->mss, 1460);
  EXPECT_EQ(t->window_scale, 7);
  EXPECT_TRUE(t->sack_permitted);
  EXPECT_EQ(t->timestamp->first, 111u);
  EXPECT_EQ(t->sack_count, 1);
  EXPECT_EQ(t->sack[0].right, 40u);
  EXPECT_EQ(std::vector<uint8_t>(t->payload.begin(), t->payload.end()), payload);

  // The header stays intact, so the checksum is the only thing that can fail: the same bytes are
  // refused with verification on and accepted with it off.
  pkt.back() ^= 1;  // corrupt one payload byte
  auto bad = parse_tcp(check_ip_packet(pkt)->payload, src, dst, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "bad TCP checksum");
  EXPECT_TRUE(parse_tcp(check_ip_packet(pkt)->payload, src, dst, false));
}

INSTANTIATE_TEST_SUITE_P(Families, TcpRoundTrip, ::testing::Values(false, true));

TEST(Tcp, RefusesBadHeaders) {
  IpAddr a = IpAddr::v4(1, 1, 1, 1);
  std::vector<uint8_t> h(20, 0);
  EXPECT_FALSE(parse_tcp({h.data(), 19}, a, a, false));
  h[12] = 0x40;  // data offset 16 bytes
  EXPECT_FALSE(parse_tcp(h, a, a, false));
  h[12] = 0x60;  // 24 bytes, beyond the buffer
  EXPECT_FALSE(parse_tcp(h, a, a, false));
  // With 24 bytes present the data offset set above becomes valid, so parsing now gets as far as
  // the options, where a length of 9 exceeds the 4 bytes there.
  h.resize(24);
  h[20] = 2, h[21] = 9;  // MSS option running past the header
  EXPECT_FALSE(parse_tcp(h, a, a, false));
}

TEST(Udp, EmitsSpecifiedHeaderFields) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> data = {1, 2, 3};
  SocketAddr s{IpAddr::v4(198, 18, 0, 1), 53}, d{IpAddr::v4(10, 0, 0, 7), 5353};
  build_udp_packet(s, d, data, out);
  // 20 bytes of IP header, 8 of UDP header and 3 of data.
  ASSERT_EQ(out.size(), 31u);
  EXPECT_EQ(out[8], 20);                // TTL
  EXPECT_EQ(get16(out.data() + 6), 0x4000);  // DF, offset 0
  EXPECT_EQ(get16(out.data() + 4), 0);  // identification
  EXPECT_EQ(naive_checksum({out.begin(), out.begin() + 20}), 0);
  auto ip = check_ip_packet(out);
  ASSERT_TRUE(ip);
  EXPECT_EQ(naive_transport(*ip), 0);
  auto u = parse_udp(ip->payload);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->src_port, 53);
  EXPECT_EQ(u->dst_port, 5353);
  EXPECT_EQ(std::vector<uint8_t>(u->data.begin(), u->data.end()), data);

  SocketAddr s6, d6;
  ASSERT_TRUE(IpAddr::parse("fd00::1", s6.ip));
  ASSERT_TRUE(IpAddr::parse("fd00::2", d6.ip));
  build_udp_packet(s6, d6, data, out);
  // IPv6 keeps the hop limit in byte 7, where IPv4 has its TTL in byte 8.
  EXPECT_EQ(out[7], 20);  // hop limit
  EXPECT_EQ(naive_transport(*check_ip_packet(out)), 0);
}

TEST(Udp, RefusesBadLengths) {
  std::vector<uint8_t> u(12, 0);
  // The UDP length counts its own 8-byte header: 7 is too small and 13 exceeds the 12 bytes
  // present, while 10 leaves 2 data bytes and ignores the last 2.
  put16(u.data() + 4, 7);
  EXPECT_FALSE(parse_udp(u));
  put16(u.data() + 4, 13);
  EXPECT_FALSE(parse_udp(u));
  EXPECT_FALSE(parse_udp({u.data(), 7}));
  put16(u.data() + 4, 10);
  auto ok = parse_udp(u);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data.size(), 2u);
}

TEST(Icmp, AnswersEchoInBothFamilies) {
  for (bool v6 : {false, true}) {
    IpAddr src, dst;
    ASSERT_TRUE(IpAddr::parse(v6 ? "fd00::2" : "10.0.0.2", src));
    ASSERT_TRUE(IpAddr::parse(v6 ? "2001:db8::1" : "8.8.8.8", dst));
    std::vector<uint8_t> msg = {uint8_t(v6 ? 128 : 8), 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n'};
    uint8_t proto = v6 ? ip_protocol::kIcmpv6 : ip_protocol::kIcmp;
    // ICMPv6 sums a pseudo-header before the message; ICMP for IPv4 sums the message alone.
    std::vector<uint8_t> sumdata = v6 ? pseudo(src, dst, proto, msg.size()) : std::vector<uint8_t>{};
    sumdata.insert(sumdata.end(), msg.begin(), msg.end());
    // The sum was taken over a copy made while the checksum field was still zero, as it has to be.
    put16(msg.data() + 2, naive_checksum(sumdata));
    std::vector<uint8_t> pkt(ip_header_len(v6) + msg.size());
    size_t hl = write_ip_header(pkt.data(), {src, dst, proto, 64, 0, false}, msg.size());
    std::copy(msg.begin(), msg.end(), pkt.begin() + hl);

    std::vector<uint8_t> reply;
    ASSERT_TRUE(build_echo_reply(*check_ip_packet(pkt), reply)) << v6;
    auto r = check_ip_packet(reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->src, dst);
    EXPECT_EQ(r->dst, src);
    EXPECT_EQ(r->payload[0], v6 ? 129 : 0);
    // The identifier has to come back unchanged, since the sender matches replies by it.
    EXPECT_EQ(get16(r->payload.data() + 4), 0x1234);
    std::vector<uint8_t> rs = v6 ? pseudo(r->src, r->dst, proto, r->payload.size())
                                 : std::vector<uint8_t>{};
    rs.insert(rs.end(), r->payload.begin(), r->payload.end());
    EXPECT_EQ(naive_checksum(rs), 0);
    EXPECT_NE(describe_packet(reply).find("ICMP"), std::string::npos);

    pkt.back() ^= 0xff;  // a request with a broken checksum gets no answer
    EXPECT_FALSE(build_echo_reply(*check_ip_packet(pkt), reply));
  }
}

TEST(PacketPool, KeepsFewLargeBuffersAndNeverHandsThemToSmallPackets) {
  PacketPool pool(2048, 8192, 4);
  // A burst of ten offloaded segments in flight, then all given back: four
  // stay, the others are freed.
  std::vector<Packet> burst;
  // All ten are held at once, so the pool has nothing to reuse and each one is a new allocation.
  for (int i = 0; i < 10; ++i) burst.push_back(pool.get(65000));
  for (auto& p : burst) pool.put(std::move(p));
  // put() leaves a buffer it does not keep with its caller, so the six surplus ones are freed
  // here.
  burst.clear();
  int reused = 0;
  for (int i = 0; i < 5; ++i) {
    burst.push_back(pool.get(20000));
    EXPECT_EQ(burst.back().size(), 20000u);
    // The kept buffers show by their capacity, though only 20000 bytes are asked for. Four
    // requests drain the pool and the fifth gets a new, smaller buffer.
    reused += burst.back().capacity() >= 65000;
  }
  EXPECT_EQ(reused, 4);
  for (auto& p : burst) pool.put(std::move(p));
  // A small packet gets a small buffer while large ones wait.
  Packet small = pool.get(60);
  EXPECT_EQ(small.size(), 60u);
  EXPECT_LT(small.capacity(), PacketPool::kLargeCapacity);
  // A length of exactly kLargeCapacity already counts as large, so it is served from the waiting
  // buffers.
  EXPECT_GE(pool.get(PacketPool::kLargeCapacity).capacity(), 20000u);
}

TEST(PacketPool, KeepsNoMoreThanItsByteBoundOfLargeBuffers) {
  PacketPool pool;  // keeps up to 64 large buffers
  // Sixty-four 256 KiB packets given back would be 16 MiB; the pool keeps
  // what fits its byte bound, and taking them all leaves room for as many.
  for (int round = 0; round < 2; ++round) {
    std::vector<Packet> burst;
    // At 256 KiB each, no more than 16 fit into 4 MiB, so the byte bound takes effect long before
    // the limit of 64 buffers.
    for (int i = 0; i < 64; ++i) burst.push_back(pool.get(256 * 1024));
    for (auto& p : burst) pool.put(std::move(p));
    size_t kept = 0;
    Packet p;
    std::vector<Packet> taken;
    while (pool.take_large(p)) {
      kept += p.capacity();
      // Held until the loop is done: a buffer put back at once would be taken again without end.
      taken.push_back(std::move(p));
    }
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, PacketPool::kLargeKeptBytes);
    for (auto& q : taken) pool.put(std::move(q));
  }
}

}  // namespace
}  // namespace skarn::netstack::packet
