/*
 * Turns one UDP payload and its address into a sealed packet and back. Encoders build the body and
 * then seal it; decoders open the packet first and parse the body only after its tag has verified.
 * The cipher kind picks the layout: identifiers in an AES-encrypted block ahead of the body, or
 * inside the single sealed message. Requests and responses differ in the type byte, 0 or 1, and in
 * the client session that responses carry. Decoders return the packet identifier without
 * consulting PacketWindow, which leaves the replay check to their caller.
 */
#include "skarn-lib/proxy/shadowsocks/udp_packet_2022.h"

#include <cstring>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::shadowsocks {
namespace {

// Equal to the AES block size, so a single aes_block call covers the header, and another covers an
// identity block.
constexpr std::size_t kSeparateHeader = 16;
constexpr std::size_t kXNonce = 24;
// In the ChaCha20 edition the caller's spec only selects the layout; sealing and opening use this
// one, whose 24-byte nonce is long enough to be drawn at random for each packet.
constexpr CipherSpec kXChachaSpec{CipherKind::XChacha20IetfPoly1305, 32, 32, 24};

bool chacha_edition(const CipherSpec& spec) { return spec.kind == CipherKind::Chacha20Poly1305_2022; }

// The body after the separate header: type, timestamp, the client's
// session on responses, no padding, address, payload.
std::vector<std::uint8_t> udp2022_body(std::uint8_t type, const std::uint64_t* client_session,
                                       const session::SocksAddr& addr, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> body;
  body.push_back(type);
  append_be(body, static_cast<std::uint64_t>(unix_seconds()), 8);
  // A null pointer marks a request. The padding length therefore sits at offset 9 in a request and
  // 17 in a response, which udp2022_parse_body works out from the same test.
  if (client_session) append_be(body, *client_session, 8);
  append_be(body, 0, 2);
  socks::write_socks_addr(addr, body);
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

// Seals one packet: `header_key` protects the separate header, `body_key`
// is the sender's key; `identity_keys` add identity blocks (requests).
void udp2022_seal(const CipherSpec& spec, std::span<const std::uint8_t> header_key,
                  std::span<const std::uint8_t> body_key, const std::vector<std::vector<std::uint8_t>>& identity_keys,
                  std::uint64_t session_id, std::uint64_t packet_id, const std::vector<std::uint8_t>& body,
                  std::vector<std::uint8_t>& out) {
  std::uint8_t header[kSeparateHeader];
  // Big-endian, as read_be expects: session 0x0102030405060708 puts 0x01 in header[0] (shift 56)
  // and 0x08 in header[7] (shift 0).
  for (int i = 0; i < 8; ++i) {
    header[i] = static_cast<std::uint8_t>(session_id >> (56 - 8 * i));
    header[8 + i] = static_cast<std::uint8_t>(packet_id >> (56 - 8 * i));
  }
  if (chacha_edition(spec)) {
    const std::size_t at = out.size();
    out.resize(at + kXNonce);
    random_fill({out.data() + at, kXNonce});
    // The identifiers travel inside the sealed message here, so `header_key` and `identity_keys`
    // play no part in this layout.
    std::vector<std::uint8_t> plain(header, header + kSeparateHeader);
    plain.insert(plain.end(), body.begin(), body.end());
    AeadCipher sealer(kXChachaSpec, body_key);
    sealer.set_nonce({out.data() + at, kXNonce});
    const std::size_t sealed_at = out.size();
    out.resize(sealed_at + plain.size() + kTagSize);
    sealer.seal(plain, out.data() + sealed_at);
    return;
  }
  // Encryption works on a copy because the clear header is still needed below for the identity
  // blocks, the subkey and the nonce.
  std::array<std::uint8_t, kSeparateHeader> encrypted;
  std::memcpy(encrypted.data(), header, kSeparateHeader);
  aes_block(header_key, encrypted, true);
  out.insert(out.end(), encrypted.begin(), encrypted.end());
  for (std::size_t i = 0; i < identity_keys.size(); ++i) {
    // Each block names the next key in the chain. With identity keys A, B and body key U, the
    // first block holds B's identity under A and the second holds U's identity under B.
    const auto& next = i + 1 < identity_keys.size() ? identity_keys[i + 1] : std::vector<std::uint8_t>(body_key.begin(), body_key.end());
    UserIdentity block = user_identity(next);
    // Mixing in the clear header makes the block for one identity change from packet to packet as
    // the packet identifier changes.
    for (std::size_t b = 0; b < block.size(); ++b) block[b] ^= header[b];
    aes_block(identity_keys[i], block, true);
    out.insert(out.end(), block.begin(), block.end());
  }
  AeadCipher sealer(spec, subkey_for(spec, body_key, {header, 8}));
  // Header bytes 4 to 15 are the low half of the session identifier and the whole packet
  // identifier. The subkey is fixed for a session, so a packet identifier must not repeat within
  // it, or key and nonce would both repeat.
  sealer.set_nonce({header + 4, 12});
  const std::size_t at = out.size();
  out.resize(at + body.size() + kTagSize);
  sealer.seal(body, out.data() + at);
}

// What either layout yields once opened. `key` is the one that opened the body, `user` stays empty
// unless an identity block was matched, and `body` starts after the separate header.
struct Opened2022 {
  std::uint64_t session_id = 0;
  std::uint64_t packet_id = 0;
  std::vector<std::uint8_t> key;
  std::string user;
  std::vector<std::uint8_t> body;
};

Result<Opened2022> udp2022_open(const CipherSpec& spec, std::span<const std::uint8_t> key, const UserTable* users,
                                std::span<const std::uint8_t> packet) {
  Opened2022 out;
  std::uint8_t header[kSeparateHeader];
  if (chacha_edition(spec)) {
    // Guards the subtraction below. A packet of exactly this size opens to an empty body, which
    // udp2022_parse_body then refuses.
    if (packet.size() < kXNonce + kSeparateHeader + kTagSize) return io_error(IoKind::InvalidInput, "packet too short");
    AeadCipher opener(kXChachaSpec, key);
    opener.set_nonce(packet.first(kXNonce));
    std::vector<std::uint8_t> plain(packet.size() - kXNonce - kTagSize);
    if (!opener.open(packet.subspan(kXNonce), plain.data())) return io_error(IoKind::InvalidInput, "invalid tag");
    std::memcpy(header, plain.data(), kSeparateHeader);
    out.body.assign(plain.begin() + kSeparateHeader, plain.end());
    out.key.assign(key.begin(), key.end());
  } else {
    const bool with_identity = users && !users->empty();
    // The sealed body starts at byte 32 when a user table is in force and at 16 otherwise; just
    // one identity block is read.
    const std::size_t front = kSeparateHeader + (with_identity ? kSeparateHeader : 0);
    if (packet.size() < front + kTagSize) return io_error(IoKind::InvalidInput, "packet too short");
    std::array<std::uint8_t, kSeparateHeader> decrypted;
    std::memcpy(decrypted.data(), packet.data(), kSeparateHeader);
    aes_block(key, decrypted, false);
    std::memcpy(header, decrypted.data(), kSeparateHeader);
    out.key.assign(key.begin(), key.end());
    if (with_identity) {
      UserIdentity block;
      std::memcpy(block.data(), packet.data() + kSeparateHeader, block.size());
      aes_block(key, block, false);
      // Undoes the sealer's XOR, since (id ^ header) ^ header = id. The header must therefore be
      // decrypted before this step.
      for (std::size_t b = 0; b < block.size(); ++b) block[b] ^= header[b];
      const auto user = users->find(block);
      if (user == users->end()) return io_error(IoKind::InvalidInput, "invalid user identity");
      out.key = user->second.key;
      out.user = user->second.name;
    }
    // The header has no tag of its own, but its bytes all feed the subkey or the nonce, so an
    // altered header makes the open below fail.
    AeadCipher opener(spec, subkey_for(spec, out.key, {header, 8}));
    opener.set_nonce({header + 4, 12});
    out.body.resize(packet.size() - front - kTagSize);
    if (!opener.open(packet.subspan(front), out.body.data())) return io_error(IoKind::InvalidInput, "invalid tag");
  }
  out.session_id = read_be(header, 8);
  out.packet_id = read_be(header + 8, 8);
  return out;
}

// Checks type and timestamp, skips the client session (responses) and the
// padding, and parses the address; `client_session` receives the former.
Result<UdpPacket> udp2022_parse_body(const std::vector<std::uint8_t>& body, std::uint8_t type,
                                     std::uint64_t* client_session) {
  // 11 bytes for a request, 19 for a response. The padding length is the last two of them.
  const std::size_t fixed = 1 + 8 + (client_session ? 8 : 0) + 2;
  if (body.size() < fixed) return io_error(IoKind::InvalidInput, "packet too short");
  if (body[0] != type) return io_error(IoKind::InvalidInput, "invalid header type");
  if (!timestamp_fits(read_be(body.data() + 1, 8))) return io_error(IoKind::InvalidInput, "timestamp out of window");
  if (client_session) *client_session = read_be(body.data() + 9, 8);
  const std::size_t padding = read_be(body.data() + fixed - 2, 2);
  // A request body of 40 bytes claiming 30 of padding fails, as 11 + 30 = 41. Equality passes and
  // leaves the address parser an empty span.
  if (fixed + padding > body.size()) return io_error(IoKind::InvalidInput, "invalid padding");
  const auto rest = std::span<const std::uint8_t>(body).subspan(fixed + padding);
  SKARN_TRY(auto parsed, socks::parse_socks_addr(rest));
  UdpPacket out;
  out.addr = std::move(parsed.first);
  out.payload.assign(rest.begin() + static_cast<std::ptrdiff_t>(parsed.second), rest.end());
  return out;
}

}  // namespace

void encode_udp_request_2022(const CipherSpec& spec, const KeyMaterial& keys, std::uint64_t session_id,
                             std::uint64_t packet_id, const session::SocksAddr& addr,
                             std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  const auto body = udp2022_body(0, nullptr, addr, payload);
  const auto& header_key = keys.identity_keys.empty() ? keys.key : keys.identity_keys.front();
  udp2022_seal(spec, header_key, keys.key, keys.identity_keys, session_id, packet_id, body, out);
}

Result<UdpRequest2022> decode_udp_request_2022(const CipherSpec& spec, std::span<const std::uint8_t> key,
                                               const UserTable* users, std::span<const std::uint8_t> packet) {
  SKARN_TRY(auto opened, udp2022_open(spec, key, users, packet));
  SKARN_TRY(auto parsed, udp2022_parse_body(opened.body, 0, nullptr));
  UdpRequest2022 out;
  out.session_id = opened.session_id;
  out.packet_id = opened.packet_id;
  // The key to hand to encode_udp_response_2022, so the reply is sealed for the same user.
  out.user_key = std::move(opened.key);
  out.user = std::move(opened.user);
  out.packet = std::move(parsed);
  return out;
}

void encode_udp_response_2022(const CipherSpec& spec, std::span<const std::uint8_t> user_key,
                              std::uint64_t session_id, std::uint64_t packet_id, std::uint64_t client_session_id,
                              const session::SocksAddr& addr, std::span<const std::uint8_t> payload,
                              std::vector<std::uint8_t>& out) {
  const auto body = udp2022_body(1, &client_session_id, addr, payload);
  // One key serves both header and body and no identity blocks are written, which matches the null
  // user table in decode_udp_response_2022.
  udp2022_seal(spec, user_key, user_key, {}, session_id, packet_id, body, out);
}

Result<UdpResponse2022> decode_udp_response_2022(const CipherSpec& spec, std::span<const std::uint8_t> key,
                                                 std::uint64_t client_session_id,
                                                 std::span<const std::uint8_t> packet) {
  SKARN_TRY(auto opened, udp2022_open(spec, key, nullptr, packet));
  std::uint64_t for_session = 0;
  SKARN_TRY(auto parsed, udp2022_parse_body(opened.body, 1, &for_session));
  // The client session lies inside the sealed body, so it can be compared only after opening and
  // parsing.
  if (for_session != client_session_id) return io_error(IoKind::InvalidInput, "session mismatch");
  UdpResponse2022 out;
  out.session_id = opened.session_id;
  out.packet_id = opened.packet_id;
  out.packet = std::move(parsed);
  return out;
}

// Pass only identifiers from packets that decoded: a bogus high one would slide the window past
// genuine packets.
bool PacketWindow::accept(std::uint64_t packet_id) {
  if (!any_ || packet_id > highest_) {
    const std::uint64_t shift = any_ ? packet_id - highest_ : 64;
    // Shifting a 64-bit value by 64 or more is undefined, hence the test; the first packet uses 64
    // to start clean. With 10 as the only one seen, 13 shifts by 3 and leaves 0b1001: 13 and 10.
    seen_ = shift >= 64 ? 0 : seen_ << shift;
    seen_ |= 1;
    highest_ = packet_id;
    any_ = true;
    return true;
  }
  const std::uint64_t age = highest_ - packet_id;
  // With 100 the highest, 37 has age 63 and can still be accepted once; 36 has age 64 and is
  // refused unseen.
  if (age >= 64) return false;
  const std::uint64_t bit = std::uint64_t(1) << age;
  if (seen_ & bit) return false;
  seen_ |= bit;
  return true;
}

}  // namespace skarn::proxy::shadowsocks
