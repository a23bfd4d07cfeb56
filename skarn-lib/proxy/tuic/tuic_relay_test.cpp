/*
 * Checks the split and the reassembly using encoded commands, which pass through the decoder
 * before they reach accept. Time is a fixed start plus offsets, so expiry is tested without
 * waiting. Failures are matched by their exact text, and pending() shows whether an entry was kept
 * or dropped.
 */
#include "skarn-lib/proxy/tuic/tuic_relay.h"

#include <gtest/gtest.h>

#include <numeric>

#include "skarn-lib/common/io/io_error.h"

namespace skarn::proxy::tuic {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const session::SocksAddr kRelayDns = session::SocketAddr(boost::asio::ip::make_address("10.0.0.53"), 53);

// Copies the command into shared ownership, which decode takes. The result is dereferenced even
// after a failed expectation, so pass commands that are meant to decode.
TuicPacket relay_decoded(const Bytes& command) {
  auto p = TuicPacket::decode(std::make_shared<const Bytes>(command));
  EXPECT_TRUE(p.ok()) << p.error().display();
  return *p;
}

// Counts up from 0 and wraps after 255. As 900 is not a multiple of 256, the two 900-byte
// fragments of a 2000-byte payload differ, and joining them in the wrong order would show.
Bytes relay_pattern(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t(0));
  return b;
}

TEST(TuicRelay, SplitsAtTheLimitLessTheHeaderRoom) {
  auto payload = relay_pattern(2000);
  auto fragments = tuic_fragment_packet(4, 7, kRelayDns, payload, 1200);
  ASSERT_TRUE(fragments.ok());
  ASSERT_EQ(fragments->size(), 3u);
  // The room is 1200 - 300 = 900, so 2000 bytes split into 900 + 900 + 200.
  const std::size_t sizes[] = {900, 900, 200};
  for (std::size_t i = 0; i < 3; ++i) {
    auto p = relay_decoded((*fragments)[i]);
    EXPECT_EQ(p.size, sizes[i]);
    EXPECT_EQ(p.fragment_id, i);
    EXPECT_EQ(p.fragment_total, 3);
    EXPECT_EQ(p.address.has_value(), i == 0);
    // The encoded header has to fit in the 300 bytes held back for it.
    EXPECT_LE((*fragments)[i].size(), 1200u);
  }
  auto empty = tuic_fragment_packet(4, 8, kRelayDns, {}, 1200);
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(relay_decoded(empty->front()).size, 0);
}

TEST(TuicRelay, LimitsOfTheSplit) {
  auto none = tuic_fragment_packet(1, 1, kRelayDns, relay_pattern(1), 300);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "TUIC UDP packet size leaves no payload room");
  EXPECT_EQ(none.error().io_code(), make_error_code(IoKind::Other));
  // 301: one byte per fragment.
  auto most = tuic_fragment_packet(1, 1, kRelayDns, relay_pattern(255), 301);
  ASSERT_TRUE(most.ok());
  EXPECT_EQ(most->size(), 255u);
  // One byte more needs 256 fragments, one above the maximum.
  auto over = tuic_fragment_packet(1, 1, kRelayDns, relay_pattern(256), 301);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "TUIC UDP packet requires more than 255 fragments");
  EXPECT_EQ(over.error().io_code(), make_error_code(IoKind::InvalidInput));
}

TEST(TuicRelay, ReassemblesOutOfOrderAndIgnoresRepeats) {
  auto payload = relay_pattern(2000);
  auto fragments = *tuic_fragment_packet(4, 7, kRelayDns, payload, 1200);
  TuicReassembly r;
  const auto t0 = TuicClock::time_point{} + 1h;
  EXPECT_FALSE(r.accept(relay_decoded(fragments[1]), t0, 15s)->has_value());
  EXPECT_FALSE(r.accept(relay_decoded(fragments[0]), t0, 15s)->has_value());
  // Fragment 1 again: the repeat must not count as the missing fragment 2.
  EXPECT_FALSE(r.accept(relay_decoded(fragments[1]), t0, 15s)->has_value());
  auto whole = r.accept(relay_decoded(fragments[2]), t0, 15s);
  ASSERT_TRUE(whole.ok() && whole->has_value());
  EXPECT_EQ((*whole)->payload, payload);
  EXPECT_EQ((*whole)->address, kRelayDns);
  EXPECT_EQ(r.pending(), 0u);
  // A whole packet in one fragment needs no state.
  auto single = *tuic_fragment_packet(4, 8, kRelayDns, relay_pattern(10), 1200);
  EXPECT_EQ((*r.accept(relay_decoded(single[0]), t0, 15s))->payload, relay_pattern(10));
}

TEST(TuicRelay, BrokenRulesDropTheEntry) {
  TuicReassembly r;
  const auto t0 = TuicClock::time_point{} + 1h;
  // Limit 310 leaves 10 bytes per fragment, so 30 bytes make three fragments and 20 make two. Both
  // use packet id 5 and so meet in the same entry.
  auto three = *tuic_fragment_packet(1, 5, kRelayDns, relay_pattern(30), 310);
  auto two = *tuic_fragment_packet(1, 5, kRelayDns, relay_pattern(20), 310);
  ASSERT_EQ(three.size(), 3u);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FALSE(r.accept(relay_decoded(three[1]), t0, 15s)->has_value());
  auto changed = r.accept(relay_decoded(two[1]), t0, 15s);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().display(), "TUIC fragment count changed within a packet");
  EXPECT_EQ(r.pending(), 0u);

  // Fragments with no address on fragment 0 cannot be written; one made by hand.
  Bytes f1 = *encode_tuic_packet(1, 6, 2, 1, std::nullopt, Bytes{1});
  Bytes f0 = f1;
  f0[7] = 0;  // fragment id 0, still address None: the decoder refuses it
  EXPECT_FALSE(TuicPacket::decode(std::make_shared<const Bytes>(f0)).ok());

  // More than 1 MiB in total.
  Bytes big(65535, 1);
  TuicReassembly r2;
  bool refused = false;
  // Sixteen fragments hold 16 * 65535 = 1048560 bytes, 16 short of 1 MiB, so the one with i = 16
  // goes over. The announced total of 20 keeps the packet from completing earlier.
  for (uint8_t i = 0; i < 17 && !refused; ++i) {
    auto c = *encode_tuic_packet(1, 9, 20, i, i == 0 ? std::optional(kRelayDns) : std::nullopt, big);
    auto got = r2.accept(relay_decoded(c), t0, 15s);
    if (!got.ok()) {
      EXPECT_EQ(got.error().display(), "TUIC reassembled packet exceeds 1 MiB");
      EXPECT_EQ(i, 16);
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(r2.pending(), 0u);
}

TEST(TuicRelay, AtMost128PendingAndStaleOnesGo) {
  TuicReassembly r;
  const auto t0 = TuicClock::time_point{} + 1h;
  for (uint16_t id = 0; id < 128; ++id) {
    // Fragment 1 of 2 on its own leaves one incomplete entry per id. It needs no address, as only
    // fragment 0 supplies one.
    auto c = *encode_tuic_packet(1, id, 2, 1, std::nullopt, Bytes{1});
    ASSERT_TRUE(r.accept(relay_decoded(c), t0, 15s).ok());
  }
  auto extra = *encode_tuic_packet(1, 500, 2, 1, std::nullopt, Bytes{1});
  auto refused = r.accept(relay_decoded(extra), t0, 15s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "too many pending TUIC fragmented packets");
  // The refused packet left no entry, and none was evicted to make room for it.
  EXPECT_EQ(r.pending(), 128u);
  // A fragment of a pending packet still gets in.
  auto more = *encode_tuic_packet(1, 3, 2, 0, kRelayDns, Bytes{2});
  // Packet 3 already has an entry, so the cap is not consulted; its second fragment completes it
  // and leaves 127.
  EXPECT_TRUE(r.accept(relay_decoded(more), t0, 15s)->has_value());
  EXPECT_EQ(r.pending(), 127u);
  // The next fragmented arrival a lifetime later clears the stale ones first.
  EXPECT_TRUE(r.accept(relay_decoded(extra), t0 + 15s, 15s).ok());
  // The 127 older entries are exactly 15 s old, which already counts as stale, so just packet 500
  // remains.
  EXPECT_EQ(r.pending(), 1u);
  // Packet 500 was last updated at t0 + 15s: at an age of 14 s it stays, and at 15 s, checked
  // next, it goes.
  r.drop_stale(t0 + 15s + 14s, 15s);
  EXPECT_EQ(r.pending(), 1u);
  r.drop_stale(t0 + 30s, 15s);
  EXPECT_EQ(r.pending(), 0u);
}

}  // namespace
}  // namespace skarn::proxy::tuic
