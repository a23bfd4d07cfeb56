#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/tuic/tuic_codec.h"
#include "skarn-lib/session/socks_addr.h"

// How one UDP packet becomes Packet commands and back: the split of an
// outgoing payload at a size limit, and the reassembly of received
// fragments per association. Both sides of a TUIC relay use them; neither
// does any I/O.
namespace skarn::proxy::tuic {

using TuicClock = std::chrono::steady_clock;

// Bytes of every command kept for its header when a payload is split.
inline constexpr std::size_t kTuicHeaderRoom = 300;
inline constexpr std::size_t kTuicMaxFragments = 255;
inline constexpr std::size_t kTuicMaxPendingPackets = 128;
inline constexpr std::size_t kTuicMaxReassembled = 1 << 20;

// The commands of one packet for carriers of at most `limit` bytes: fragments
// of limit - 300 payload bytes (an empty payload is one empty fragment), the
// destination on the first. Errors: "TUIC UDP packet size leaves no payload
// room" (kind other) for a limit of 300 or less, "TUIC UDP packet requires
// more than 255 fragments" (invalid input), and the encoder's.
Result<std::vector<std::vector<uint8_t>>> tuic_fragment_packet(uint16_t association_id, uint16_t packet_id,
                                                               const session::SocksAddr& address,
                                                               std::span<const uint8_t> payload,
                                                               std::size_t limit);

// One partly received fragmented packet.
struct TuicPendingPacket {
  uint16_t packet_id = 0;
  std::vector<std::optional<std::vector<uint8_t>>> fragments;
  TuicClock::time_point last_update;
  std::optional<session::SocksAddr> address;
  std::size_t received_bytes = 0;
};

struct TuicReassembled {
  std::vector<uint8_t> payload;
  session::SocksAddr address;
};

// The fragmented packets of one association that are still incomplete.
class TuicReassembly {
 public:
  // Takes one received Packet command. The whole packet once its last
  // fragment is in, none while it is incomplete, or an invalid-data error
  // ("TUIC UDP packet has no source address", "too many pending TUIC
  // fragmented packets", "TUIC fragment count changed within a packet",
  // "TUIC fragment size overflow", "TUIC reassembled packet exceeds 1 MiB",
  // "TUIC fragmented packet has no source address"). Entries idle for
  // `lifetime` are dropped first.
  Result<std::optional<TuicReassembled>> accept(const TuicPacket& packet, TuicClock::time_point now,
                                                TuicClock::duration lifetime);
  // Drops the entries whose last fragment came `lifetime` ago or earlier.
  void drop_stale(TuicClock::time_point now, TuicClock::duration lifetime);
  std::size_t pending() const { return pending_.size(); }

 private:
  std::map<uint16_t, TuicPendingPacket> pending_;
};

}  // namespace skarn::proxy::tuic
