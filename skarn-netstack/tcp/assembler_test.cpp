#include "skarn-netstack/tcp/assembler.h"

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

}  // namespace
}  // namespace skarn::netstack::tcp
