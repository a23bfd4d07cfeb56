#include "skarn-lib/proxy/tun/tun_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "skarn-lib/proxy/tun/packet_queue.h"

namespace skarn::proxy::tun {
namespace {

// An IPv4 TCP packet of `total` bytes from port `flow` whose payload starts
// with `sequence`.
Packet flow_packet(std::size_t total, std::uint16_t flow, std::uint32_t sequence) {
  Packet p(total);
  p[0] = 0x45;
  p[9] = 6;
  p[12] = 10;
  p[16] = 10;
  p[19] = 1;
  p[20] = std::uint8_t(flow >> 8);
  p[21] = std::uint8_t(flow);
  p[23] = 80;
  std::memcpy(p.data() + 40, &sequence, sizeof(sequence));
  return p;
}

struct SocketPair {
  int fds[2] = {-1, -1};
  explicit SocketPair(int flags = SOCK_NONBLOCK) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0, fds), 0);
  }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// One datagram from `fd`, waiting up to 20 s; empty when none came.
Packet receive_datagram(int fd, int timeout_ms = 20000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return {};
  Packet got(70000);
  ssize_t n = ::recv(fd, got.data(), got.size(), MSG_DONTWAIT);
  got.resize(n > 0 ? std::size_t(n) : 0);
  return got;
}

TEST(TunWriter, KeepsEachFlowInOrderAndWritesSmallPacketsAtOnceWhenTheirLaneIsIdle) {
  // Blocking, so a lane waits for room where a TUN device would take the
  // packet at once.
  SocketPair pair(0);
  TunWriter writer(pair.fds[0], 3);
  ASSERT_TRUE(writer.start());
  VnetHeader header{};
  header.gso_size = 1234;

  // Idle: a small packet is on the other end as write() returns.
  const Packet small = flow_packet(100, 1, 7);
  const std::span<const std::uint8_t> whole[1] = {small};
  ASSERT_TRUE(writer.write(header, whole, small.size()));
  Packet first = receive_datagram(pair.fds[1], 0);
  ASSERT_EQ(first.size(), sizeof(header) + small.size());
  EXPECT_EQ(std::memcmp(first.data() + sizeof(header), small.data(), small.size()), 0);

  // Six flows, large and small packets mixed, a large one in two parts:
  // each flow's packets come in the order written, header and bytes whole.
  constexpr std::uint16_t kFlows = 6;
  // All of it fits in the lanes' bounds, so none is dropped however slowly
  // the other end reads.
  constexpr std::uint32_t kEach = 100;
  std::vector<Packet> received;
  std::thread reader([&] {
    while (received.size() < kFlows * kEach) {
      Packet p = receive_datagram(pair.fds[1]);
      if (p.empty()) return;
      received.push_back(std::move(p));
    }
  });
  std::size_t sent = 0;
  for (std::uint32_t i = 0; i < kEach; ++i) {
    for (std::uint16_t flow = 1; flow <= kFlows; ++flow) {
      const std::size_t total = (i + flow) % 3 == 0 ? 100 : 9000;
      Packet p = flow_packet(total, flow, i);
      p.back() = std::uint8_t(i);
      const std::span<const std::uint8_t> parts[2] = {std::span(p).first(60), std::span(p).subspan(60)};
      ASSERT_TRUE(writer.write(header, parts, p.size()));
      ++sent;
    }
  }
  reader.join();
  ASSERT_EQ(received.size(), sent);
  std::map<std::uint16_t, std::uint32_t> next;
  for (std::size_t got = 0; got < sent; ++got) {
    const Packet& p = received[got];
    ASSERT_GT(p.size(), sizeof(header) + 44) << "after " << got << " of " << sent;
    VnetHeader h;
    std::memcpy(&h, p.data(), sizeof(h));
    EXPECT_EQ(h.gso_size, 1234);
    const std::uint8_t* ip = p.data() + sizeof(h);
    const std::uint16_t flow = std::uint16_t(ip[20] << 8 | ip[21]);
    std::uint32_t sequence;
    std::memcpy(&sequence, ip + 40, sizeof(sequence));
    ASSERT_EQ(sequence, next[flow]) << "flow " << flow;
    EXPECT_EQ(p.back(), std::uint8_t(sequence));
    ++next[flow];
  }
  EXPECT_EQ(writer.dropped(), 0u);
}

// On a non-blocking descriptor, as the TUN device is, an idle lane's large
// packet goes at once from the caller's memory too: it is on the other end
// as write() returns, and no copy of it waits in the lane.
TEST(TunWriter, WritesLargePacketsAtOnceOnADescriptorThatNeverWaits) {
  SocketPair pair;
  TunWriter writer(pair.fds[0], 2);
  ASSERT_TRUE(writer.start());
  const Packet large = flow_packet(60000, 1, 3);
  const std::span<const std::uint8_t> parts[2] = {std::span(large).first(60), std::span(large).subspan(60)};
  ASSERT_TRUE(writer.write({}, parts, large.size()));
  Packet got = receive_datagram(pair.fds[1], 0);
  ASSERT_EQ(got.size(), sizeof(VnetHeader) + large.size());
  EXPECT_EQ(std::memcmp(got.data() + sizeof(VnetHeader), large.data(), large.size()), 0);
}

TEST(TunWriter, DropsPastAFullLaneStopsWhileWritingAndReportsARefusedWriteAtOnce) {
  {
    // A descriptor that blocks: the lane's thread waits in its write while
    // its queue fills to the bound; past it packets are dropped.
    SocketPair pair(0);
    TunWriter writer(pair.fds[0], 1);
    ASSERT_TRUE(writer.start());
    const Packet large = flow_packet(60000, 1, 0);
    const std::span<const std::uint8_t> whole[1] = {large};
    const std::size_t count = 2 * TunWriter::kLaneBytes / large.size();
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(writer.write({}, whole, large.size()));
    EXPECT_GE(writer.dropped(), count / 2 - 8);
    EXPECT_LT(writer.dropped(), count);
    // The writer stops once its thread's write returns, here by the peer
    // going away.
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
  }
  {
    // Unstarted, or at once: the device's refusal is the caller's.
    SocketPair pair;
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    const Packet small = flow_packet(100, 1, 0);
    const std::span<const std::uint8_t> whole[1] = {small};
    TunWriter unstarted(pair.fds[0], 1);
    auto refused = unstarted.write({}, whole, small.size());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("write to tun"), std::string::npos) << refused.error().display();
    TunWriter started(pair.fds[0], 2);
    ASSERT_TRUE(started.start());
    EXPECT_FALSE(started.write({}, whole, small.size()));
  }
}

}  // namespace
}  // namespace skarn::proxy::tun
