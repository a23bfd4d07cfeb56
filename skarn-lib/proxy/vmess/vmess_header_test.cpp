/*
 * Checks the VMess client against fixed bytes: first the hash and key functions, then the address
 * and request encoders, then the body stream in both directions. Random parts are pinned by
 * fixed_choices, so build_request gives the same bytes on each run and they can be compared with
 * literals. The stream tests take their keys from such a request through keys_for and run
 * VmessStream over a MemoryStream. Its written bytes are taken apart by hand with ChunkAead, and
 * its input is scripted by ResponseWriter from the same keys, so both ends agree on keys, IVs and
 * V.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skarn-lib/common/encoding/uuid.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/utils/hex.h"
#include "skarn-lib/proxy/socks/memory_stream.h"
#include "skarn-lib/proxy/vmess/testing/response_writer.h"
#include "skarn-lib/proxy/vmess/vmess_crypto.h"
#include "skarn-lib/proxy/vmess/vmess_header.h"
#include "skarn-lib/proxy/vmess/vmess_stream.h"

// The known answers below were computed independently of this code, from
// the protocol's description, with Python's hashlib, hmac and cryptography.
namespace skarn::proxy::vmess {
namespace {

using Bytes = std::vector<std::uint8_t>;
using session::SocksAddr;
using socks::testing::MemoryStream;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The span only points into the characters of s and copies nothing, so the text must outlive it.
// The calls below pass literals, which do.
std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Dereferences the parse result unchecked, which holds because kUuid is a well-formed constant.
Bytes16 user_id() { return encoding::Uuid::parse(kUuid)->bytes(); }

// Fixed choices: material 00..20, 3 bytes of padding 0xEE, time 1700000000,
// auth random 11 22 33 44, connection nonce A0..A7.
RequestChoices fixed_choices(std::size_t id_index = 0) {
  RequestChoices c;
  // Counting bytes show where each field lands in the output: the body IV is 00..0f, the body key
  // 10..1f and V is 20.
  for (int i = 0; i < 33; ++i) c.material[i] = static_cast<std::uint8_t>(i);
  c.padding_length = 3;
  // All 15 bytes are filled, but a padding length of 3 lets just three of them into the header,
  // seen as eeeeee before the checksum.
  c.padding.fill(0xEE);
  c.auth_random = {0x11, 0x22, 0x33, 0x44};
  for (int i = 0; i < 8; ++i) c.connection_nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  c.id_index = id_index;
  c.timestamp = 1700000000;
  return c;
}

TEST(VmessCrypto, KnownAnswers) {
  const Bytes16 cmd = command_key(user_id());
  EXPECT_EQ(utils::encode_hex(cmd), "b50d916ac0cec067981af8e5f38a758f");
  const auto ids = alter_ids(user_id(), 2);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(utils::encode_hex(ids[0]), "5a07183412d5980a72ac845d5568d17d");
  EXPECT_EQ(utils::encode_hex(ids[1]), "b5f0dba2de16aea1087efdbaa0aac7a3");

  // auth_id is 01..10 (hex) and nonce A0..A7. They serve as further path elements after the label
  // in the one case marked with_path.
  Bytes auth_id, nonce;
  for (int i = 1; i <= 16; ++i) auth_id.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0; i < 8; ++i) nonce.push_back(static_cast<std::uint8_t>(0xA0 + i));
  const Bytes16 zero{};
  const std::string long_label(70, 'L');
  // The key spans point at cmd and zero, so those two arrays have to stay alive for as long as the
  // table is used.
  struct Case {
    std::span<const std::uint8_t> key;
    std::string label;
    bool with_path;
    const char* want;
  } cases[] = {
      {cmd, "AES Auth ID Encryption", false, "1415ba74ca8b3d041a8f583fb4116315c589ae7b6e81765b601aa166c62871f7"},
      {cmd, "VMess Header AEAD Key", true, "8b67302b1de25713ed04f50b95446fa2a0917cf9551d279201d1aff57e31448e"},
      {zero, "AEAD Resp Header Len Key", false, "5b6d5894f30f1600a4ecd8983e96987ecad6ae07efbfc3916e6c58a74f6eb7b7"},
      // A label longer than the HMAC block is hashed first.
      {cmd, long_label, false, "bf7f33a90bedb6871af7bf2e3161cf8512703121a0f4c2370f428755e4d616a3"},
  };
  for (const auto& c : cases) {
    // The path elements are passed in a fixed order, label, auth_id, nonce. Swapping the last two
    // would give a different key, as each element feeds the next nesting of the HMAC.
    const auto got = c.with_path ? vmess_kdf(c.key, c.label, {auth_id, nonce}) : vmess_kdf(c.key, c.label);
    EXPECT_EQ(utils::encode_hex(got), c.want) << c.label;
  }

  // Empty input leaves the hash at its start value, so this line checks the seed alone and the
  // next two check the mixing of bytes. The CRC line uses the customary nine-digit check string.
  EXPECT_EQ(fnv1a32(text("")), 0x811C9DC5u);
  EXPECT_EQ(fnv1a32(text("a")), 0xE40C292Cu);
  EXPECT_EQ(fnv1a32(text("foobar")), 0xBF9CF968u);
  EXPECT_EQ(crc32_ieee(text("123456789")), 0xCBF43926u);
}

// The port comes first, high byte first, then a type byte, then the address. For a:80 that is
// 0050, 02 for a domain, length 01 and 61 for the letter. IPv4 (01) and IPv6 (03) carry no length
// byte, since their type fixes it at 4 or 16 bytes.
TEST(VmessCrypto, AddressForms) {
  const struct {
    SocksAddr addr;
    const char* want;
  } cases[] = {
      {*SocksAddr::domain("a", 80), "0050020161"},
      {*SocksAddr::from_str("10.0.0.1:53"), "0035010a000001"},
      {*SocksAddr::from_str("[2001:db8::1]:443"), "01bb0320010db8000000000000000000000001"},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_vmess_address(c.addr, out);
    EXPECT_EQ(utils::encode_hex(out), c.want) << c.addr.to_string();
  }
}

// A row without a wanted value must fail. The three spellings of auto show that case is ignored,
// and the last two rows that a cipher name outside the list is refused instead of falling back to
// auto.
TEST(VmessHeader, SecurityTexts) {
  const struct {
    const char* text;
    std::optional<Security> want;
  } cases[] = {{"AUTO", Security::Chacha20Poly1305},
               {"Auto", Security::Chacha20Poly1305},
               {"auto", Security::Chacha20Poly1305},
               {"", Security::Chacha20Poly1305},
               {"aes-128-gcm", Security::Aes128Gcm},
               {"chacha20-poly1305", Security::Chacha20Poly1305},
               {"none", Security::None},
               {"aes-256-gcm", std::nullopt},
               {"zero", std::nullopt}};
  for (const auto& c : cases) {
    auto got = parse_security(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().display(), "invalid security") << c.text;
    }
  }
}

TEST(VmessHeader, RequestsMatchTheKnownAnswers) {
  // AEAD, aes-128-gcm, TCP to a:80.
  auto aead = build_request(kUuid, 0, Security::Aes128Gcm, *SocksAddr::domain("a", 80), kCommandTcp, fixed_choices());
  ASSERT_TRUE(aead.ok()) << aead.error().display();
  // The plaintext is compared on its own because a wrong field would be hard to find in the
  // encrypted bytes. After the version byte 01 come the IV, the key and V (20), then 01, then 33,
  // whose high half is the padding length 3, then 00, the command 01, the address 0050020161, the
  // padding and a four-byte checksum.
  EXPECT_EQ(utils::encode_hex(header_body(aead->keys, *SocksAddr::domain("a", 80), kCommandTcp, fixed_choices())),
            "01000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20013300010050020161eeeeeebadfb9ad");
  // The AEAD form is 108 bytes: a 16-byte auth id, the length sealed to 2 + 16, the nonce a0..a7
  // in the clear, then the 50-byte header body with its 16-byte tag.
  EXPECT_EQ(utils::encode_hex(aead->bytes),
            "4963e6a002bbd0a1a5a196701378f362c6696699615f05b095fa30b874c8756568b7a0a1a2a3a4a5a6a7da82b3ba8646878c"
            "51f6b49c30551a287ba5987d5009084ff446219f7dacf36fcee8b2eab774e64506d6b57fcad953b7442bce8589180b78bc9c"
            "859713ce7b04323f");
  EXPECT_TRUE(aead->keys.aead);
  EXPECT_EQ(utils::encode_hex(aead->keys.response_key), "fc2e2c73072bfa2bda03ff9307472deb");

  // Legacy with two alter ids, the second chosen; chacha20, UDP to 10.0.0.1:53.
  auto legacy = build_request(kUuid, 2, Security::Chacha20Poly1305, *SocksAddr::from_str("10.0.0.1:53"), kCommandUdp,
                              fixed_choices(1));
  ASSERT_TRUE(legacy.ok());
  // The legacy form is 68 bytes: 16 of authentication and the 52-byte header body, encrypted
  // without growing. The body is two bytes longer than above because an IPv4 address takes four
  // bytes where the domain took two.
  EXPECT_EQ(utils::encode_hex(legacy->bytes),
            "8c01adb10752bc676a31281ecbe13ad418f036e9be34286ce571390b9e2b86b06695bd191c0d89bf2f3eed1acc9fc9fdf10c"
            "90582a8f458324bea41c55b7180f3a6077a1");
  EXPECT_FALSE(legacy->keys.aead);
  // Both requests use the same material, yet this key differs from the AEAD one: the response key
  // is derived differently for each header form.
  EXPECT_EQ(utils::encode_hex(legacy->keys.response_key), "1bf42e241816ba29ff5f307bb1bc1d16");

  auto bad = build_request("not-a-uuid", 0, Security::None, *SocksAddr::domain("a", 80), kCommandTcp, fixed_choices());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "invalid uuid format, should be xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
}

// The draws are random, so only bounds can be tested, over 200 rounds. The index bound is
// inclusive: alter id 3 allows 0 to 3, and alter id 0 leaves index 0 as the single choice.
TEST(VmessHeader, DrawnChoicesStayInRange) {
  for (int i = 0; i < 200; ++i) {
    const auto c = draw_request_choices(3);
    EXPECT_LE(c.padding_length, 15);
    EXPECT_LE(c.id_index, 3u);
  }
  EXPECT_EQ(draw_request_choices(0).id_index, 0u);
}

// A stream over scripted server bytes; what it wrote is kept.
struct StreamUnderTest {
  boost::asio::io_context ioc;
  MemoryStream* raw = nullptr;
  std::unique_ptr<VmessStream> stream;

  StreamUnderTest(const ConnectionKeys& keys, Bytes server) {
    auto inner = std::make_unique<MemoryStream>(std::move(server));
    // The pointer is taken before the move below hands the MemoryStream to VmessStream. It owns
    // nothing and is valid only while stream lives.
    raw = inner.get();
    stream = std::make_unique<VmessStream>(std::move(inner), keys);
  }
  IoResult write(const Bytes& data) { return runtime::sync_wait(ioc, stream->write_some(asio::buffer(data))); }
  // Reads until the end or an error; the bytes and the final error.
  std::pair<Bytes, ErrorCode> read_all(std::size_t buffer = 70000) {
    Bytes all, buf(buffer);
    for (;;) {
      auto r = runtime::sync_wait(ioc, stream->read_some(asio::buffer(buf)));
      // Bytes are kept before the error is looked at, so data that arrives together with an error
      // is not lost. An error, eof included, is the one way out of the loop.
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.ec) return {all, r.ec};
    }
  }
};

ConnectionKeys keys_for(Security security, bool aead) {
  // Alter id 0 selects the AEAD header and 1 the legacy one, so the flag decides how the response
  // keys are derived. The result is not checked because the UUID is the valid constant.
  auto r = build_request(kUuid, aead ? 0 : 1, security, *SocksAddr::domain("a", 80), kCommandTcp, fixed_choices());
  return r->keys;
}

// One write_some makes at most one chunk. The length field counts the 16-byte tag: of 20000 bytes
// a sealed chunk takes 16368, giving 16384 on the wire, and 5 bytes give 21. Without a cipher
// there is no tag, so the full 16384 is data.
TEST(VmessStream, ChunkSizesAndNonces) {
  const struct {
    Security security;
    std::size_t write, taken, length_field;
  } cases[] = {
      {Security::Aes128Gcm, 20000, 16368, 16384},
      {Security::Chacha20Poly1305, 20000, 16368, 16384},
      {Security::None, 16384, 16384, 0x4000},
      {Security::None, 20000, 16384, 0x4000},
      {Security::Aes128Gcm, 5, 5, 21},
  };
  for (const auto& c : cases) {
    const auto keys = keys_for(c.security, true);
    StreamUnderTest t(keys, {});
    Bytes data(c.write);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto first = t.write(data);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.n, c.taken);
    const Bytes& w = t.raw->written;
    // The stream is built from keys alone and sends no request, so the output is exactly the two
    // length bytes and the chunk.
    ASSERT_EQ(w.size(), 2 + c.length_field);
    EXPECT_EQ((std::size_t(w[0]) << 8) | w[1], c.length_field);
    // The rest goes in a second chunk under counter 1.
    const Bytes rest(data.begin() + static_cast<std::ptrdiff_t>(first.n), data.end());
    // w refers to the live buffer of the MemoryStream, so it also shows what this write appends.
    // With 20000 bytes and a cipher, 3632 are left for it.
    if (!rest.empty()) ASSERT_EQ(t.write(rest).n, rest.size());
    Bytes second(w.begin() + 2 + static_cast<std::ptrdiff_t>(c.length_field), w.end());
    Bytes first_body(w.begin() + 2, w.begin() + 2 + static_cast<std::ptrdiff_t>(c.length_field));
    if (c.security == Security::None) {
      EXPECT_TRUE(std::equal(first_body.begin(), first_body.end(), data.begin()));
      continue;
    }
    ChunkAead opener(c.security, keys.request_key);
    // A chunk nonce is a two-byte counter, high byte first, followed by bytes 2 to 11 of the
    // request IV. It starts at 0 for the first chunk.
    std::uint8_t nonce[12] = {0, 0};
    std::copy_n(keys.request_iv.begin() + 2, 10, nonce + 2);
    // Opening works in place: first_body holds the plaintext afterwards, which the next line
    // compares.
    ASSERT_TRUE(opener.open(nonce, first_body.data(), first_body.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first.n), first_body.begin()));
    if (rest.empty()) continue;
    // The counter has moved to 1. Had the stream reused nonce 0, the second chunk would not open.
    nonce[1] = 1;
    // The two length bytes are skipped, as they are not part of the sealed data.
    ASSERT_TRUE(opener.open(nonce, second.data() + 2, second.size() - 2));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), second.begin() + 2));
  }
}

TEST(VmessStream, ReadsTheServersChunks) {
  for (const Security security : {Security::Aes128Gcm, Security::Chacha20Poly1305, Security::None}) {
    for (const bool aead : {true, false}) {
      const auto keys = keys_for(security, aead);
      testing::ResponseWriter server(keys);
      server.good_header();
      Bytes expected;
      for (std::size_t size : {1u, 300u, 16368u, 7u}) {
        // The fill byte is the size cut to 8 bits: 1, 44, 240 and 7. As they differ, chunks that
        // are swapped or cut short show up in the comparison.
        Bytes chunk(size, static_cast<std::uint8_t>(size));
        server.chunk(chunk);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
      }
      server.chunk({});  // the end of the body
      server.chunk(Bytes{1, 2, 3});  // never read
      // Small buffers split chunks across reads; large ones join them.
      for (std::size_t buffer : {5u, 70000u}) {
        // The wire bytes are copied into the stream, so the same script serves both buffer sizes.
        StreamUnderTest t(keys, server.wire);
        auto [data, ec] = t.read_all(buffer);
        EXPECT_EQ(data, expected) << int(security) << aead << buffer;
        EXPECT_EQ(ec, boost::asio::error::eof);
      }
    }
  }
}

TEST(VmessStream, HostileResponsesEndTheStreamWithTheirTexts) {
  const auto aead = keys_for(Security::Aes128Gcm, true);
  const auto legacy = keys_for(Security::Aes128Gcm, false);
  const auto none = keys_for(Security::None, true);
  // One V fits the legacy and plain keys too, since keys_for builds them all from the same
  // material, where V is 0x20.
  const std::uint8_t v = aead.response_auth;
  struct Case {
    const char* name;
    ConnectionKeys keys;
    std::function<void(testing::ResponseWriter&)> script;
    std::string want;
  } cases[] = {
      {"aead version", aead, [&](auto& s) { s.header({static_cast<std::uint8_t>(v + 1), 0, 0, 0}); },
       "invalid response - version mismatch"},
      {"legacy version", legacy, [&](auto& s) { s.header({static_cast<std::uint8_t>(v + 1), 0, 0, 0}); },
       "invalid response - non aead invalid resp_v"},
      {"short header", aead, [&](auto& s) { s.header({v, 0, 0}); }, "invalid response - header too short"},
      {"dynamic port", aead, [&](auto& s) { s.header({v, 0, 1, 0}); },
       "invalid response - dynamic port not supported"},
      {"legacy dynamic port", legacy, [&](auto& s) { s.header({v, 0, 1, 0}); },
       "invalid response - dynamic port not supported"},
      {"bad header tag", aead, [&](auto& s) { s.append(Bytes(40, 0x55)); }, "aead::Error"},
      {"chunk too large", none,
       [&](auto& s) {
         s.good_header();
         // 17409 is one above the limit. No body follows, so the length alone must cause the
         // refusal: a stream that accepted it would run out of input and report another error.
         s.raw_length(17409);
       },
       "invalid response - chunk size too large"},
      {"bad chunk tag", aead,
       [&](auto& s) {
         s.good_header();
         // 20 is room for four data bytes and a 16-byte tag, so the length passes and the check of
         // the zeroed tag is what fails.
         s.raw_length(20);
         s.append(Bytes(20, 0));
       },
       "aead::Error"},
      {"chunk shorter than a tag", aead,
       [&](auto& s) {
         s.good_header();
         // Three bytes cannot hold the 16-byte tag, so the length must not be reduced by 16
         // without a check, or it would wrap around.
         s.raw_length(3);
         s.append(Bytes(3, 0));
       },
       "aead::Error"},
  };
  for (auto& c : cases) {
    testing::ResponseWriter server(c.keys);
    c.script(server);
    StreamUnderTest t(c.keys, server.wire);
    auto [data, ec] = t.read_all();
    // In none of these cases may bytes reach the caller before the error.
    EXPECT_TRUE(data.empty()) << c.name;
    EXPECT_EQ(ec.message(), c.want) << c.name;
  }

  // 17,408 is still accepted: a plain chunk of that size is data.
  testing::ResponseWriter server(none);
  server.good_header();
  server.chunk(Bytes(17408, 9));
  StreamUnderTest t(none, server.wire);
  auto [data, ec] = t.read_all();
  EXPECT_EQ(data.size(), 17408u);
  // No empty chunk was scripted here: input that stops on a chunk border also counts as a clean
  // end.
  EXPECT_EQ(ec, boost::asio::error::eof);

  // A stream cut inside a chunk is an unexpected end, not a clean one.
  testing::ResponseWriter cut(aead);
  cut.good_header();
  cut.chunk(Bytes(100, 1));
  // The sealed chunk is 116 bytes after its length. Dropping 10 leaves all 100 data bytes but only
  // 6 of the tag, so the chunk cannot be verified.
  cut.wire.resize(cut.wire.size() - 10);
  StreamUnderTest tc(aead, cut.wire);
  EXPECT_NE(tc.read_all().second, boost::asio::error::eof);
}

}  // namespace
}  // namespace skarn::proxy::vmess
