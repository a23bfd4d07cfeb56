#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "skarn-lib/session/socks_addr.h"

// The framing of ShadowQUIC's UDP associations, shared by the client and
// the test server. A control header (SOCKS address, then a 2-byte context
// id) on the association's stream names the peer of that context's packets;
// a packet travels as a QUIC datagram (context id, payload) or on a
// unidirectional stream per context (the id once, then length-prefixed
// packets).
namespace skarn::proxy::shadowquic {

// Commands at the head of a bidirectional stream.
inline constexpr uint8_t kShadowQuicConnect = 0x01;
inline constexpr uint8_t kShadowQuicAssociateDatagram = 0x03;
inline constexpr uint8_t kShadowQuicAssociateOverStream = 0x04;
inline constexpr uint8_t kShadowQuicSunnyAuthenticate = 0x05;
// What a ShadowQUIC server closes a connection with that sends the twin
// protocol's authentication.
inline constexpr uint64_t kShadowQuicSunnyRefused = 263;

// Packets waiting for their context's control header, per connection; the
// newest beyond it are dropped.
inline constexpr std::size_t kShadowQuicPendingPackets = 64;

void append_control_header(const session::SocksAddr& address, uint16_t context_id, std::vector<uint8_t>& out);
std::vector<uint8_t> datagram_frame(uint16_t context_id, std::span<const uint8_t> payload);
// The context id of a datagram and its payload; none when shorter than the id.
std::optional<std::pair<uint16_t, std::span<const uint8_t>>> parse_datagram_frame(std::span<const uint8_t> datagram);

// One direction's context ids on a connection: a counter from 0 that wraps
// and skips the ids in use. With all 65536 in use there is none, rather
// than a search that never ends.
class ContextIds {
 public:
  std::optional<uint16_t> take();
  void release(uint16_t id) { used_.erase(id); }

 private:
  uint16_t next_ = 0;
  std::set<uint16_t> used_;
};

}  // namespace skarn::proxy::shadowquic
