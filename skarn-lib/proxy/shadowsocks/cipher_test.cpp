/*
 * Checks method names, password keys, and the stream and UDP packet formats built on them. The
 * stream tests have a client write into memory, then feed the captured bytes, whole or damaged, to
 * a second stream holding the same key. Salts are fixed, so the captured bytes are repeatable and
 * their offsets can be computed. The UDP tests encode and decode single packets directly.
 */
#include "skarn-lib/proxy/shadowsocks/cipher.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/shadowsocks/shadowsocks_stream.h"
#include "skarn-lib/proxy/shadowsocks/udp_packet.h"
#include "skarn-lib/proxy/socks/memory_stream.h"

namespace skarn::proxy::shadowsocks {
namespace {

using Bytes = std::vector<std::uint8_t>;
using socks::testing::MemoryStream;

TEST(ShadowsocksCipher, MethodNamesAreExact) {
  for (const char* name : {"rc4-md5", "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                           "xchacha20-ietf-poly1305"})
    EXPECT_TRUE(cipher_spec(name).ok()) << name;
  // Near misses count as much as unknown names: wrong case, a missing "ietf" and the empty string
  // must all be refused.
  for (const char* name : {"AES-128-GCM", "chacha20-poly1305", "none", "plain", "aes-128-cfb", ""}) {
    auto spec = cipher_spec(name);
    ASSERT_FALSE(spec.ok()) << name;
    EXPECT_EQ(spec.error().display(), "unsupported cipher");
  }
}

TEST(ShadowsocksCipher, PasswordKeyStretchesWithMd5) {
  // The first block is MD5 of the password itself.
  const auto key = password_key("foobar", 32);
  ASSERT_EQ(key.size(), 32u);
  const Bytes md5_foobar = {0x38, 0x58, 0xf6, 0x22, 0x30, 0xac, 0x3c, 0x91,
                            0x5f, 0x30, 0x0c, 0x66, 0x43, 0x12, 0xc6, 0x3f};
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 16), md5_foobar);
  EXPECT_EQ(password_key("foobar", 16), md5_foobar);
  // The second half hashes the first block together with the password, so it must differ from the
  // first.
  EXPECT_NE(Bytes(key.begin() + 16, key.end()), md5_foobar);
}

// What a client stream writes for `data`, read back by a server-side stream.
struct Wire {
  // Everything the client wrote, starting with its salt; the key travels along so that the reader
  // can use the same one.
  Bytes bytes;
  Bytes key;
};

Wire client_wire(const CipherSpec& spec, const Bytes& header, const Bytes& data) {
  boost::asio::io_context ioc;
  auto key = password_key("pw", spec.key_size);
  auto sink = std::make_unique<MemoryStream>(Bytes{});
  // The client takes ownership of the sink, so this pointer is valid only while `client` lives.
  // The return value copies the bytes before the locals are destroyed.
  auto* raw = sink.get();
  Bytes salt(spec.salt_size, 0x5a);
  ShadowsocksStream client(std::move(sink), spec, key, salt, header);
  runtime::sync_wait(ioc, write_all(client, asio::buffer(data)));
  // Shutdown makes a client that had no data still send its salt and header.
  runtime::sync_wait(ioc, client.shutdown());
  return {raw->written, key};
}

struct ReadBack {
  Bytes data;
  // Whatever ended the reading: eof after a clean end, another error after damage.
  ErrorCode ec;
};

ReadBack read_all(const CipherSpec& spec, const Wire& wire, std::size_t chunk = 1000) {
  boost::asio::io_context ioc;
  // The server's own salt differs from the client's 0x5a bytes, so reading works only if the
  // peer's salt is taken from the wire.
  ShadowsocksStream server(std::make_unique<MemoryStream>(wire.bytes), spec, wire.key, Bytes(spec.salt_size, 1), {});
  ReadBack out;
  Bytes buf(chunk);
  for (;;) {
    auto r = runtime::sync_wait(ioc, server.read_some(asio::buffer(buf)));
    // Bytes are kept before the error is looked at, so data delivered together with an error is
    // not lost.
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.ec) {
      out.ec = r.ec;
      return out;
    }
  }
}

TEST(ShadowsocksStream, EveryCipherRoundTripsAcrossChunkAndBufferSizes) {
  Bytes data(100000);
  // Seven is odd, so the pattern runs through all 256 byte values before repeating, and lost or
  // shifted bytes show up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes header = {0x01, 127, 0, 0, 1, 0, 80};
  Bytes expected = header;
  expected.insert(expected.end(), data.begin(), data.end());
  for (const char* name : {"rc4-md5", "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                           "xchacha20-ietf-poly1305"}) {
    SCOPED_TRACE(name);
    const auto spec = *cipher_spec(name);
    const auto wire = client_wire(spec, header, data);
    // The salt goes first and unencrypted, since the reader needs it to derive its state.
    EXPECT_EQ(Bytes(wire.bytes.begin(), wire.bytes.begin() + static_cast<std::ptrdiff_t>(spec.salt_size)),
              Bytes(spec.salt_size, 0x5a));
    if (spec.aead()) {
      // 7 chunks of at most 0x3FFF bytes, each with two tags and a length.
      EXPECT_EQ(wire.bytes.size(), spec.salt_size + expected.size() + 7 * (2 + 2 * kTagSize));
    }
    // One byte at a time, a buffer smaller than a chunk, and one larger than a chunk.
    for (std::size_t chunk : {std::size_t(1), std::size_t(1000), std::size_t(70000)}) {
      auto back = read_all(spec, wire, chunk);
      EXPECT_EQ(back.ec, asio::error::eof);
      EXPECT_EQ(back.data, expected) << chunk;
    }
  }
  // A stream that never wrote still sends its salt and header on shutdown.
  const auto spec = *cipher_spec("aes-128-gcm");
  auto silent = client_wire(spec, header, {});
  EXPECT_EQ(read_all(spec, silent).data, header);
}

TEST(ShadowsocksStream, HostileBytesFailCleanly) {
  const auto spec = *cipher_spec("chacha20-ietf-poly1305");
  const auto wire = client_wire(spec, {0x01, 1, 2, 3, 4, 0, 80}, Bytes(300, 'x'));
  const auto bad_message = boost::system::errc::make_error_code(boost::system::errc::bad_message);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    bool bad;  // bad_message rather than an unexpected end
  };
  // Offsets follow the wire layout: 32 bytes of salt, 2 of length with a 16-byte tag, then the
  // payload from byte 50. A cut at 20 is thus inside the salt and one at 40 inside the sealed
  // length. A changed salt gives another subkey, so the first tag fails.
  const std::vector<Case> cases = {
      {"flipped length", [](Bytes& b) { b[32] ^= 1; }, true},
      {"flipped payload", [&](Bytes& b) { b[32 + 18 + 5] ^= 1; }, true},
      {"flipped salt", [](Bytes& b) { b[0] ^= 1; }, true},
      {"cut inside the salt", [](Bytes& b) { b.resize(20); }, false},
      {"cut inside a length", [](Bytes& b) { b.resize(40); }, false},
      {"cut inside a payload", [](Bytes& b) { b.resize(b.size() - 1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wire damaged = wire;
    c.damage(damaged.bytes);
    auto back = read_all(spec, damaged);
    // Header and data are 307 bytes and fit in one chunk, so no damage may let even part of them
    // through.
    EXPECT_TRUE(back.data.empty());
    if (c.bad) {
      EXPECT_EQ(back.ec, bad_message);
    } else {
      // A cut stream must not look like a clean end, or the reader would take truncated data as
      // complete.
      EXPECT_NE(back.ec, asio::error::eof);
      EXPECT_TRUE(back.ec);
    }
  }
  // A length above 0x3FFF is refused even with a valid tag.
  Wire oversized = wire;
  // Keeps the salt and room for one sealed length: 2 bytes plus a 16-byte tag.
  oversized.bytes.resize(spec.salt_size + 18);
  const Bytes salt(wire.bytes.begin(), wire.bytes.begin() + 32);
  // Same key, salt and zero starting nonce as the first chunk, so the tag verifies and only the
  // length check can refuse it.
  AeadCipher sealer(spec, session_subkey(wire.key, salt));
  // 0x4000 is one above the limit.
  const std::uint8_t length[2] = {0x40, 0x00};
  sealer.seal(length, oversized.bytes.data() + spec.salt_size);
  EXPECT_EQ(read_all(spec, oversized).ec, bad_message);
  // Nothing at all is a clean end.
  EXPECT_EQ(read_all(spec, Wire{{}, wire.key}).ec, asio::error::eof);
}

TEST(ShadowsocksUdp, PacketsRoundTripAndRefuseDamage) {
  const auto dst = *session::SocksAddr::domain("example.org", 53);
  const Bytes payload = {'q', 'u', 'e', 'r', 'y'};
  for (const char* name : {"rc4-md5", "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                           "xchacha20-ietf-poly1305"}) {
    SCOPED_TRACE(name);
    const auto spec = *cipher_spec(name);
    const auto key = password_key("pw", spec.key_size);
    Bytes packet;
    encode_udp_packet(spec, key, Bytes(spec.salt_size, 9), dst, payload, packet);
    auto back = decode_udp_packet(spec, key, packet);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(back->addr.to_string(), "example.org:53");
    EXPECT_EQ(back->payload, payload);

    // Only the salt is left, with nothing after it to decrypt.
    auto short_packet = decode_udp_packet(spec, key, Bytes(packet.begin(), packet.begin() + spec.salt_size));
    ASSERT_FALSE(short_packet.ok());
    EXPECT_EQ(short_packet.error().display(), "packet too short");
    // rc4-md5 has no tag, so it cannot detect a flipped bit or a wrong key; these checks apply to
    // AEAD methods only.
    if (spec.aead()) {
      Bytes damaged = packet;
      damaged.back() ^= 1;
      auto refused = decode_udp_packet(spec, key, damaged);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().display(), "invalid tag");
      auto wrong_key = decode_udp_packet(spec, password_key("other", spec.key_size), packet);
      EXPECT_FALSE(wrong_key.ok());
    }
  }
}

}  // namespace
}  // namespace skarn::proxy::shadowsocks
