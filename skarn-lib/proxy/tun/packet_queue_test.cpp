#include "skarn-lib/proxy/tun/packet_queue.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace skarn::proxy::tun
