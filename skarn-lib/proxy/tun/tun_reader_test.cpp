#include "skarn-lib/proxy/tun/tun_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "skarn-lib/proxy/tun/vnet_header.h"
#include "skarn-netstack/packet/packet_buffer.h"

namespace skarn::proxy::tun {
namespace {

using namespace std::chrono_literals;

// An IPv4 TCP packet of `total` bytes whose bytes after the headers count
// up from `first`; its checksum is left zero, so only a header that vouches
// for it lets it through.
Packet tcp_packet(std::size_t total, std::uint8_t first) {
  Packet p(total);
  p[0] = 0x45;
  p[2] = std::uint8_t(total >> 8);
  p[3] = std::uint8_t(total);
  p[9] = 6;
  p[32] = 5 << 4;
  for (std::size_t i = 40; i < total; ++i) p[i] = std::uint8_t(first + i);
  return p;
}

// Writes one packet as the kernel hands it to a device with the header.
void write_packet(int fd, const Packet& p, std::uint8_t flags) {
  VnetHeader h{};
  h.flags = flags;
  iovec parts[2] = {{&h, sizeof(h)}, {const_cast<std::uint8_t*>(p.data()), p.size()}};
  ASSERT_EQ(::writev(fd, parts, 2), ssize_t(sizeof(h) + p.size()));
}

// Drains the queue until `count` packets came or the reader's queue closed.
std::vector<Packet> take(TunReader& reader, std::size_t count) {
  std::vector<Packet> got;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (got.size() < count && std::chrono::steady_clock::now() < until) {
    if (reader.queue()->drain(got, count - got.size()) == 0) {
      if (reader.queue()->closed() && reader.queue()->size() == 0) break;
      std::this_thread::sleep_for(1ms);
    }
  }
  return got;
}

struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Each queue of a multi-queue device is read on a thread of its own into
// the one queue; a queue's packets keep their order there, and the end of
// the reader stops every thread.
TEST(TunReader, ReadsEveryQueueOfADeviceIntoItsOneQueue) {
  Pair queues[3];
  std::vector<int> fds;
  for (auto& q : queues) fds.push_back(q.fds[0]);
  std::vector<Packet> got;
  {
    TunReader reader(fds, true);
    ASSERT_TRUE(reader.start().ok());
    for (std::uint8_t i = 0; i < 4; ++i) {
      for (std::size_t q = 0; q < 3; ++q) write_packet(queues[q].fds[1], tcp_packet(100 + q, i), kDataValid);
    }
    got = take(reader, 12);
  }
  ASSERT_EQ(got.size(), 12u);
  for (std::size_t q = 0; q < 3; ++q) {
    SCOPED_TRACE(q);
    std::vector<Packet> of_queue;
    for (const auto& p : got) {
      if (p.size() == 100 + q) of_queue.push_back(p);
    }
    ASSERT_EQ(of_queue.size(), 4u);
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(of_queue[i], tcp_packet(100 + q, i));
  }
}

TEST(TunReader, ReadsInOrderOnItsThreadAndReadsLargePacketsIntoTheBuffersGivenBack) {
  Pair pair;
  TunReader reader(pair.fds[0], true);
  // A buffer the stack gives back is the one the next large packet is read
  // into.
  Packet spare(TunReader::kMaxRead);
  const std::uint8_t* spare_data = spare.data();
  reader.keep_spare(std::move(spare));
  reader.keep_spare(Packet(100));  // too small to read into: not kept
  EXPECT_EQ(reader.spare_room(), TunReader::kMaxSpares - 1);
  ASSERT_TRUE(reader.start().ok());

  const auto small = tcp_packet(100, 1);
  const auto large = tcp_packet(40000, 2);
  const auto second_large = tcp_packet(65535, 3);
  write_packet(pair.fds[1], small, kDataValid);
  write_packet(pair.fds[1], tcp_packet(100, 9), 0);  // a wrong checksum nobody vouches for
  write_packet(pair.fds[1], large, kNeedsChecksum);
  write_packet(pair.fds[1], second_large, kDataValid);
  write_packet(pair.fds[1], small, kDataValid);
  auto got = take(reader, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], small);
  EXPECT_EQ(got[1], large);
  EXPECT_EQ(got[2], second_large);
  EXPECT_EQ(got[3], small);
  EXPECT_EQ(got[1].data(), spare_data);
  EXPECT_LT(got[0].capacity(), std::size_t(netstack::PacketPool::kLargeCapacity));  // copied out, right-sized
  EXPECT_EQ(reader.spare_room(), TunReader::kMaxSpares);

  // The device's end closes the queue, and no error is left.
  ::close(pair.fds[1]);
  pair.fds[1] = -1;
  EXPECT_TRUE(take(reader, 1).empty());
  EXPECT_TRUE(reader.queue()->closed());
  EXPECT_FALSE(reader.failure().has_value());
}

TEST(TunReader, StopsWhileWaitingAndWithoutTheHeaderPassesPacketsAsTheyAre) {
  Pair pair;
  auto reader = std::make_unique<TunReader>(pair.fds[0], false);
  ASSERT_TRUE(reader->start().ok());
  const auto bad_sum = tcp_packet(100, 4);  // the stack judges it
  ASSERT_EQ(::write(pair.fds[1], bad_sum.data(), bad_sum.size()), ssize_t(bad_sum.size()));
  auto got = take(*reader, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], bad_sum);
  auto queue = reader->queue();
  reader.reset();  // it waits in poll: the stop must end that
  EXPECT_TRUE(queue->closed());
}

}  // namespace
}  // namespace skarn::proxy::tun
