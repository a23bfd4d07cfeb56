#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/session/socks_addr.h"

// The five TUIC v5 commands of the engine's variant, as byte buffers: every
// command starts with the version byte 0x05 and its type byte; numbers are
// big-endian. Which QUIC carrier each one uses is the outbound's business:
//   Authenticate 0x00  own unidirectional stream, finished after it
//   Connect      0x01  head of the bidirectional stream of a TCP session
//   Packet       0x02  a QUIC datagram (native relay) or its own uni stream (quic relay)
//   Dissociate   0x03  own unidirectional stream, finished after it
//   Heartbeat    0x04  a QUIC datagram
// Errors are invalid-data I/O errors (std::errc::bad_message) with fixed texts.
namespace skarn::proxy::tuic {

inline constexpr uint8_t kTuicVersion = 0x05;

enum class TuicCommandType : uint8_t {
  Authenticate = 0x00,
  Connect = 0x01,
  Packet = 0x02,
  Dissociate = 0x03,
  Heartbeat = 0x04,
};

// The address type bytes shared by Connect and Packet.
enum class TuicAddressType : uint8_t { Domain = 0x00, Ipv4 = 0x01, Ipv6 = 0x02, None = 0xff };

inline constexpr std::size_t kTuicAuthenticateLength = 50;
inline constexpr std::size_t kTuicDissociateLength = 4;
inline constexpr std::size_t kTuicTokenLength = 32;
inline constexpr std::size_t kTuicMaxFragmentPayload = 65535;
// What a Packet command's buffer is reserved at beyond its payload.
inline constexpr std::size_t kTuicPacketReserve = 48;

// The address form: a domain (1 to 255 bytes) with its port, an IPv4 or an
// IPv6 socket address (flow information and scope are not carried), or none
// (0xFF, non-first fragments only). Fails for a domain outside 1...255 bytes
// with "TUIC domain length is outside 1...255"; `out` is then unusable.
Result<void> write_tuic_address(std::vector<uint8_t>& out, const std::optional<session::SocksAddr>& address);

// 0x05 0x01 and the destination: 9 bytes for IPv4, 21 for IPv6, N + 5 for a domain.
Result<std::vector<uint8_t>> encode_tuic_connect(const session::SocksAddr& destination);

// One fragment. Checks in this order: "invalid TUIC fragment sequence",
// "TUIC fragment exceeds 65535 bytes", "only the first TUIC fragment may
// contain an address", "first TUIC fragment requires an address".
Result<std::vector<uint8_t>> encode_tuic_packet(uint16_t association_id, uint16_t packet_id,
                                                uint8_t fragment_total, uint8_t fragment_id,
                                                const std::optional<session::SocksAddr>& address,
                                                std::span<const uint8_t> payload);

// The destination at the head of a Connect command (the server side's
// reader, used by the test server): the address and the header's length.
// "truncated TUIC command" while the header is incomplete; "not a TUIC v5
// Connect command" for other bytes.
struct TuicConnectHeader {
  session::SocksAddr destination;
  std::size_t length = 0;
};
Result<TuicConnectHeader> decode_tuic_connect(std::span<const uint8_t> bytes);

// The 50-byte Authenticate: version, type, the 16 UUID bytes, the 32 token bytes.
std::vector<uint8_t> encode_tuic_authenticate(std::span<const uint8_t, 16> uuid,
                                              std::span<const uint8_t, kTuicTokenLength> token);
std::vector<uint8_t> encode_tuic_dissociate(uint16_t association_id);
// The constant 0x05 0x04.
std::span<const uint8_t> tuic_heartbeat();

// A received Packet command. The payload shares the received buffer.
struct TuicPacket {
  uint16_t association_id = 0;
  uint16_t packet_id = 0;
  uint8_t fragment_total = 0;
  uint8_t fragment_id = 0;
  uint16_t size = 0;
  std::optional<session::SocksAddr> address;
  std::shared_ptr<const std::vector<uint8_t>> buffer;
  std::size_t payload_offset = 0;

  std::span<const uint8_t> payload() const {
    return std::span<const uint8_t>(*buffer).subspan(payload_offset, size);
  }

  // Reads one whole carrier (a QUIC datagram, or a unidirectional stream's
  // content). Errors: "not a TUIC v5 Packet command", "invalid TUIC fragment
  // sequence", "TUIC domain must not be empty", "TUIC domain is not UTF-8",
  // "unknown TUIC address type", "non-first TUIC fragment must use address
  // None", "first TUIC fragment requires an address", "truncated TUIC
  // command", "TUIC field length overflow", "trailing bytes after TUIC packet
  // payload".
  static Result<TuicPacket> decode(std::shared_ptr<const std::vector<uint8_t>> buffer);
};

}  // namespace skarn::proxy::tuic
