#include "skarn-lib/proxy/tun/packet_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace skarn::proxy::tun {
namespace {

TEST(PacketQueue, RefusesPastEitherBoundAndCountsWhatGoesOut) {
  PacketQueue queue(3, 1000);
  EXPECT_EQ(queue.try_push(Packet(600)), PacketQueue::Push::Ok);
  EXPECT_EQ(queue.try_push(Packet(401)), PacketQueue::Push::Full);  // past the bytes
  EXPECT_EQ(queue.try_push(Packet(300)), PacketQueue::Push::Ok);
  EXPECT_EQ(queue.try_push(Packet(50)), PacketQueue::Push::Ok);
  EXPECT_EQ(queue.try_push(Packet(1)), PacketQueue::Push::Full);  // past the count
  std::vector<Packet> out;
  EXPECT_EQ(queue.drain(out, 1), 1u);
  EXPECT_EQ(out[0].size(), 600u);
  // What went out is room again, for bytes and count alike.
  EXPECT_EQ(queue.try_push(Packet(650)), PacketQueue::Push::Ok);
  EXPECT_EQ(queue.try_push(Packet(1)), PacketQueue::Push::Full);
  EXPECT_EQ(queue.drain(out, 10), 3u);
  EXPECT_EQ(queue.try_push(Packet(1000)), PacketQueue::Push::Ok);
  queue.close();
  EXPECT_EQ(queue.try_push(Packet(1)), PacketQueue::Push::Closed);
  EXPECT_EQ(queue.size(), 1u);  // what was queued stays for the consumer
}

TEST(PacketQueue, PushAllQueuesInOrderUpToTheFirstPacketThatDoesNotFit) {
  PacketQueue queue(4, 1000);
  std::vector<Packet> batch;
  for (std::size_t size : {100, 200, 800, 10}) batch.emplace_back(size);
  // The third is past the bytes: it and the one after it stay with the caller.
  EXPECT_EQ(queue.try_push_all(batch), 2u);
  EXPECT_EQ(batch[2].size(), 800u);
  EXPECT_EQ(batch[3].size(), 10u);
  std::vector<Packet> more;
  more.emplace_back(1);
  more.emplace_back(2);
  more.emplace_back(3);
  EXPECT_EQ(queue.try_push_all(more), 2u);  // past the count
  std::vector<Packet> out;
  EXPECT_EQ(queue.drain(out, 10), 4u);
  std::vector<std::size_t> sizes;
  for (const auto& p : out) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 200, 1, 2}));
  queue.close();
  EXPECT_EQ(queue.try_push_all(batch), 0u);
  EXPECT_EQ(queue.size(), 0u);
}

// Pushes from another thread, one by one and in batches, each wake up the
// consumer's wait: every packet arrives once and in order, then the end.
TEST(PacketQueue, ConsumerOnItsLoopGetsEveryPacketPushedFromAnotherThread) {
  auto queue = std::make_shared<PacketQueue>(64);
  asio::io_context loop;
  constexpr std::size_t kPackets = 20000;
  auto received = asio::co_spawn(
      loop,
      [queue]() -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> firsts;
        while (auto p = co_await queue->next()) firsts.push_back(p->at(0));
        co_return firsts;
      },
      asio::use_future);
  std::thread consumer([&] { loop.run(); });
  std::thread producer([&] {
    std::size_t sent = 0;
    while (sent < kPackets) {
      std::vector<Packet> batch;
      for (std::size_t i = 0; i < sent % 5 + 1 && sent + i < kPackets; ++i) batch.push_back({std::uint8_t(sent + i)});
      // A full queue refuses: the producer offers the rest again.
      sent += batch.size() == 1 ? (queue->try_push(batch[0]) == PacketQueue::Push::Ok) : queue->try_push_all(batch);
      if (queue->size() > 32) std::this_thread::yield();
    }
    queue->close();
  });
  producer.join();
  auto firsts = received.get();
  consumer.join();
  ASSERT_EQ(firsts.size(), kPackets);
  for (std::size_t i = 0; i < kPackets; ++i) ASSERT_EQ(firsts[i], std::uint8_t(i)) << i;
}

}  // namespace
}  // namespace skarn::proxy::tun
