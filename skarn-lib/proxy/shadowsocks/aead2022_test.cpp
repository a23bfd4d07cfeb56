/*
 * Tests Shadowsocks 2022 keys, streams, UDP packets and the packet window in memory, without
 * sockets. For streams, converse() plays both ends in turn: a client's output is captured, fed to
 * a server, and the server's output is read by a second client. Each step runs to its end through
 * sync_wait, so a later one starts from complete bytes. The UDP test passes encoded packets
 * straight to the decoders.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/shadowsocks/cipher.h"
#include "skarn-lib/proxy/shadowsocks/shadowsocks_stream.h"
#include "skarn-lib/proxy/shadowsocks/udp_packet_2022.h"
#include "skarn-lib/proxy/socks/memory_stream.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::shadowsocks {
namespace {

using Bytes = std::vector<std::uint8_t>;
using socks::testing::MemoryStream;

const char* const k2022Ciphers[] = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                    "2022-blake3-chacha20-ietf-poly1305"};

// A key of `size` equal bytes, so tests can tell keys apart by their fill. Base64 has no colon,
// which leaves it free to separate the parts of a key text.
std::string key_text(std::size_t size, std::uint8_t fill) { return encoding::encode_base64(Bytes(size, fill)); }

TEST(Shadowsocks2022, KeyMaterialFromBase64Parts) {
  const auto aes128 = *cipher_spec("2022-blake3-aes-128-gcm");
  // The length in the message is that of the decoded key: 32 bytes, not the 44 characters of their
  // base64 text.
  auto wrong_size = key_material(aes128, key_text(32, 1));
  ASSERT_FALSE(wrong_size.ok());
  EXPECT_EQ(wrong_size.error().display(), "invalid key length: 32");
  // The last part is the key itself and the parts before it are identity keys, so fill 2 ends up
  // in `key` and fill 1 in `identity_keys`.
  auto two = key_material(aes128, key_text(16, 1) + ":" + key_text(16, 2));
  ASSERT_TRUE(two.ok()) << two.error().display();
  EXPECT_EQ(two->key, Bytes(16, 2));
  ASSERT_EQ(two->identity_keys.size(), 1u);
  EXPECT_EQ(two->identity_keys[0], Bytes(16, 1));
  auto not_base64 = key_material(aes128, "not base64!");
  ASSERT_FALSE(not_base64.ok());
  EXPECT_TRUE(not_base64.error().display().starts_with("invalid base64 key: ")) << not_base64.error().display();

  const auto chacha = *cipher_spec("2022-blake3-chacha20-ietf-poly1305");
  EXPECT_TRUE(key_material(chacha, key_text(32, 3)).ok());
  auto chacha_ipsk = key_material(chacha, key_text(32, 3) + ":" + key_text(32, 4));
  ASSERT_FALSE(chacha_ipsk.ok());
  EXPECT_EQ(chacha_ipsk.error().display(), "identity keys are not supported by this cipher");
  // The name without "ietf" is not one of ours.
  EXPECT_FALSE(cipher_spec("2022-blake3-chacha20-poly1305").ok());
}

struct Conversation {
  Bytes request_wire;
  // Starts as an error, so a target that was never read cannot pass for a good one.
  Result<session::SocksAddr> target = SkarnError::other("not read");
  std::string request;
  ErrorCode server_end;
  std::string reply;
};

// A client writes `request` to `dst`; the server reads the target and the
// request and answers `reply`; the client reads the answer back.
Conversation converse(const CipherSpec& spec, const KeyMaterial& client_keys, const Bytes& server_key,
                      std::shared_ptr<const UserTable> users, const std::string& request, const std::string& reply,
                      SaltRegistryPtr replay = std::make_shared<SaltRegistry>(),
                      std::optional<Bytes> replayed_wire = std::nullopt) {
  boost::asio::io_context ioc;
  Conversation out;
  // The salt is the same in every run. That works because the default `replay` argument is
  // evaluated per call and gives each run a new registry; a test that passes its own registry
  // makes the salt count as repeated.
  const Bytes salt(spec.salt_size, 0x42);
  Bytes header;
  socks::write_socks_addr(*session::SocksAddr::domain("example.org", 443), header);
  {
    // The stream takes ownership of the sink, so `raw` is valid only inside this block and the
    // written bytes are copied out before it ends.
    auto sink = std::make_unique<MemoryStream>(Bytes{});
    auto* raw = sink.get();
    StreamRole role;
    role.identity_keys = client_keys.identity_keys;
    ShadowsocksStream client(std::move(sink), spec, client_keys.key, salt, header, role);
    if (!request.empty()) runtime::sync_wait(ioc, write_all(client, asio::buffer(request)));
    // An empty request skips the write above, so the salt and headers have to go out with the
    // shutdown. The wire bytes are taken only after it.
    runtime::sync_wait(ioc, client.shutdown());
    out.request_wire = raw->written;
  }
  Bytes answer;
  {
    auto source = std::make_unique<MemoryStream>(replayed_wire ? *replayed_wire : out.request_wire);
    auto* raw = source.get();
    StreamRole role;
    role.server = true;
    role.users = std::move(users);
    role.replay = std::move(replay);
    ShadowsocksStream server(std::move(source), spec, server_key, Bytes(spec.salt_size, 0x17), {}, role);
    out.target = runtime::sync_wait(ioc, server.read_target());
    if (!out.target.ok()) return out;
    char buf[1000];
    for (;;) {
      auto r = runtime::sync_wait(ioc, server.read_some(asio::buffer(buf)));
      // Appended before the error is looked at, so bytes that arrive together with the end are
      // kept.
      out.request.append(buf, r.n);
      if (r.ec) {
        out.server_end = r.ec;
        break;
      }
    }
    runtime::sync_wait(ioc, write_all(server, asio::buffer(reply)));
    answer = raw->written;
  }
  // This client only reads, so it needs no identity keys. It must have the first client's salt,
  // because a response names the salt of the request it answers.
  ShadowsocksStream client(std::make_unique<MemoryStream>(answer), spec, client_keys.key, salt, header);
  char buf[777];
  for (;;) {
    auto r = runtime::sync_wait(ioc, client.read_some(asio::buffer(buf)));
    out.reply.append(buf, r.n);
    if (r.ec) break;
  }
  return out;
}

TEST(Shadowsocks2022, StreamsCarryHeadersBothWaysForEveryCipher) {
  // More than one chunk can carry: at up to 65535 bytes each, 200000 bytes take at least four. The
  // small read buffers in converse() also split each chunk over many reads.
  const std::string big(200000, 'b');
  for (const char* name : k2022Ciphers) {
    SCOPED_TRACE(name);
    const auto spec = *cipher_spec(name);
    const auto keys = *key_material(spec, key_text(spec.key_size, 7));
    for (const std::string& request : {std::string(), std::string("GET / HTTP/1.1\r\n\r\n"), big}) {
      auto c = converse(spec, keys, keys.key, nullptr, request, "pong " + request.substr(0, 10));
      ASSERT_TRUE(c.target.ok()) << c.target.error().display();
      EXPECT_EQ(c.target->to_string(), "example.org:443");
      EXPECT_EQ(c.server_end, asio::error::eof);
      EXPECT_EQ(c.request, request);
      EXPECT_EQ(c.reply, "pong " + request.substr(0, 10));
      if (request.empty()) {
        // Salt, sealed fixed header, sealed variable header: the address
        // (15 bytes for example.org:443), the padding length (2) and 1 to
        // 900 bytes of padding.
        const std::size_t bare = spec.salt_size + 11 + kTagSize + 15 + 2 + kTagSize;
        // For the 128-bit cipher `bare` is 16 + 11 + 16 + 15 + 2 + 16 = 76, so the wire has 77 to
        // 976 bytes. The lower bound is strict because an empty request must carry some padding.
        EXPECT_GT(c.request_wire.size(), bare);
        EXPECT_LE(c.request_wire.size(), bare + kMaxPadding);
      }
    }
  }
}

TEST(Shadowsocks2022, IdentityHeadersPickTheUserAndRepeatsAreRefused) {
  for (const char* name : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm"}) {
    SCOPED_TRACE(name);
    const auto spec = *cipher_spec(name);
    const Bytes server_key(spec.key_size, 1);
    auto users = std::make_shared<UserTable>();
    for (std::uint8_t u : {2, 3}) {
      const Bytes key(spec.key_size, u);
      (*users)[user_identity(key)] = User2022{"user" + std::to_string(u), key};
    }
    // The first part is the server's key, used for the identity header; the second is user 3's own
    // key.
    const auto user3 = *key_material(spec, key_text(spec.key_size, 1) + ":" + key_text(spec.key_size, 3));
    auto replay = std::make_shared<SaltRegistry>();
    auto served = converse(spec, user3, server_key, users, "hello", "world", replay);
    ASSERT_TRUE(served.target.ok()) << served.target.error().display();
    EXPECT_EQ(served.request, "hello");
    EXPECT_EQ(served.reply, "world");

    // The same bytes again: the salt was seen.
    auto again = converse(spec, user3, server_key, users, "hello", "world", replay, served.request_wire);
    ASSERT_FALSE(again.target.ok());
    EXPECT_EQ(again.target.error().display(), "repeated salt");

    // The server key is right, but no user has fill 9. This run gets a new registry, so its salt
    // is not a repeat and the identity is what fails.
    const auto stranger = *key_material(spec, key_text(spec.key_size, 1) + ":" + key_text(spec.key_size, 9));
    auto refused = converse(spec, stranger, server_key, users, "hello", "world");
    ASSERT_FALSE(refused.target.ok());
    EXPECT_EQ(refused.target.error().display(), "invalid user identity");

    // Without identity keys the user key alone cannot pass a listener that
    // has users: its first bytes are read as an identity block.
    const auto bare = *key_material(spec, key_text(spec.key_size, 3));
    EXPECT_FALSE(converse(spec, bare, server_key, users, "hello", "world").target.ok());
  }
}

TEST(Shadowsocks2022, UdpPacketsRoundTripWithSessionsAndUsers) {
  const auto dst = *session::SocksAddr::domain("example.org", 53);
  const Bytes payload = {'q', 'u', 'e', 'r', 'y'};
  for (const char* name : k2022Ciphers) {
    SCOPED_TRACE(name);
    const auto spec = *cipher_spec(name);
    const bool multi_user = spec.kind != CipherKind::Chacha20Poly1305_2022;
    const Bytes server_key(spec.key_size, 1);
    auto users = std::make_shared<UserTable>();
    const Bytes user_key(spec.key_size, 5);
    (*users)[user_identity(user_key)] = User2022{"five", user_key};
    // The ChaCha20 cipher takes no identity keys, so there the client uses the server's key
    // directly and no user table is passed.
    const auto keys = multi_user ? *key_material(spec, key_text(spec.key_size, 1) + ":" + key_text(spec.key_size, 5))
                                 : *key_material(spec, key_text(spec.key_size, 1));
    Bytes packet;
    encode_udp_request_2022(spec, keys, 0x1122334455667788, 7, dst, payload, packet);
    auto request = decode_udp_request_2022(spec, server_key, multi_user ? users.get() : nullptr, packet);
    ASSERT_TRUE(request.ok()) << request.error().display();
    EXPECT_EQ(request->session_id, 0x1122334455667788u);
    EXPECT_EQ(request->packet_id, 7u);
    EXPECT_EQ(request->packet.addr.to_string(), "example.org:53");
    EXPECT_EQ(request->packet.payload, payload);
    // The server seals its response with this key, so it has to be the one the client holds, with
    // or without users.
    EXPECT_EQ(request->user_key, keys.key);
    if (multi_user) EXPECT_EQ(request->user, "five");

    Bytes damaged = packet;
    // The last byte belongs to the authentication tag, so one flipped bit there must fail the
    // check.
    damaged.back() ^= 1;
    auto refused = decode_udp_request_2022(spec, server_key, multi_user ? users.get() : nullptr, damaged);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "invalid tag");

    Bytes response;
    const auto src = session::SocksAddr(session::SocketAddr(boost::asio::ip::make_address("10.1.2.3"), 53));
    encode_udp_response_2022(spec, request->user_key, 99, 0, request->session_id, src, Bytes{'a'}, response);
    auto back = decode_udp_response_2022(spec, keys.key, 0x1122334455667788, response);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(back->session_id, 99u);
    EXPECT_EQ(back->packet.addr.to_string(), "10.1.2.3:53");
    EXPECT_EQ(back->packet.payload, Bytes{'a'});
    // The key is right and the packet opens; only the client session id it carries differs from
    // the expected 1.
    auto other_session = decode_udp_response_2022(spec, keys.key, 1, response);
    ASSERT_FALSE(other_session.ok());
    EXPECT_EQ(other_session.error().display(), "session mismatch");
    EXPECT_FALSE(decode_udp_response_2022(spec, keys.key, 1, Bytes(10, 0)).ok());
  }
}

TEST(Shadowsocks2022, PacketWindowRefusesRepeatsAndOldCounters) {
  PacketWindow window;
  EXPECT_TRUE(window.accept(0));
  EXPECT_FALSE(window.accept(0));
  EXPECT_TRUE(window.accept(5));
  EXPECT_TRUE(window.accept(3));
  EXPECT_FALSE(window.accept(3));
  // The newest counter is now 200. 100 lies too far behind it and is refused although it never
  // came, while 199 is one behind and new. Accepting 199 does not move the window back, so 200 is
  // still known as a repeat.
  EXPECT_TRUE(window.accept(200));
  EXPECT_FALSE(window.accept(100));  // older than the last 64
  EXPECT_TRUE(window.accept(199));
  EXPECT_FALSE(window.accept(200));
}

}  // namespace
}  // namespace skarn::proxy::shadowsocks
