#include "skarn-lib/proxy/quic/packet_socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::proxy::quic {
namespace {

const Udp::endpoint kLoopback(asio::ip::address_v4::loopback(), 0);

// A datagram that names its sender and its place in that sender's
// sequence, so the receiver can tell whether each came whole and in order.
std::vector<uint8_t> tagged(char sender, std::size_t index, std::size_t size) {
  std::vector<uint8_t> d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = uint8_t(i * 7 + index * 13 + uint8_t(sender));
  d[0] = uint8_t(sender);
  d[1] = uint8_t(index);
  return d;
}

// Datagrams of `sizes` laid end to end, as a run of QUIC packets is.
std::vector<uint8_t> run_of(char sender, std::size_t first_index, const std::vector<std::size_t>& sizes) {
  std::vector<uint8_t> run;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto d = tagged(sender, first_index + i, sizes[i]);
    run.insert(run.end(), d.begin(), d.end());
  }
  return run;
}

struct Received {
  std::vector<uint8_t> bytes;
  Udp::endpoint from;
};

// Batches from `socket` until `count` datagrams came.
std::vector<Received> receive_count(asio::io_context& ioc, UdpPacketSocket& socket, std::size_t count) {
  std::vector<Received> got;
  ReceiveBatch batch;
  while (got.size() < count) {
    auto ec = runtime::sync_wait(ioc, socket.receive_batch(batch));
    if (ec) {
      ADD_FAILURE() << ec.message();
      break;
    }
    for (std::size_t i = 0; i < batch.size(); ++i)
      got.push_back({{batch.datagram(i).begin(), batch.datagram(i).end()}, batch.sender(i)});
  }
  return got;
}

std::shared_ptr<UdpPacketSocket> bound(asio::io_context& ioc) {
  auto socket = UdpPacketSocket::bind(ioc.get_executor(), kLoopback);
  EXPECT_TRUE(socket.ok());
  return socket.ok() ? *socket : nullptr;
}

// A run is sent whole where the kernel segments it; where it refuses (a
// socket without UDP checksums cannot be segmented: EINVAL), the same run
// still goes out, one datagram each, and so do the runs after it.
TEST(PacketSocket, RunArrivesAsSentWhetherOrNotTheKernelSegmentsIt) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "kernel refuses segmenting" : "kernel segments");
    asio::io_context ioc;
    Udp::socket raw(ioc, Udp::v4());
    if (refuse) {
      int on = 1;
      ASSERT_EQ(::setsockopt(raw.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
    }
    raw.bind(kLoopback);
    UdpPacketSocket sender(std::move(raw));
    const bool segmenting = sender.segments_in_kernel();
    auto receiver = bound(ioc);
    ASSERT_TRUE(receiver);

    const std::vector<std::size_t> first = {1200, 1200, 1200, 1200, 1200, 300};
    const std::vector<std::size_t> second = {900, 900, 900};
    for (const auto& [sizes, index] : {std::pair{first, std::size_t(0)}, std::pair{second, first.size()}}) {
      const auto run = run_of('A', index, sizes);
      std::size_t sent = 0;
      EXPECT_FALSE(sender.try_send_run(run, sizes[0], receiver->local_endpoint(), sent));
      EXPECT_EQ(sent, sizes.size());
    }
    EXPECT_EQ(sender.segments_in_kernel(), segmenting && !refuse);

    auto got = receive_count(ioc, *receiver, first.size() + second.size());
    ASSERT_EQ(got.size(), first.size() + second.size());
    std::vector<std::size_t> sizes = first;
    sizes.insert(sizes.end(), second.begin(), second.end());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes, tagged('A', i, sizes[i])) << "datagram " << i;
      EXPECT_EQ(got[i].from, sender.local_endpoint());
    }
  }
}

// Batches mix trains of one sender (which the kernel may hand over
// coalesced) with single datagrams of another, of other sizes: each
// datagram comes out whole, with its own sender, in its sender's order;
// and a reader of single datagrams gets a train cut up too.
TEST(PacketSocket, BatchKeepsEachDatagramWithItsSender) {
  asio::io_context ioc;
  auto a = bound(ioc);
  auto b = bound(ioc);
  auto receiver = bound(ioc);
  ASSERT_TRUE(a && b && receiver);
  const auto to = receiver->local_endpoint();
  std::size_t sent = 0;

  // The first batch read turns trains on for what follows.
  ASSERT_FALSE(b->try_send(tagged('B', 0, 77), to));
  auto first = receive_count(ioc, *receiver, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].bytes, tagged('B', 0, 77));

  const std::vector<std::size_t> a_sizes = {1000, 1000, 1000, 1000, 123, 600, 600, 600};
  ASSERT_FALSE(a->try_send_run(run_of('A', 0, {1000, 1000, 1000, 1000, 123}), 1000, to, sent));
  ASSERT_FALSE(b->try_send(tagged('B', 1, 1500), to));
  ASSERT_FALSE(a->try_send_run(run_of('A', 5, {600, 600, 600}), 600, to, sent));
  ASSERT_FALSE(b->try_send(tagged('B', 2, 40), to));
  const std::vector<std::size_t> b_sizes = {77, 1500, 40};

  auto got = receive_count(ioc, *receiver, a_sizes.size() + 2);
  ASSERT_EQ(got.size(), a_sizes.size() + 2);
  std::size_t next_a = 0, next_b = 1;
  for (const auto& d : got) {
    ASSERT_GE(d.bytes.size(), 2u);
    if (d.bytes[0] == 'A') {
      EXPECT_EQ(d.from, a->local_endpoint());
      ASSERT_LT(next_a, a_sizes.size());
      EXPECT_EQ(d.bytes, tagged('A', next_a, a_sizes[next_a])) << "A's datagram " << next_a;
      ++next_a;
    } else {
      EXPECT_EQ(d.from, b->local_endpoint());
      ASSERT_LT(next_b, b_sizes.size());
      EXPECT_EQ(d.bytes, tagged('B', next_b, b_sizes[next_b])) << "B's datagram " << next_b;
      ++next_b;
    }
  }

  ASSERT_FALSE(a->try_send_run(run_of('A', 0, {500, 500, 500, 200}), 500, to, sent));
  std::vector<uint8_t> buffer(65536);
  for (std::size_t i = 0; i < 4; ++i) {
    Udp::endpoint from;
    auto r = runtime::sync_wait(ioc, receiver->receive(asio::buffer(buffer), from));
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + long(r.n)), tagged('A', i, i < 3 ? 500 : 200))
        << "datagram " << i;
    EXPECT_EQ(from, a->local_endpoint());
  }
}

}  // namespace
}  // namespace skarn::proxy::quic
