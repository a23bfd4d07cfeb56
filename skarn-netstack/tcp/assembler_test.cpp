#include "skarn-netstack/tcp/assembler.h"

#include <numeric>
#include <vector>

#include "skarn-netstack/tcp/byte_ring.h"

#include <gtest/gtest.h>

namespace skarn::netstack::tcp {
namespace {

TEST(Assembler, MergesRangesAndReportsWhatBecameContiguous) {
  Assembler a;
  EXPECT_TRUE(a.add(10, 5));   // [10,15)
  EXPECT_TRUE(a.add(20, 5));   // [20,25)
  EXPECT_TRUE(a.add(15, 5));   // bridges both: [10,25)
  ASSERT_EQ(a.count(), 1u);
  EXPECT_EQ(a.range(0).start, 10u);
  EXPECT_EQ(a.range(0).end, 25u);
  EXPECT_TRUE(a.add(40, 10));  // [40,50)
  // 12 in-order bytes arrive: [0,12) overlaps [10,25), so 13 more follow.
  EXPECT_EQ(a.advance(12), 13u);
  ASSERT_EQ(a.count(), 1u);
  EXPECT_EQ(a.range(0).start, 15u);  // 40 - 25
  EXPECT_EQ(a.advance(5), 0u);       // a hole remains
  EXPECT_EQ(a.range(0).start, 10u);
}

TEST(Assembler, RefusesRangesBeyondItsCapacity) {
  Assembler a;
  for (size_t i = 0; i < Assembler::kMaxRanges; ++i) EXPECT_TRUE(a.add(10 + 10 * i, 2));
  EXPECT_FALSE(a.add(500, 2));
  EXPECT_TRUE(a.add(11, 3));  // merging into an existing range still works
}

// The storage follows what is held, wrapped or written ahead, and keeps
// every byte in order while it grows; the capacity still bounds the ring.
TEST(ByteRing, GrowsWithWhatItHoldsAndKeepsTheBytesInOrder) {
  ByteRing ring(1 << 20);
  std::vector<uint8_t> data(300000);
  std::iota(data.begin(), data.end(), uint8_t(0));
  EXPECT_EQ(ring.storage(), 0u);
  std::span<const uint8_t> all(data);
  // Wrap the small storage first: 10,000 in, 6,000 out, 10,000 more.
  ring.append(all.first(10000));
  EXPECT_EQ(ring.storage(), ByteRing::kFirstStorage);
  ring.consume(6000);
  ring.append(all.subspan(10000, 10000));
  // Out-of-order bytes written ahead move with the rest.
  ring.write_at(ring.len() + 100000, all.subspan(120000, 1000));
  EXPECT_EQ(ring.len(), 14000u);
  EXPECT_GE(ring.storage(), 101000u + 14000u);
  ring.write_at(ring.len(), all.subspan(20000, 100000));
  ring.commit(101000);
  std::vector<uint8_t> out;
  while (!ring.empty()) {
    auto run = ring.front();
    out.insert(out.end(), run.begin(), run.end());
    ring.consume(run.size());
  }
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 6000, data.begin() + 121000));
  EXPECT_EQ(ring.append(std::vector<uint8_t>(2 << 20)), size_t(1) << 20);
  EXPECT_EQ(ring.storage(), size_t(1) << 20);
}

}  // namespace
}  // namespace skarn::netstack::tcp
