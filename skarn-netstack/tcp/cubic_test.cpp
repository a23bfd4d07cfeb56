#include "skarn-netstack/tcp/cubic.h"

#include <gtest/gtest.h>

namespace skarn::netstack::tcp {
namespace {

constexpr size_t kMss = 1000;

TEST(Cubic, SlowStartThenMultiplicativeDecreaseByBeta) {
  Cubic c(kMss);
  EXPECT_EQ(c.window(), 10 * kMss);
  for (int i = 0; i < 90; ++i) c.on_ack(0, kMss, 10 * kMillis);
  EXPECT_EQ(c.window(), 100 * kMss);
  c.on_loss(0);
  EXPECT_EQ(c.window(), 70 * kMss);
  EXPECT_EQ(c.ssthresh(), 70 * kMss);
  c.on_timeout(0);
  EXPECT_EQ(c.window(), kMss);
}

// One window of ACKs per round trip.
void run_rounds(Cubic& c, Micros& now, Micros until, Micros rtt) {
  while (now < until) {
    now += rtt;
    size_t segments = c.window() / kMss;
    for (size_t s = 0; s < segments; ++s) c.on_ack(now, kMss, rtt);
  }
}

TEST(Cubic, RegrowsTowardTheLastMaximumAndPlateausNearIt) {
  Cubic c(kMss);
  for (int i = 0; i < 90; ++i) c.on_ack(0, kMss, 100 * kMillis);
  c.on_loss(0);  // W_max = 100 segments, K = cbrt(30 / 0.4) = 4.2 s
  Micros now = 0;
  auto run_for = [&](Micros until) { run_rounds(c, now, until, 100 * kMillis); };
  run_for(2 * kSeconds);
  size_t concave = c.window();
  EXPECT_GT(concave, 85 * kMss);
  EXPECT_LT(concave, 100 * kMss);
  run_for(4200 * kMillis);
  EXPECT_NEAR(double(c.window()), 100.0 * kMss, 3.0 * kMss);
  run_for(7 * kSeconds);
  EXPECT_GT(c.window(), 105 * kMss);  // convex probing beyond W_max
}

TEST(Cubic, FastConvergenceLowersTheMaximum) {
  Cubic c(kMss);
  for (int i = 0; i < 90; ++i) c.on_ack(0, kMss, 10 * kMillis);
  c.on_loss(0);  // W_max 100, cwnd 70
  c.on_loss(0);  // below W_max: W_max = 70 * 0.85 = 59.5, cwnd 49
  EXPECT_EQ(c.window(), 49 * kMss);
  Micros now = 0;
  run_rounds(c, now, 3 * kSeconds, 100 * kMillis);
  // After K = cbrt(10.5 / 0.4) = 3 s the curve is at 59.5; with the
  // Reno-friendly floor (49 + 30 rounds x 0.53) it is in the sixties, far
  // from the old 100.
  EXPECT_LT(c.window(), 72 * kMss);
  EXPECT_GT(c.window(), 60 * kMss);
}

TEST(Cubic, ShortRoundTripsGrowAtLeastAsFastAsReno) {
  // At 10 ms the cubic curve is slower than Reno; the Reno-friendly
  // estimate grows by 3(1 - 0.7)/(1 + 0.7) = 0.53 segments per round trip
  // up to W_max (57 rounds), then by one per round (43 rounds).
  Cubic c(kMss);
  for (int i = 0; i < 90; ++i) c.on_ack(0, kMss, 10 * kMillis);
  c.on_loss(0);
  Micros now = 0;
  run_rounds(c, now, 1 * kSeconds, 10 * kMillis);
  EXPECT_NEAR(double(c.window()), 143.0 * kMss, 3.0 * kMss);
}

}  // namespace
}  // namespace skarn::netstack::tcp
