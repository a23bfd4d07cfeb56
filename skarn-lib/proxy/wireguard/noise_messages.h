#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "skarn-lib/proxy/wireguard/noise_crypto.h"

// The four WireGuard messages on the wire. Decoding only checks the type
// and the length and points into the datagram; the tunnel authenticates.
namespace skarn::proxy::wireguard {

inline constexpr uint8_t kHandshakeInitiationType = 1;
inline constexpr uint8_t kHandshakeResponseType = 2;
inline constexpr uint8_t kCookieReplyType = 3;
inline constexpr uint8_t kTransportDataType = 4;

inline constexpr size_t kHandshakeInitiationSize = 148;
inline constexpr size_t kHandshakeResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
// A data message carrying an empty packet (a keepalive).
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kAeadTagSize;

struct HandshakeInitiation {
  uint32_t sender_index = 0;
  std::span<const uint8_t, 32> ephemeral;
  std::span<const uint8_t, 48> encrypted_static;
  std::span<const uint8_t, 28> encrypted_timestamp;
  std::span<const uint8_t, 16> mac1;
  std::span<const uint8_t, 16> mac2;
};

struct HandshakeResponse {
  uint32_t sender_index = 0;
  uint32_t receiver_index = 0;
  std::span<const uint8_t, 32> ephemeral;
  std::span<const uint8_t, 16> encrypted_nothing;
  std::span<const uint8_t, 16> mac1;
  std::span<const uint8_t, 16> mac2;
};

struct CookieReply {
  uint32_t receiver_index = 0;
  std::span<const uint8_t, 24> nonce;
  std::span<const uint8_t, 32> encrypted_cookie;
};

struct TransportData {
  uint32_t receiver_index = 0;
  uint64_t counter = 0;
  std::span<const uint8_t> encrypted;  // the sealed packet with its tag
};

enum class MessageError { WrongType, WrongLength };

using Message = std::variant<HandshakeInitiation, HandshakeResponse, CookieReply, TransportData, MessageError>;

// Bytes 1 to 3 (reserved) are not looked at: peers may put their own
// values there.
Message decode_message(std::span<const uint8_t> datagram);

// Where mac1 and mac2 sit in the handshake messages.
inline constexpr size_t kInitiationMac1Offset = 116;
inline constexpr size_t kResponseMac1Offset = 60;

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t load_le64(const uint8_t* p) { return uint64_t(load_le32(p)) | uint64_t(load_le32(p + 4)) << 32; }
inline void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, uint32_t(v));
  store_le32(p + 4, uint32_t(v >> 32));
}

}  // namespace skarn::proxy::wireguard
