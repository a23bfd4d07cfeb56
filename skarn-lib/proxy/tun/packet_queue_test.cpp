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

}  // namespace
}  // namespace skarn::proxy::tun
