#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/shadowsocks/cipher.h"
#include "skarn-lib/proxy/shadowsocks/shadowsocks_stream.h"
#include "skarn-lib/proxy/shadowsocks/udp_packet.h"

// The 2022 ciphers' UDP packets. Each carries the sender's session
// identifier and packet counter: the AES editions in a separate header
// (one AES block under the first key) with the body sealed under a subkey
// of the session identifier and a nonce from that header; the ChaCha20
// edition as one XChaCha20-Poly1305 message under the key with a random
// nonce in front. The body holds a type, a timestamp, on responses the
// client's session identifier, padding, the address and the payload.
namespace skarn::proxy::shadowsocks {

struct UdpRequest2022 {
  std::uint64_t session_id = 0;
  std::uint64_t packet_id = 0;
  // The key the client used (a user's key, or the listener's own).
  std::vector<std::uint8_t> user_key;
  std::string user;
  UdpPacket packet;
};

struct UdpResponse2022 {
  std::uint64_t session_id = 0;  // the server's
  std::uint64_t packet_id = 0;
  UdpPacket packet;
};

// Client side: appends one packet to the server; with identity keys the
// separate header is under the first of them and identity blocks follow.
void encode_udp_request_2022(const CipherSpec& spec, const KeyMaterial& keys, std::uint64_t session_id,
                             std::uint64_t packet_id, const session::SocksAddr& addr,
                             std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

// Server side: `key` is the listener's; with a non-empty user table the
// packet must name one of its users. Errors: "packet too short", "invalid
// tag", "invalid user identity", "invalid header type", "timestamp out of
// window", "invalid padding", and the address parser's.
Result<UdpRequest2022> decode_udp_request_2022(const CipherSpec& spec, std::span<const std::uint8_t> key,
                                               const UserTable* users, std::span<const std::uint8_t> packet);

// Server side: appends one response under the client's key.
void encode_udp_response_2022(const CipherSpec& spec, std::span<const std::uint8_t> user_key,
                              std::uint64_t session_id, std::uint64_t packet_id, std::uint64_t client_session_id,
                              const session::SocksAddr& addr, std::span<const std::uint8_t> payload,
                              std::vector<std::uint8_t>& out);

// Client side: as the request decoder, plus "session mismatch" when the
// response is for another client session.
Result<UdpResponse2022> decode_udp_response_2022(const CipherSpec& spec, std::span<const std::uint8_t> key,
                                                 std::uint64_t client_session_id,
                                                 std::span<const std::uint8_t> packet);

// The packet counters a receiver has seen of one session: a counter seen
// before, or older than the last 64, is a replay.
class PacketWindow {
 public:
  // False for a replay; otherwise records `packet_id`.
  bool accept(std::uint64_t packet_id);

 private:
  std::uint64_t highest_ = 0;
  std::uint64_t seen_ = 0;  // bit i: highest_ - i was seen
  bool any_ = false;
};

}  // namespace skarn::proxy::shadowsocks
