/*
 * Sorts a datagram by its first byte, checks its length and returns a typed view of its fields, or
 * a MessageError in the same variant. The spans point into the caller's datagram, which must
 * outlive the message.
 */
#include "skarn-lib/proxy/wireguard/noise_messages.h"

namespace skarn::proxy::wireguard {

Message decode_message(std::span<const uint8_t> d) {
  // Also keeps d[0] from being read on an empty datagram.
  if (d.size() < 4) return MessageError::WrongLength;
  const uint8_t* p = d.data();
  switch (d[0]) {
    case kHandshakeInitiationType:
      // The exact size keeps all offsets below in bounds: 4 + 4 + 32 + 48 + 28 + 16 + 16 = 148.
      if (d.size() != kHandshakeInitiationSize) return MessageError::WrongLength;
      return HandshakeInitiation{load_le32(p + 4),
                                 std::span<const uint8_t, 32>(p + 8, 32),
                                 std::span<const uint8_t, 48>(p + 40, 48),
                                 std::span<const uint8_t, 28>(p + 88, 28),
                                 std::span<const uint8_t, 16>(p + 116, 16),
                                 std::span<const uint8_t, 16>(p + 132, 16)};
    case kHandshakeResponseType:
      if (d.size() != kHandshakeResponseSize) return MessageError::WrongLength;
      return HandshakeResponse{load_le32(p + 4),
                               load_le32(p + 8),
                               std::span<const uint8_t, 32>(p + 12, 32),
                               std::span<const uint8_t, 16>(p + 44, 16),
                               std::span<const uint8_t, 16>(p + 60, 16),
                               std::span<const uint8_t, 16>(p + 76, 16)};
    case kCookieReplyType:
      if (d.size() != kCookieReplySize) return MessageError::WrongLength;
      return CookieReply{load_le32(p + 4), std::span<const uint8_t, 24>(p + 8, 24),
                         std::span<const uint8_t, 32>(p + 32, 32)};
    case kTransportDataType:
      // Only a minimum, as the packet length varies: a 48-byte datagram leaves 32 sealed bytes, 16
      // of packet and 16 of tag.
      if (d.size() < kTransportMinSize) return MessageError::WrongLength;
      return TransportData{load_le32(p + 4), load_le64(p + 8), d.subspan(kTransportHeaderSize)};
    default:
      return MessageError::WrongType;
  }
}

}  // namespace skarn::proxy::wireguard
