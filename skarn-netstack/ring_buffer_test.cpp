#include "skarn-netstack/ring_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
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

// The byte at each position of a test's stream.
using ByteAt = uint8_t (*)(size_t);

// Writes byte_at(0 .. total - 1) into the ring from a thread of its own, in
// runs of every size below max_run, as the relay fills whatever room there is.
std::thread write_on_a_thread(RingBuffer& ring, size_t total, size_t max_run, ByteAt byte_at) {
  return std::thread([&ring, total, max_run, byte_at] {
    size_t written = 0, step = 1;
    while (written < total) {
      auto room = ring.writable();
      if (room.empty()) {
        std::this_thread::yield();
        continue;
      }
      size_t n = std::min({room.size(), total - written, step});
      for (size_t i = 0; i < n; ++i) room[i] = byte_at(written + i);
      ring.commit(n);
      written += n;
      step = step * 3 % max_run + 1;
    }
  });
}

// The writer and the reader on two threads, with runs of every size and
// reads that stop anywhere, across many laps: every byte arrives once, in
// order.
TEST(RingBuffer, CarriesEveryByteInOrderBetweenTwoThreads) {
  constexpr size_t chunk = 512 << 10;  // the scale of runs, reads and the ring
  constexpr size_t total = 64 * chunk;
  RingBuffer ring(4 * chunk);
  ByteAt byte_at = [](size_t i) { return static_cast<uint8_t>(i * 7 + i / 251); };
  std::thread writer = write_on_a_thread(ring, total, chunk + 7, byte_at);
  size_t received = 0, step = 5, bad = 0;
  while (received < total) {
    // The socket's way: peek at what was not read yet, consume later.
    auto [a, b] = ring.peek(0, step);
    if (a.empty() && b.empty()) {
      std::this_thread::yield();
      continue;
    }
    for (size_t i = 0; i < a.size(); ++i) bad += a[i] != byte_at(received + i);
    for (size_t i = 0; i < b.size(); ++i) bad += b[i] != byte_at(received + a.size() + i);
    ring.consume(a.size() + b.size());
    received += a.size() + b.size();
    step = step * 5 % (2 * chunk + 11) + 1;
  }
  writer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_TRUE(ring.is_empty());
}

// The socket's way across laps: it peeks at the bytes past those it
// already sent, and frees sent bytes only later as they are acknowledged,
// while the writer fills what room there is.
TEST(RingBuffer, APeekPastUnacknowledgedBytesSeesEveryByteOnceInOrder) {
  constexpr size_t chunk = 512 << 10;  // the scale of runs, reads and the ring
  constexpr size_t total = 48 * chunk;
  RingBuffer ring(4 * chunk);
  ByteAt byte_at = [](size_t i) { return static_cast<uint8_t>(i * 13 + i / 509); };
  std::thread writer = write_on_a_thread(ring, total, chunk / 2 + 13, byte_at);
  size_t sent = 0, acked = 0, step = 11, bad = 0;
  while (acked < total) {
    auto [a, b] = ring.peek(sent - acked, step);
    for (size_t i = 0; i < a.size(); ++i) bad += a[i] != byte_at(sent + i);
    for (size_t i = 0; i < b.size(); ++i) bad += b[i] != byte_at(sent + a.size() + i);
    sent += a.size() + b.size();
    // Up to two thirds of what is in flight is acknowledged.
    size_t freed = (sent - acked) * 2 / 3 + (sent == total ? sent - acked : 0);
    if (freed == 0 && a.empty() && b.empty()) std::this_thread::yield();
    ring.consume(std::min(freed, sent - acked));
    acked += std::min(freed, sent - acked);
    step = step * 5 % (chunk + 17) + 1;
  }
  writer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(sent, total);
  EXPECT_TRUE(ring.is_empty());
}

}  // namespace
}  // namespace skarn::netstack
