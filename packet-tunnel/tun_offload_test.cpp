#include "packet-tunnel/tun_offload.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <cstring>

#include "packet-tunnel/fd_packet_flow.h"
#include "packet-tunnel/linux_network.h"
#include "skarn-netstack/packet/checksum.h"

namespace corvane::tunnel {
namespace {

using skarn::netstack::packet::Checksum;

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02;

struct Segment {
  bool v6 = false;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = kAck | kPsh;  // the engine's stack pushes every segment
  std::size_t payload = 1448;
  std::uint16_t id = 1;
  std::uint16_t source_port = 40000;
  bool timestamps = true;
};

std::uint16_t get16(const Packet& p, std::size_t at) { return std::uint16_t(p[at] << 8 | p[at + 1]); }
void put16(Packet& p, std::size_t at, std::uint16_t v) {
  p[at] = std::uint8_t(v >> 8);
  p[at + 1] = std::uint8_t(v);
}
std::uint32_t get32(const Packet& p, std::size_t at) { return std::uint32_t(get16(p, at)) << 16 | get16(p, at + 2); }

// The TCP checksum over the packet as it stands: 0 when it is right.
std::uint16_t tcp_check(const Packet& p) {
  const bool v6 = p[0] >> 4 == 6;
  const std::size_t ip = v6 ? 40 : 20;
  const std::size_t tcp_bytes = p.size() - ip;
  Checksum sum;
  if (v6) {
    sum.add(p.data() + 8, 32);
    std::uint8_t tail[8] = {0, 0, std::uint8_t(tcp_bytes >> 8), std::uint8_t(tcp_bytes), 0, 0, 0, 6};
    sum.add(tail, 8);
  } else {
    sum.add(p.data() + 12, 8);
    // The length as 32 bits, as the kernel sums it for a long packet.
    std::uint8_t tail[6] = {0, 6, std::uint8_t(tcp_bytes >> 24), std::uint8_t(tcp_bytes >> 16),
                            std::uint8_t(tcp_bytes >> 8), std::uint8_t(tcp_bytes)};
    sum.add(tail, 6);
  }
  sum.add(p.data() + ip, tcp_bytes);
  return sum.finish();
}
std::uint16_t ipv4_check(const Packet& p) {
  Checksum sum;
  sum.add(p.data(), 20);
  return sum.finish();
}

// A final, checksummed TCP segment from 10.0.0.1 (or 0:fac::1) to a far
// address; payload bytes follow the sequence number so that a misplaced
// byte shows.
Packet segment(const Segment& s) {
  const std::size_t ip = s.v6 ? 40 : 20;
  const std::size_t tcp = s.timestamps ? 32 : 20;
  Packet p(ip + tcp + s.payload, 0);
  if (s.v6) {
    p[0] = 0x60;
    put16(p, 4, std::uint16_t(tcp + s.payload));
    p[6] = 6;
    p[7] = 64;
    p[10] = 0x0f, p[11] = 0xac, p[23] = 1;  // 0:fac::1
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 7;
  } else {
    p[0] = 0x45;
    put16(p, 2, p.size() > 0xffff ? 0 : std::uint16_t(p.size()));  // a longer packet says 0
    put16(p, 4, s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1;
    p[16] = 198, p[17] = 51, p[18] = 100, p[19] = 7;
  }
  put16(p, ip, s.source_port);
  put16(p, ip + 2, 5201);
  put16(p, ip + 4, std::uint16_t(s.seq >> 16));
  put16(p, ip + 6, std::uint16_t(s.seq));
  put16(p, ip + 8, std::uint16_t(s.ack >> 16));
  put16(p, ip + 10, std::uint16_t(s.ack));
  p[ip + 12] = std::uint8_t((tcp / 4) << 4);
  p[ip + 13] = s.flags;
  put16(p, ip + 14, 502);
  if (s.timestamps) {
    const std::uint8_t options[12] = {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78};
    std::memcpy(&p[ip + 20], options, 12);
  }
  for (std::size_t i = 0; i < s.payload; ++i) p[ip + tcp + i] = std::uint8_t((s.seq + i) * 7);
  if (!s.v6) put16(p, 10, ipv4_check(p));
  put16(p, ip + 16, tcp_check(p));
  return p;
}

// `count` consecutive segments of one flow, the last `last` bytes long.
std::vector<Packet> flow(bool v6, std::size_t count, std::size_t last = 1448) {
  std::vector<Packet> out;
  for (std::size_t i = 0; i < count; ++i) {
    Segment s;
    s.v6 = v6;
    s.seq = 1000 + std::uint32_t(i * 1448);
    s.id = std::uint16_t(1 + i);
    s.payload = i + 1 == count ? last : 1448;
    out.push_back(segment(s));
  }
  return out;
}

std::vector<std::size_t> run_lengths(const std::vector<Packet>& batch) {
  std::vector<std::size_t> out;
  for (const auto& run : coalesce_tcp_segments(batch)) out.push_back(run.count);
  return out;
}


// The system's write of `p` to a device queue (one end of a socket pair),
// behind a virtio header: `h` where given, otherwise one that says "none".
bool send_from_system(int fd, const Packet& p, VnetHeader h = {}) {
  iovec parts[2] = {{&h, sizeof(h)}, {const_cast<std::uint8_t*>(p.data()), p.size()}};
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = 2;
  return ::sendmsg(fd, &m, 0) == ssize_t(sizeof(h) + p.size());
}

// `count` socket pairs standing in for a multi-queue device: the flow's
// ends and the system's.
struct QueuePairs {
  explicit QueuePairs(std::size_t count) {
    for (std::size_t q = 0; q < count; ++q) {
      int fds[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
      near.push_back(fds[0]);
      far.push_back(fds[1]);
    }
  }
  std::vector<int> near;  // the flow's, which it closes
  std::vector<int> far;
};

TEST(TunOffload, JoinedRunIsWhatTheKernelCutsBackIntoTheSegments) {
  for (bool v6 : {false, true}) {
    for (std::size_t last : {std::size_t(1448), std::size_t(300)}) {
      SCOPED_TRACE(::testing::Message() << (v6 ? "IPv6" : "IPv4") << ", last segment " << last);
      auto batch = flow(v6, 32, last);
      auto runs = coalesce_tcp_segments(batch);
      ASSERT_EQ(runs.size(), 1u);
      const auto& run = runs[0];
      const std::size_t ip = v6 ? 40 : 20;
      EXPECT_EQ(run.header.flags, kVnetNeedsChecksum);
      EXPECT_EQ(run.header.gso_type, v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4);
      EXPECT_EQ(run.header.gso_size, 1448);
      EXPECT_EQ(run.header.hdr_len, ip + 32);
      EXPECT_EQ(run.header.csum_start, ip);
      EXPECT_EQ(run.header.csum_offset, 16);

      Packet joined = assemble_run(run, batch);
      ASSERT_EQ(joined.size(), ip + 32 + 31 * 1448 + last);
      if (v6) {
        EXPECT_EQ(get16(joined, 4), joined.size() - 40);
      } else {
        EXPECT_EQ(get16(joined, 2), joined.size());
        EXPECT_EQ(ipv4_check(joined), 0);
      }
      // What the kernel does with it: the checksum from the pseudo-header's
      // sum, then the cut into segments.
      Packet completed = joined;
      ASSERT_TRUE(complete_partial_checksum(completed, run.header));
      EXPECT_EQ(tcp_check(completed), 0);
      std::vector<Packet> cut;
      ASSERT_TRUE(split_tcp_packet(completed, run.header.gso_size, cut));
      ASSERT_EQ(cut.size(), batch.size());
      for (std::size_t i = 0; i < cut.size(); ++i) {
        SCOPED_TRACE(i);
        Packet want = batch[i];
        if (i + 1 < batch.size()) {  // PSH stays on the last segment only
          want[ip + 13] = kAck;
          put16(want, ip + 16, 0);
          put16(want, ip + 16, tcp_check(want));
        }
        EXPECT_EQ(cut[i], want);
      }
    }
  }
}

TEST(TunOffload, RunsEndWhereTheKernelCouldNotRebuildTheSegments) {
  auto with = [](auto change) {
    auto batch = flow(false, 4);
    Segment s;
    s.seq = 1000 + 2 * 1448;
    s.id = 3;
    change(s);
    batch[2] = segment(s);
    return batch;
  };
  struct Case {
    const char* name;
    std::vector<Packet> batch;
    std::vector<std::size_t> runs;
  };
  Packet udp = flow(false, 1)[0];
  udp[9] = 17;
  auto ipv4_options = flow(false, 2);
  ipv4_options[1][0] = 0x46;
  std::vector<Case> cases = {
      {"a gap in the sequence", with([](Segment& s) { s.seq += 1; }), {2, 1, 1}},
      {"another flow", with([](Segment& s) { s.source_port = 40001; }), {2, 1, 1}},
      {"a new acknowledgment", with([](Segment& s) { s.ack = 78; }), {2, 1, 1}},
      {"FIN", with([](Segment& s) { s.flags = kAck | kFin; }), {2, 1, 1}},
      {"SYN", with([](Segment& s) { s.flags = kSyn | kAck; }), {2, 1, 1}},
      {"a pure ACK", with([](Segment& s) { s.payload = 0; }), {2, 1, 1}},
      {"a longer segment", with([](Segment& s) { s.payload = 1460; }), {2, 1, 1}},
      {"a short segment ends its run", with([](Segment& s) { s.payload = 100; }), {3, 1}},
      {"other options", with([](Segment& s) { s.timestamps = false; }), {2, 1, 1}},
      {"IPv6 among IPv4", with([](Segment& s) { s.v6 = true; }), {2, 1, 1}},
      {"UDP", {udp, udp}, {1, 1}},
      {"IPv4 options", ipv4_options, {1, 1}},
      {"an empty and a cut packet", {Packet{}, Packet{0x45, 0, 0}}, {1, 1}},
      {"at most 64 KB a run", flow(false, 46), {45, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_lengths(c.batch), c.runs);
  }
  // A run of one is the packet itself.
  auto batch = with([](Segment& s) { s.source_port = 40001; });
  auto runs = coalesce_tcp_segments(batch);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].header.gso_type, kVnetGsoNone);
  EXPECT_EQ(runs[1].header.flags, 0);
  EXPECT_EQ(assemble_run(runs[1], batch), batch[2]);
}

TEST(TunOffload, PartialChecksumsAreCompletedOnlyInsideThePacket) {
  Packet p = flow(false, 1)[0];
  const std::uint16_t right = get16(p, 36);
  VnetHeader h{};
  h.flags = kVnetNeedsChecksum;
  h.csum_start = 20;
  h.csum_offset = 16;
  put16(p, 36, 0x1234);  // the kernel leaves the pseudo-header's sum; any wrong value must go
  Packet partial = p;
  put16(partial, 36, 0);
  {
    Checksum pseudo;
    pseudo.add(partial.data() + 12, 8);
    std::uint8_t tail[4] = {0, 6, std::uint8_t((partial.size() - 20) >> 8), std::uint8_t(partial.size() - 20)};
    pseudo.add(tail, 4);
    put16(partial, 36, std::uint16_t(~pseudo.finish()));
  }
  ASSERT_TRUE(complete_partial_checksum(partial, h));
  EXPECT_EQ(get16(partial, 36), right);

  VnetHeader outside = h;
  outside.csum_start = std::uint16_t(p.size());
  EXPECT_FALSE(complete_partial_checksum(p, outside));
  outside.csum_start = std::uint16_t(p.size() - 10);
  EXPECT_FALSE(complete_partial_checksum(p, outside));
  VnetHeader none{};
  Packet untouched = p;
  EXPECT_TRUE(complete_partial_checksum(untouched, none));
  EXPECT_EQ(untouched, p);
}

TEST(TunOffload, OversizedReadsAreCutIntoSegmentsWithTheirOwnHeaders) {
  // An IPv6 packet of more than 65535 bytes, as the kernel may offload one.
  Segment s;
  s.v6 = true;
  s.flags = kAck | kPsh | kFin | 0x80;  // CWR
  s.payload = 65535 - 32;
  Packet big = segment(s);
  ASSERT_GT(big.size(), kMaxOffloadedPacket);
  std::vector<Packet> cut;
  ASSERT_TRUE(split_tcp_packet(big, 1440, cut));
  ASSERT_EQ(cut.size(), (s.payload + 1439) / 1440);
  std::uint32_t seq = s.seq;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = cut[i];
    EXPECT_EQ(get16(p, 4), p.size() - 40);
    EXPECT_EQ(get32(p, 44), seq);
    EXPECT_EQ(tcp_check(p), 0);
    const std::uint8_t flags = p[53];
    EXPECT_EQ((flags & 0x80) != 0, i == 0);                   // CWR on the first
    EXPECT_EQ((flags & (kFin | kPsh)) != 0, i + 1 == cut.size());  // FIN and PSH on the last
    EXPECT_EQ(p[72], std::uint8_t(seq * 7));
    seq += std::uint32_t(p.size() - 72);
  }
  EXPECT_EQ(seq, s.seq + s.payload);

  std::vector<Packet> none;
  Packet udp = flow(false, 1)[0];
  udp[9] = 17;
  EXPECT_FALSE(split_tcp_packet(udp, 1448, none));
  EXPECT_FALSE(split_tcp_packet(big, 0, none));
  EXPECT_TRUE(none.empty());
}

// The engine's offloaded form of a segment: its TCP checksum field holds only
// the pseudo-header's folded sum.
Packet engine_offloaded(const Segment& s) {
  Packet p = segment(s);
  const std::size_t ip = s.v6 ? 40 : 20;
  // With the TCP part all zero, tcp_check sums the pseudo-header alone.
  Packet pseudo_only = p;
  std::fill(pseudo_only.begin() + std::ptrdiff_t(ip), pseudo_only.end(), 0);
  put16(p, ip + 16, std::uint16_t(~tcp_check(pseudo_only)));
  return p;
}

TEST(TunOffload, EngineOffloadedPacketsGetTheHeaderThatCutsThemIntoTheirSegments) {
  struct Case {
    const char* name;
    bool v6;
    bool timestamps;
    std::size_t payload;
    std::size_t segment;
    std::uint8_t flags;
  };
  const Case cases[] = {
      {"IPv4 run, odd last segment", false, true, 20 * 1448 + 333, 1448, kAck | kPsh},
      {"IPv6 run of whole segments", true, false, 45 * 1440, 1440, kAck | kPsh | kFin},
      {"IPv4 one segment", false, false, 1460, 1460, kAck | kPsh},
      {"IPv6 pure ACK", true, true, 0, 1428, kAck},
      {"IPv4 run with CWR", false, true, 3 * 1448, 1448, kAck | 0x80},
      // Longer than an IPv4 length field says: it says 0.
      {"IPv4 run above 64 KB", false, true, 150 * 1448 + 7, 1448, kAck | kPsh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Segment s;
    s.v6 = c.v6;
    s.timestamps = c.timestamps;
    s.payload = c.payload;
    s.flags = c.flags;
    const Packet p = engine_offloaded(s);
    const std::size_t ip = c.v6 ? 40 : 20;
    const std::size_t headers = ip + (c.timestamps ? 32 : 20);
    auto header = offloaded_packet_header(p, c.segment);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->flags, kVnetNeedsChecksum);
    EXPECT_EQ(header->csum_start, ip);
    EXPECT_EQ(header->csum_offset, 16);
    const bool run = c.payload > c.segment;
    std::uint8_t gso = run ? (c.v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4) : kVnetGsoNone;
    if (run && (c.flags & 0x80)) gso |= kVnetGsoEcn;
    EXPECT_EQ(header->gso_type, gso);
    EXPECT_EQ(header->gso_size, run ? c.segment : 0);
    EXPECT_EQ(header->hdr_len, run ? headers : 0);

    // What the kernel does with it: the checksum, then the cut.
    Packet completed = p;
    ASSERT_TRUE(complete_partial_checksum(completed, *header));
    EXPECT_EQ(tcp_check(completed), 0);
    EXPECT_EQ(completed, segment(s));
    std::vector<Packet> cut;
    ASSERT_TRUE(split_tcp_packet(completed, c.segment, cut));
    EXPECT_EQ(cut.size(), std::max<std::size_t>(1, (c.payload + c.segment - 1) / c.segment));
    for (const auto& piece : cut) {
      EXPECT_LE(piece.size(), headers + c.segment);
      EXPECT_EQ(tcp_check(piece), 0);
    }
  }
  Packet udp = engine_offloaded(Segment{});
  udp[9] = 17;
  EXPECT_FALSE(offloaded_packet_header(udp, 1448));
  EXPECT_FALSE(offloaded_packet_header(engine_offloaded(Segment{}), 0));
  Packet cut_short = engine_offloaded(Segment{});
  cut_short.resize(cut_short.size() - 1);  // its IP length no longer agrees
  EXPECT_FALSE(offloaded_packet_header(cut_short, 1448));
  // A length field of 0 only stands for a packet it cannot say.
  Packet says_nothing = engine_offloaded(Segment{});
  put16(says_nothing, 2, 0);
  EXPECT_FALSE(offloaded_packet_header(says_nothing, 1448));
}

// Over a packet socket there is no kernel to cut them: the flow writes an
// offloaded packet as its segments, checksums final, in batch order.
TEST(TunOffload, AFlowWithoutTheHeaderCutsOffloadedPacketsItself) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  FdPacketFlow socket_flow(fds[0]);
  EXPECT_FALSE(socket_flow.takesOffloadedPackets());
  Segment run;
  run.payload = 3 * 1448 + 100;
  Packet plain = flow(false, 1, 200)[0];
  Segment ack;
  ack.v6 = true;
  ack.payload = 0;
  ack.flags = kAck;
  const std::vector<Packet> batch = {plain, engine_offloaded(run), engine_offloaded(ack)};
  ASSERT_TRUE(socket_flow.writeOffloadedPackets(batch, {kProtocolIPv4, kProtocolIPv4, kProtocolIPv6}, {0, 1448, 1428}));

  std::vector<Packet> want = {plain};
  ASSERT_TRUE(split_tcp_packet(segment(run), 1448, want));
  want.push_back(segment(ack));
  ASSERT_EQ(want.size(), 6u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    Packet got(65536);
    ssize_t n = ::recv(fds[1], got.data(), got.size(), 0);
    ASSERT_GT(n, 0);
    got.resize(std::size_t(n));
    EXPECT_EQ(got, want[i]);
    EXPECT_EQ(tcp_check(got), 0);
  }
  ::close(fds[1]);
}

// Over the header the engine's writes go out at once or through the lane
// of their flow: a large packet in parts and the acknowledgement after it
// come out whole, each after its header, in the order written.
TEST(TunOffload, WritesNowOfOneFlowComeOutInOrderWithTheirHeaders) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  Segment run;
  run.payload = 20 * 1448;
  const Packet large = engine_offloaded(run);
  Segment ack;
  ack.seq = run.seq + std::uint32_t(run.payload);
  ack.payload = 0;
  ack.flags = kAck;
  const Packet small = segment(ack);
  {
    FdPacketFlow device(fds[0], true);
    const std::span<const std::uint8_t> parts[2] = {std::span(large).first(52), std::span(large).subspan(52)};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(device.writePacketPartsNow(parts, large.size(), kProtocolIPv4, 1448));
      ASSERT_TRUE(device.writePacketNow(small, kProtocolIPv4, 0));
    }
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      const Packet& want = i % 2 ? small : large;
      Packet got(70000);
      ssize_t n = ::recv(fds[1], got.data(), got.size(), 0);
      ASSERT_EQ(n, ssize_t(sizeof(VnetHeader) + want.size()));
      VnetHeader header;
      std::memcpy(&header, got.data(), sizeof(header));
      EXPECT_EQ(header.gso_size, i % 2 ? 0 : 1448);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + sizeof(header)));
    }
  }
  ::close(fds[1]);
}

// A lender whose buffers are counted: each one lent is handed on or comes
// back.
class CountingLender final : public ReadBufferLender {
 public:
  Buffer lend(std::size_t capacity) override {
    auto* memory = new Packet(capacity);
    std::lock_guard lock(mutex);
    ++lent;
    return {memory->data(), memory};
  }
  void giveBack(void* token) override {
    delete static_cast<Packet*>(token);
    std::lock_guard lock(mutex);
    ++given_back;
  }
  std::mutex mutex;
  int lent = 0;
  int given_back = 0;
};

// With a lender, a large packet is read into the lender's buffer and handed
// on in it; a small one and the segments cut from an oversized one are
// copied out, that buffer taking the next read. Every buffer lent is handed
// on or comes back, the one held for the next read when the flow goes. The
// provider's device slot passes a lender set before the device opens on to
// it.
class LentReads : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(TunOffload, LentReads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughTheDeviceSlot" : "Direct"; });

TEST_P(LentReads, LargeReadsStayInTheBufferTheyWereReadInto) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  Segment run;
  run.payload = 40000;
  Segment oversized;
  oversized.v6 = true;
  oversized.payload = 65535 - 32;
  const Packet small = flow(false, 1, 200)[0];
  const Packet large = segment(run);
  std::vector<Packet> want = {small, large};
  ASSERT_TRUE(split_tcp_packet(segment(oversized), 1428, want));
  want.push_back(small);
  auto send = [&](const Packet& p, std::uint8_t gso, std::uint16_t gso_size) {
    VnetHeader h{};
    h.gso_type = gso;
    h.gso_size = gso_size;
    ASSERT_TRUE(send_from_system(fds[1], p, h));
  };
  auto lender = std::make_shared<CountingLender>();
  struct Got {
    Packet bytes;
    bool lent;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Got> got;
  int handed_on = 0;
  {
    auto device = std::make_shared<FdPacketFlow>(fds[0], true);
    DeviceSlotFlow slot;
    PacketFlow& reader = GetParam() ? static_cast<PacketFlow&>(slot) : *device;
    reader.setReadBufferLender(lender);
    slot.set(device);  // the slot's device opens after the lender was set
    device.reset();
    send(small, kVnetGsoNone, 0);
    send(large, kVnetGsoTcpV4, 1448);
    send(segment(oversized), kVnetGsoTcpV6, 1428);
    send(small, kVnetGsoNone, 0);
    std::function<void(std::span<const ReadPacket>)> completion = [&](std::span<const ReadPacket> packets) {
      {
        std::lock_guard lock(mutex);
        for (const auto& p : packets) {
          got.push_back({Packet(p.bytes.begin(), p.bytes.end()), p.lent != nullptr});
          if (!p.lent) continue;
          // The packet lies at the start of the buffer lent for it.
          EXPECT_EQ(p.bytes.data(), static_cast<Packet*>(p.lent)->data());
          lender->giveBack(p.lent);  // the consumer's part: here it is done with it
          ++handed_on;
        }
        changed.notify_all();
        if (got.size() >= want.size()) return;
      }
      reader.readPackets(completion);
    };
    reader.readPackets(completion);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= want.size(); }));
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].bytes, want[i]);
    EXPECT_EQ(got[i].lent, i == 1);
  }
  EXPECT_EQ(handed_on, 1);
  EXPECT_EQ(lender->given_back, lender->lent);
  EXPECT_GE(lender->lent, 2);  // the large packet's and the one after it
  ::close(fds[1]);
}

// Over several queues each flow is written on one queue, so that the
// kernel hands its packets back on that queue, and the flows spread over
// the queues. What every queue's reader reads reaches the one armed read,
// one completion at a time, and nothing is lost.
TEST(TunOffload, AMultiQueueFlowKeepsEachFlowOnOneQueueAndReadsThemAll) {
  constexpr std::size_t kQueues = 3;
  constexpr int kFlows = 24;
  QueuePairs queues(kQueues);
  const auto& far = queues.far;
  auto packet_of = [](int flow) {
    Segment s;
    s.source_port = std::uint16_t(40000 + flow);
    s.payload = 100;
    s.flags = kAck;
    return segment(s);
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Packet> got;
  int running = 0;
  bool overlapped = false;
  {
    FdPacketFlow device(queues.near);
    ASSERT_EQ(device.queues(), kQueues);
    int queue_of_flow[kFlows];
    std::size_t used[kQueues] = {};
    for (int f = 0; f < kFlows; ++f) {
      SCOPED_TRACE(f);
      const Packet p = packet_of(f);
      for (int twice = 0; twice < 2; ++twice) ASSERT_TRUE(device.writePacketNow(p, kProtocolIPv4, 0));
      // Both writes on the same queue, and only there.
      queue_of_flow[f] = -1;
      for (std::size_t q = 0; q < kQueues; ++q) {
        Packet out(2048);
        for (int twice = 0; twice < 2; ++twice) {
          ssize_t n = ::recv(far[q], out.data(), out.size(), MSG_DONTWAIT);
          if (n < 0) break;
          EXPECT_EQ(n, ssize_t(sizeof(VnetHeader) + p.size()));
          EXPECT_TRUE(queue_of_flow[f] == -1 || queue_of_flow[f] == int(q));
          queue_of_flow[f] = int(q);
          used[q] += twice == 0;
        }
      }
      ASSERT_NE(queue_of_flow[f], -1);
    }
    for (std::size_t q = 0; q < kQueues; ++q) EXPECT_GT(used[q], 0u) << q;

    // The system's packets of each flow arrive on that flow's queue.
    for (int f = 0; f < kFlows; ++f) {
      ASSERT_TRUE(send_from_system(far[queue_of_flow[f]], packet_of(f)));
    }
    std::function<void(std::span<const ReadPacket>)> completion = [&](std::span<const ReadPacket> packets) {
      {
        std::lock_guard lock(mutex);
        overlapped |= running++ != 0;
      }
      std::this_thread::yield();  // room for another reader to overlap, were it allowed to
      std::lock_guard lock(mutex);
      --running;
      for (const auto& p : packets) got.emplace_back(p.bytes.begin(), p.bytes.end());
      changed.notify_all();
      if (got.size() < std::size_t(kFlows)) device.readPackets(completion);
    };
    device.readPackets(completion);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= std::size_t(kFlows); }));
  }
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(got.size(), std::size_t(kFlows));
  std::vector<Packet> want;
  for (int f = 0; f < kFlows; ++f) want.push_back(packet_of(f));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (int fd : far) ::close(fd);
}

// Once the caller reads, the queues' packets reach the armed read only
// through its reads now, on its own thread, each queue's in order; with no
// read armed a read now takes nothing and the packets wait.
TEST(TunOffload, ACallerThatReadsTheQueuesItselfGetsEveryPacketInOrderOnItsThread) {
  constexpr std::size_t kQueues = 3;
  constexpr int kPerQueue = 40;
  QueuePairs queues(kQueues);
  auto packet_of = [](std::size_t queue, int n) {
    Segment s;
    s.source_port = std::uint16_t(40000 + queue);
    s.seq = std::uint32_t(1000 + n * 100);
    s.payload = 100;
    s.flags = kAck;
    return segment(s);
  };
  std::vector<Packet> got;
  bool elsewhere = false;
  {
    FdPacketFlow device(queues.near);
    EXPECT_EQ(device.readDescriptors(), queues.near);
    device.useCallerReads();
    for (int n = 0; n < kPerQueue; ++n) {
      for (std::size_t q = 0; q < kQueues; ++q) {
        ASSERT_TRUE(send_from_system(queues.far[q], packet_of(q, n)));
      }
    }
    EXPECT_EQ(device.readPacketsNow(), 0u);  // nothing armed: nothing taken
    const auto caller = std::this_thread::get_id();
    std::function<void(std::span<const ReadPacket>)> completion = [&](std::span<const ReadPacket> packets) {
      elsewhere |= std::this_thread::get_id() != caller;
      for (const auto& p : packets) got.emplace_back(p.bytes.begin(), p.bytes.end());
      device.readPackets(completion);
    };
    device.readPackets(completion);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < kQueues * kPerQueue && std::chrono::steady_clock::now() < deadline) {
      if (device.readPacketsNow() == 0) std::this_thread::yield();
    }
  }
  EXPECT_FALSE(elsewhere);
  ASSERT_EQ(got.size(), kQueues * kPerQueue);
  int next[kQueues] = {};
  for (const auto& p : got) {
    const std::size_t q = std::size_t(p[20] << 8 | p[21]) - 40000;
    ASSERT_LT(q, kQueues);
    EXPECT_EQ(p, packet_of(q, next[q]++));
  }
  for (int fd : queues.far) ::close(fd);
}

// A read now looks at the queues before it reads them: one with packets
// among empty ones is read to its end, and one whose system end hung up is
// read too, with nothing to take, so the flow learns that it closed.
TEST(TunOffload, AReadNowTakesTheQueueWithPacketsAndNoticesOneThatHungUp) {
  constexpr std::size_t kQueues = 3;
  QueuePairs queues(kQueues);
  auto packet_of = [](int n) {
    Segment s;
    s.seq = std::uint32_t(1000 + n * 100);
    s.payload = 100;
    s.flags = kAck;
    return segment(s);
  };
  std::vector<Packet> got;
  std::atomic<bool> closed = false;
  {
    FdPacketFlow device(queues.near);
    device.useCallerReads();
    device.setClosedHandler([&] { closed = true; });
    std::function<void(std::span<const ReadPacket>)> completion = [&](std::span<const ReadPacket> packets) {
      for (const auto& p : packets) got.emplace_back(p.bytes.begin(), p.bytes.end());
      device.readPackets(completion);
    };
    device.readPackets(completion);
    EXPECT_EQ(device.readPacketsNow(), 0u);  // every queue empty
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(send_from_system(queues.far[1], packet_of(n)));
    EXPECT_EQ(device.readPacketsNow(), 5u);
    EXPECT_EQ(device.readPacketsNow(), 0u);
    EXPECT_FALSE(closed);
    ::close(queues.far[2]);
    EXPECT_EQ(device.readPacketsNow(), 0u);
    EXPECT_TRUE(closed);
  }
  ASSERT_EQ(got.size(), 5u);
  for (int n = 0; n < 5; ++n) EXPECT_EQ(got[std::size_t(n)], packet_of(n));
  ::close(queues.far[0]);
  ::close(queues.far[1]);
}

// A device node this user may not open is its own case: no capability of
// the program's fixes it; a refused interface is the missing capability.
TEST(TunDeviceErrors, TheRefusedStepTellsTheDeviceNodeFromTheCapability) {
  const struct {
    TunStep step;
    int err;
    std::string_view code;
  } rows[] = {
      {TunStep::openDevice, EACCES, "tunDeviceNotAccessible"},
      {TunStep::openDevice, EPERM, "tunPermissionDenied"},
      {TunStep::openDevice, ENOENT, "tunUnavailable"},
      {TunStep::openDevice, ENODEV, "tunUnavailable"},
      {TunStep::createInterface, EPERM, "tunPermissionDenied"},
      {TunStep::createInterface, EACCES, "tunPermissionDenied"},
      {TunStep::createInterface, EBUSY, "tunUnavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.code) + " errno " + std::to_string(row.err));
    EXPECT_EQ(tun_error_code(row.step, row.err), row.code);
  }
}

}  // namespace
}  // namespace corvane::tunnel
