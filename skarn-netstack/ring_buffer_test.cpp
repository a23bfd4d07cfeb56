#include "skarn-netstack/ring_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace skarn::netstack {
namespace {

TEST(RingBuffer, HoldsOneByteLessThanItsCapacityAndWraps) {
  RingBuffer ring(262144);
  std::vector<uint8_t> big(300000);
  std::iota(big.begin(), big.end(), uint8_t(0));
  EXPECT_TRUE(ring.is_empty());
  EXPECT_EQ(ring.enqueue(big), 262143u);
  EXPECT_TRUE(ring.is_full());
  EXPECT_EQ(ring.enqueue(big), 0u);

  std::vector<uint8_t> out(200000);
  EXPECT_EQ(ring.dequeue(out), 200000u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), big.begin()));
  // Written across the end of the storage, read back in order.
  EXPECT_EQ(ring.enqueue({big.data(), 150000}), 150000u);
  EXPECT_EQ(ring.available(), 62143u + 150000u);
  std::vector<uint8_t> all(300000);
  EXPECT_EQ(ring.dequeue(all), 212143u);
  EXPECT_TRUE(std::equal(all.begin(), all.begin() + 62143, big.begin() + 200000));
  EXPECT_TRUE(std::equal(all.begin() + 62143, all.begin() + 212143, big.begin()));
  EXPECT_TRUE(ring.is_empty());
  EXPECT_EQ(ring.dequeue(all), 0u);
}

TEST(RingBuffer, PeeksAtAnOffsetAcrossTheEndOfStorageWithoutConsuming) {
  RingBuffer ring(16);
  std::vector<uint8_t> data(12), out(10);
  std::iota(data.begin(), data.end(), uint8_t(1));
  ring.enqueue(data);
  ring.dequeue(out);
  ring.enqueue(data);  // 11 and 12 at 10..11, then 1..12 from 12 on, wrapping at 16
  auto [a, b] = ring.peek(1, 8);
  ASSERT_EQ(a.size(), 5u);  // storage 11..15
  ASSERT_EQ(b.size(), 3u);  // storage 0..2
  std::vector<uint8_t> seen(a.begin(), a.end());
  seen.insert(seen.end(), b.begin(), b.end());
  EXPECT_EQ(seen, (std::vector<uint8_t>{12, 1, 2, 3, 4, 5, 6, 7}));
  // Bounded by what is there, and nothing beyond it.
  auto [c, d] = ring.peek(10, 100);
  EXPECT_EQ(c.size() + d.size(), 4u);
  auto [e, f] = ring.peek(14, 1);
  EXPECT_TRUE(e.empty() && f.empty());
  EXPECT_EQ(ring.available(), 14u);
}

TEST(RingBuffer, ReadableRunsStopAtTheEndOfStorage) {
  RingBuffer ring(16);
  std::vector<uint8_t> data(12, 7), out(10);
  ring.enqueue(data);
  ring.dequeue(out);
  ring.enqueue(data);  // 2 left + 12 new, wrapping at 16
  EXPECT_EQ(ring.readable().size(), 6u);
  ring.consume(6);
  EXPECT_EQ(ring.readable().size(), 8u);
  ring.consume(8);
  EXPECT_TRUE(ring.is_empty());
  EXPECT_TRUE(ring.readable().empty());
}

TEST(RingBuffer, WritableRoomKeepsOneSlotFreeAndStopsAtTheEndOfStorage) {
  RingBuffer ring(16);
  EXPECT_EQ(ring.writable().size(), 15u);  // empty at 0: the last slot stays free
  std::vector<uint8_t> out(10);
  auto room = ring.writable();
  for (size_t i = 0; i < 12; ++i) room[i] = static_cast<uint8_t>(i);
  ring.commit(12);
  EXPECT_EQ(ring.available(), 12u);
  ASSERT_EQ(ring.dequeue(out), 10u);
  EXPECT_EQ(out[9], 9);
  EXPECT_EQ(ring.writable().size(), 4u);  // up to the end of storage
  ring.commit(4);
  EXPECT_EQ(ring.writable().size(), 9u);  // wrapped: up to one before the reader
  ring.commit(9);
  EXPECT_TRUE(ring.is_full());
  EXPECT_TRUE(ring.writable().empty());
  std::vector<uint8_t> all(16);
  EXPECT_EQ(ring.dequeue(all), 15u);
  EXPECT_EQ(all[0], 10);
  EXPECT_EQ(all[1], 11);
}

}  // namespace
}  // namespace skarn::netstack
