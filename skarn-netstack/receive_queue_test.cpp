#include "skarn-netstack/receive_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <thread>
#include <vector>

namespace skarn::netstack {
namespace {

std::vector<uint8_t> drain(ReceiveQueue& q) {
  std::vector<uint8_t> out(1 << 16);
  out.resize(q.dequeue(out));
  return out;
}

TEST(ReceiveQueue, KeepsAdoptedPacketsInPlaceAndCopiesTheRest) {
  ReceiveQueue q(10000);
  EXPECT_TRUE(q.is_empty());
  Packet packet(3000);
  std::iota(packet.begin(), packet.end(), uint8_t(0));
  const uint8_t* where = packet.data() + 40;
  // The payload behind 40 bytes of headers stays where it lies.
  ASSERT_TRUE(q.adopt(packet, {where, 100}));
  EXPECT_TRUE(packet.empty());
  EXPECT_EQ(q.readable().data(), where);
  std::vector<uint8_t> copied = {1, 2, 3};
  EXPECT_EQ(q.enqueue(copied), 3u);
  auto got = drain(q);
  ASSERT_EQ(got.size(), 103u);
  EXPECT_EQ(got[0], 40);
  EXPECT_EQ(got[99], 139);
  EXPECT_EQ(got[102], 3);
  EXPECT_TRUE(q.is_empty());
  EXPECT_TRUE(q.readable().empty());
  // The buffer read through comes back with the next packet kept.
  Packet next(500);
  ASSERT_TRUE(q.adopt(next, {next.data(), 10}));
  EXPECT_EQ(next.capacity(), 3000u);
}

TEST(ReceiveQueue, CountsPayloadBytesAndRefusesWhatDoesNotFit) {
  ReceiveQueue q(10000);
  Packet big(8000);
  ASSERT_TRUE(q.adopt(big, {big.data(), 7000}));
  Packet more(4000);
  EXPECT_FALSE(q.adopt(more, {more.data(), 3001}));
  EXPECT_EQ(more.size(), 4000u);  // refused: left to the caller
  std::vector<uint8_t> data(5000, 7);
  EXPECT_EQ(q.enqueue(data), 3000u);  // what fits
  EXPECT_TRUE(q.is_full());
  EXPECT_EQ(q.enqueue(data), 0u);
  q.consume(4000);
  EXPECT_TRUE(q.is_full());  // a piece counts until it is read through
  q.consume(3000);
  EXPECT_FALSE(q.is_full());
  EXPECT_EQ(q.readable().size(), 3000u);
  // consume() crosses pieces.
  q.enqueue({data.data(), 100});
  q.consume(3050);
  EXPECT_EQ(q.readable().size(), 50u);
}

TEST(ReceiveQueue, LendsOneRunPerPieceFromWhereTheReaderIs) {
  ReceiveQueue q(10000);
  std::vector<uint8_t> data(900, 1);
  for (int i = 0; i < 3; ++i) q.enqueue({data.data(), size_t(100 * (i + 1))});
  std::array<std::span<const uint8_t>, 2> two;
  ASSERT_EQ(q.readable_runs(two), 2u);
  EXPECT_EQ(two[0].size(), 100u);
  EXPECT_EQ(two[1].size(), 200u);
  q.consume(150);  // through the first, into the second
  std::array<std::span<const uint8_t>, 8> all;
  ASSERT_EQ(q.readable_runs(all), 2u);
  EXPECT_EQ(all[0].size(), 150u);
  EXPECT_EQ(all[0].data(), two[1].data() + 50);
  EXPECT_EQ(all[1].size(), 300u);
  q.consume(450);
  EXPECT_EQ(q.readable_runs(all), 0u);
}

// A producer thread adopting and copying, a consumer thread reading lent
// runs (several at once) and copies in turn: every byte arrives once, in order.
TEST(ReceiveQueue, CarriesAByteStreamBetweenTwoThreadsIntact) {
  constexpr size_t kTotal = 24 << 20;
  ReceiveQueue q(256 << 10);
  std::thread producer([&] {
    size_t sent = 0;
    for (size_t i = 0; sent < kTotal; ++i) {
      const size_t n = std::min<size_t>(kTotal - sent, 1 + (i * 7919) % 20000);
      Packet p(n + 52);
      for (size_t k = 0; k < n; ++k) p[52 + k] = uint8_t((sent + k) * 131 >> 3);
      bool taken = false;
      while (!taken) {
        if (i % 3 == 0) {
          size_t done = 0;
          while (done < n) done += q.enqueue({p.data() + 52 + done, n - done});
          taken = true;
        } else {
          taken = q.adopt(p, {p.data() + 52, n});
        }
        if (!taken) std::this_thread::yield();
      }
      sent += n;
    }
  });
  size_t seen = 0;
  bool intact = true;
  std::vector<uint8_t> buffer(3000);
  for (int turn = 0; seen < kTotal; ++turn) {
    if (q.is_empty()) {
      std::this_thread::yield();
      continue;
    }
    if (turn % 2) {
      // Several pieces lent at once; all but a few bytes released, across
      // the pieces.
      std::array<std::span<const uint8_t>, 4> runs;
      const size_t count = q.readable_runs(runs);
      size_t at = seen;
      for (size_t r = 0; r < count; ++r) {
        for (size_t k = 0; k < runs[r].size(); ++k) intact &= runs[r][k] == uint8_t((at + k) * 131 >> 3);
        at += runs[r].size();
      }
      const size_t lent = at - seen;
      const size_t released = lent > 10 ? lent - 7 : lent;
      seen += released;
      q.consume(released);
    } else {
      size_t n = q.dequeue(buffer);
      for (size_t k = 0; k < n; ++k) intact &= buffer[k] == uint8_t((seen + k) * 131 >> 3);
      seen += n;
    }
  }
  producer.join();
  EXPECT_TRUE(intact);
  EXPECT_EQ(seen, kTotal);
  EXPECT_TRUE(q.is_empty());
  EXPECT_FALSE(q.is_full());
}

}  // namespace
}  // namespace skarn::netstack
