// Hostile bytes at a Shadowsocks endpoint: the salt, the sealed chunk
// lengths and payloads of a TCP stream, and UDP packets. The first byte
// picks the cipher, the second how the rest is used (bit 1 set: a 2022
// listener with users reads it, raw and as a sealed request header whose
// variable part is the rest, and the 2022 UDP decoders see it):
// - even: the rest is the wire as it arrives (mostly refused tags);
// - odd: the rest is records of a two-byte length field and that many
//   payload bytes (fewer at the end), sealed with the reader's key, so the
//   length checks, zero-length chunks and short payloads are reached. When
//   every record is whole and within 0x3FFF, the reader must return their
//   payloads exactly and then a clean end. The same bytes, sealed as one UDP
//   packet, reach the address parser; what decodes must encode back the same.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <span>
#include <vector>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/shadowsocks/cipher.h"
#include "skarn-lib/proxy/shadowsocks/shadowsocks_stream.h"
#include "skarn-lib/proxy/shadowsocks/udp_packet.h"
#include "skarn-lib/proxy/shadowsocks/udp_packet_2022.h"
#include "skarn-lib/proxy/socks/memory_stream.h"

namespace ss = skarn::proxy::shadowsocks;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

const char* const kMethods[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                                "rc4-md5"};

struct Read {
  Bytes data;
  skarn::proxy::ErrorCode ec;
};

Read read_stream(const ss::CipherSpec& spec, const Bytes& key, Bytes wire) {
  asio::io_context ioc;
  ss::ShadowsocksStream reader(std::make_unique<skarn::proxy::socks::testing::MemoryStream>(std::move(wire)), spec,
                               key, Bytes(spec.salt_size, 0), {});
  Read out;
  Bytes buf(5000);
  for (;;) {
    auto r = skarn::runtime::sync_wait(ioc, reader.read_some(asio::buffer(buf)));
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.ec) {
      out.ec = r.ec;
      return out;
    }
  }
}

void check_udp(const ss::CipherSpec& spec, const Bytes& key, std::span<const std::uint8_t> packet) {
  auto decoded = ss::decode_udp_packet(spec, key, packet);
  if (!decoded.ok()) return;
  Bytes again;
  ss::encode_udp_packet(spec, key, Bytes(spec.salt_size, 7), decoded->addr, decoded->payload, again);
  auto back = ss::decode_udp_packet(spec, key, again);
  if (!back.ok() || back->addr != decoded->addr || back->payload != decoded->payload) std::abort();
}

void read_2022_server(const ss::CipherSpec& spec, const Bytes& key, const ss::UserTable& users, Bytes wire) {
  asio::io_context ioc;
  ss::StreamRole role;
  role.server = true;
  role.users = std::make_shared<const ss::UserTable>(users);
  ss::ShadowsocksStream reader(std::make_unique<skarn::proxy::socks::testing::MemoryStream>(std::move(wire)), spec,
                               key, Bytes(spec.salt_size, 0), {}, role);
  auto target = skarn::runtime::sync_wait(ioc, reader.read_target());
  if (!target.ok()) return;
  Bytes buf(5000);
  for (;;) {
    auto r = skarn::runtime::sync_wait(ioc, reader.read_some(asio::buffer(buf)));
    if (r.ec) return;
  }
}

void fuzz_2022(std::uint8_t pick, std::span<const std::uint8_t> rest) {
  const auto spec = *ss::cipher_spec(pick & 1 ? "2022-blake3-aes-128-gcm" : "2022-blake3-chacha20-ietf-poly1305");
  const Bytes key(spec.key_size, 0x21);
  const Bytes user_key(spec.key_size, 0x22);
  ss::UserTable users;
  if (spec.kind != ss::CipherKind::Chacha20Poly1305_2022) users[ss::user_identity(user_key)] = {"u", user_key};
  read_2022_server(spec, key, users, Bytes(rest.begin(), rest.end()));
  (void)ss::decode_udp_request_2022(spec, key, &users, rest);
  (void)ss::decode_udp_response_2022(spec, key, 0, rest);

  // A well-sealed fixed header announcing the rest as the variable header
  // (address, padding, payload), so their parsers see hostile bytes.
  const Bytes salt(spec.salt_size, 0x44);
  Bytes wire = salt;
  const auto& session_key = users.empty() ? key : user_key;
  if (!users.empty()) {
    const auto block = ss::identity_block(key, salt, ss::user_identity(user_key), true);
    wire.insert(wire.end(), block.begin(), block.end());
  }
  const std::size_t n = std::min<std::size_t>(rest.size(), 0xFFFF);
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  Bytes fixed = {0};
  for (int i = 7; i >= 0; --i) fixed.push_back(static_cast<std::uint8_t>(now >> (8 * i)));
  fixed.push_back(static_cast<std::uint8_t>(n >> 8));
  fixed.push_back(static_cast<std::uint8_t>(n));
  ss::AeadCipher sealer(spec, ss::subkey_for(spec, session_key, salt));
  std::size_t at = wire.size();
  wire.resize(at + fixed.size() + ss::kTagSize);
  sealer.seal(fixed, wire.data() + at);
  at = wire.size();
  wire.resize(at + n + ss::kTagSize);
  sealer.seal(rest.first(n), wire.data() + at);
  read_2022_server(spec, key, users, std::move(wire));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  if (size < 2) return 0;
  if (data[1] & 2) {
    fuzz_2022(data[0], {data + 2, size - 2});
    return 0;
  }
  const auto spec = *ss::cipher_spec(kMethods[data[0] % std::size(kMethods)]);
  const bool structured = data[1] & 1;
  const auto key = ss::password_key("fuzz", spec.key_size);
  std::span<const std::uint8_t> rest(data + 2, size - 2);

  if (!structured || !spec.aead()) {
    (void)read_stream(spec, key, Bytes(rest.begin(), rest.end()));
    check_udp(spec, key, rest);
    return 0;
  }

  const Bytes salt(spec.salt_size, 0x33);
  ss::AeadCipher sealer(spec, ss::session_subkey(key, salt));
  Bytes wire = salt;
  Bytes expected;
  bool whole = true;
  std::size_t at = 0;
  while (at + 2 <= rest.size()) {
    const std::size_t declared = (std::size_t(rest[at]) << 8) | rest[at + 1];
    at += 2;
    const std::size_t taken = std::min(declared, rest.size() - at);
    if (taken != declared || declared > ss::kMaxChunkPayload) whole = false;
    const std::size_t length_at = wire.size();
    wire.resize(length_at + 2 + ss::kTagSize + taken + ss::kTagSize);
    const std::uint8_t length[2] = {rest[at - 2], rest[at - 1]};
    sealer.seal(length, wire.data() + length_at);
    sealer.seal(rest.subspan(at, taken), wire.data() + length_at + 2 + ss::kTagSize);
    if (whole) expected.insert(expected.end(), rest.begin() + at, rest.begin() + at + taken);
    at += taken;
  }
  const auto read = read_stream(spec, key, wire);
  if (whole && (read.data != expected || read.ec != asio::error::eof)) std::abort();

  Bytes packet = salt;
  packet.insert(packet.end(), rest.begin(), rest.end());
  packet.resize(packet.size() + ss::kTagSize);
  ss::AeadCipher udp_sealer(spec, ss::session_subkey(key, salt));
  udp_sealer.seal(rest, packet.data() + salt.size());
  check_udp(spec, key, packet);
  return 0;
}
