/*
 * Pins the JLS randoms to fixed vectors and checks the code around them. The hello constants are
 * stored with random and binder zeroed, so each one is its own auth data and can be passed
 * straight to jls_fake_random. Wire forms are then made by putting a random, and for vector C a
 * non-zero binder, back in, and the auth data functions must recover the constant. The last test
 * feeds damaged variants of vector C and vector B to parse_client_hello.
 */
#include "skarn-lib/proxy/transport/tls13/jls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skarn::proxy::transport::tls13 {
namespace {

// Two digits make one byte, and a lone last digit is dropped. Other characters are not expected:
// std::stoi throws on a pair it cannot read.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Counts up from `first`, so 0x80 gives 80, 81 and so on to 8f.
std::array<uint8_t, 16> seed_from(uint8_t first) {
  std::array<uint8_t, 16> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(first + i);
  return seed;
}

const JlsSecrets kSecrets{.password = "12345678", .iv = "87654321"};

// ClientHello: empty session id, suite 1301, SNI example.com, x25519, sig
// alg 0403, version 0304, x25519 share 202122..3f, ALPN h3 (random zeroed).
constexpr std::string_view kHelloB =
    "0100008903030000000000000000000000000000000000000000000000000000"
    "00000000000000000213010100005e00000010000e00000b6578616d706c652e"
    "636f6d000a00040002001d000d000400020403002b0003020304003300260024"
    "001d0020202122232425262728292a2b2c2d2e2f303132333435363738393a3b"
    "3c3d3e3f001000050003026833";
// The same plus psk_key_exchange_modes and a pre_shared_key whose one
// 32-byte binder is zero here.
constexpr std::string_view kHelloC =
    "010000ce03030000000000000000000000000000000000000000000000000000"
    "0000000000000000021301010000a300000010000e00000b6578616d706c652e"
    "636f6d000a00040002001d000d000400020403002b0003020304003300260024"
    "001d0020202122232425262728292a2b2c2d2e2f303132333435363738393a3b"
    "3c3d3e3f001000050003026833002d000201010029003b001600104041424344"
    "45464748494a4b4c4d4e4f010203040021200000000000000000000000000000"
    "000000000000000000000000000000000000";
// ServerHello: empty session id echo, suite 1301, key_share x25519
// 606162..7f, supported_versions 0304 (random zeroed).
constexpr std::string_view kServerHelloD =
    "0200005603030000000000000000000000000000000000000000000000000000"
    "00000000000000130100002e00330024001d0020606162636465666768696a6b"
    "6c6d6e6f707172737475767778797a7b7c7d7e7f002b00020304";

// Takes the message by value, so the caller's zeroed copy stays usable for comparison.
std::vector<uint8_t> with_random(std::vector<uint8_t> message, std::span<const uint8_t, 32> random) {
  std::copy(random.begin(), random.end(), message.begin() + kHelloRandomOffset);
  return message;
}

TEST(JlsTest, FakeRandomMatchesTheVectorsAndVerifiesBack) {
  struct Case {
    const char* name;
    std::vector<uint8_t> auth;
    uint8_t seed;
    std::string_view random;
  };
  // Case A uses three bytes that are no hello at all: jls_fake_random treats auth data as opaque.
  // Case D starts its seed at 0x80, so the two directions do not share a seed.
  const Case cases[] = {
      {"A: primitive", hex("6a6c73"), 0x00, "0a3b9fe658e86ab11ad162f8b442edd70f2735d9e7be738cffa00b7fdc2573bc"},
      {"B: ClientHello", hex(kHelloB), 0x00, "1542e778df401c706b38644e8cd41b3e5ca5cbf94a8e2477e903e070f9206bc6"},
      {"C: ClientHello with PSK", hex(kHelloC), 0x00,
       "03fa52e1b1f488b1b77b43c853ab5f9c1a9ab08aab2f1bd4b782c9803931999b"},
      {"D: ServerHello", hex(kServerHelloD), 0x80, "e0cbbffc10448c48a211435d1bcb4c78f7de5cd1444db30d4e33c435388122d5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seed = seed_from(c.seed);
    const auto random = jls_fake_random(kSecrets, c.auth, seed);
    // The exact bytes matter as well as the round trip below, since a change made equally to both
    // making and checking would still verify but no longer interoperate.
    EXPECT_EQ(std::vector<uint8_t>(random.begin(), random.end()), hex(c.random));
    EXPECT_TRUE(jls_random_verifies(kSecrets, c.auth, random));
    // Either secret wrong, or the two swapped, fails.
    EXPECT_FALSE(jls_random_verifies({"12345679", "87654321"}, c.auth, random));
    EXPECT_FALSE(jls_random_verifies({"12345678", "87654322"}, c.auth, random));
    EXPECT_FALSE(jls_random_verifies({"87654321", "12345678"}, c.auth, random));
  }
}

// Flips one bit at a time in the auth data itself rather than in a wire hello, so the parser
// cannot reject the change first and hide the result.
TEST(JlsTest, EveryByteOfTheHelloOutsideRandomAndBinderIsCovered) {
  const auto auth = hex(kHelloC);
  auto info_or = parse_client_hello(auth);
  ASSERT_TRUE(info_or.ok());
  const auto random = jls_new_random(kSecrets, auth);
  ASSERT_TRUE(jls_random_verifies(kSecrets, auth, random));
  // Vector C is 210 bytes long and ends in its binder, so the binder starts at 178. Its length
  // byte at 177 lies before that and must be covered.
  const std::size_t binder_at = auth.size() - 32;
  for (std::size_t i = 0; i < auth.size(); ++i) {
    // Bytes 6 to 37 and 178 to 209 are skipped, which leaves 146 bytes to tamper with.
    if ((i >= kHelloRandomOffset && i < kHelloRandomOffset + 32) || i >= binder_at) continue;
    auto tampered = auth;
    tampered[i] ^= 0x01;
    EXPECT_FALSE(jls_random_verifies(kSecrets, tampered, random)) << "byte " << i;
  }
}

TEST(JlsTest, ServerChecksTheWireHelloWithItsRealBinderAndServerName) {
  // Vector C as sent: its random in place and a real (non-zero) binder.
  auto wire = with_random(hex(kHelloC), std::span<const uint8_t, 32>(hex(
                                            "03fa52e1b1f488b1b77b43c853ab5f9c1a9ab08aab2f1bd4b782c9803931999b")));
  // Vector C's random was made over a zero binder. It still has to verify with this one, because
  // the auth data blanks the binder again.
  std::fill(wire.end() - 32, wire.end(), 0xaa);
  auto info = parse_client_hello(wire);
  ASSERT_TRUE(info.ok()) << info.error().display();
  EXPECT_EQ(info->server_name, "example.com");
  ASSERT_EQ(info->psk_binders.size(), 1u);
  EXPECT_EQ(jls_client_hello_auth_data(wire, *info), hex(kHelloC));

  // The first user has the right IV but another password, so a result of 1 shows that the search
  // goes on past a user that fails.
  const std::vector<JlsSecrets> users{{"other", "87654321"}, kSecrets};
  EXPECT_EQ(jls_authenticate(wire, *info, users, std::string("example.com")), std::optional<std::size_t>(1));
  EXPECT_EQ(jls_authenticate(wire, *info, users, std::nullopt), std::optional<std::size_t>(1));
  // The name is compared exactly.
  EXPECT_EQ(jls_authenticate(wire, *info, users, std::string("Example.com")), std::nullopt);
  EXPECT_EQ(jls_authenticate(wire, *info, users, std::string("example.org")), std::nullopt);
  // With the list cut to the first user, nobody matches, and the result is empty rather than some
  // default index.
  EXPECT_EQ(jls_authenticate(wire, *info, std::span<const JlsSecrets>(users).first(1), std::nullopt), std::nullopt);

  // Without the name, an expected name fails even with the right random.
  auto plain = with_random(hex(kHelloB), std::span<const uint8_t, 32>(hex(
                                             "1542e778df401c706b38644e8cd41b3e5ca5cbf94a8e2477e903e070f9206bc6")));
  auto plain_info = parse_client_hello(plain);
  ASSERT_TRUE(plain_info.ok());
  EXPECT_EQ(jls_authenticate(plain, *plain_info, users, std::nullopt), std::optional<std::size_t>(1));
  // The name is removed from the parsed info, not from the message. The auth data is built from
  // the message, so the random would still verify and the name check is what fails.
  plain_info->server_name.reset();
  EXPECT_EQ(jls_authenticate(plain, *plain_info, users, std::string("example.com")), std::nullopt);
}

TEST(JlsTest, ServerHelloAuthDataZeroesOnlyTheRandom) {
  const auto zeroed = hex(kServerHelloD);
  const auto random = hex("e0cbbffc10448c48a211435d1bcb4c78f7de5cd1444db30d4e33c435388122d5");
  const auto wire = with_random(zeroed, std::span<const uint8_t, 32>(random));
  auto auth = jls_server_hello_auth_data(wire);
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(*auth, zeroed);
  EXPECT_TRUE(jls_random_verifies(kSecrets, *auth, std::span<const uint8_t, 32>(random)));
  // The header still promises 86 bytes after the type and length, but one byte less leaves 85, so
  // the length comparison refuses it.
  auto truncated = wire;
  truncated.pop_back();
  EXPECT_FALSE(jls_server_hello_auth_data(truncated).ok());
}

// Each variant departs from a hello that parses. The first assertion guards this: if vector C
// itself stopped parsing, the refusals below would prove nothing.
TEST(JlsTest, ParserRefusesMalformedHellos) {
  const auto good = hex(kHelloC);
  ASSERT_TRUE(parse_client_hello(good).ok());
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
  };
  // Changes one byte and leaves the length fields as they were, so the message size still agrees
  // with its header.
  auto with = [&](std::size_t at, uint8_t value) {
    auto m = good;
    m[at] = value;
    return m;
  };
  // The message and extension lengths of a hello with an empty session id
  // and one suite, whose extensions start at offset 47.
  auto set_lengths = [](std::vector<uint8_t>& m) {
    // For the 150-byte duplicate case this gives a body of 146 and extensions of 103 bytes.
    // Without the update the parser could refuse the message for its lengths and not for the fault
    // under test.
    const std::size_t body = m.size() - 4, exts = m.size() - 47;
    m[1] = uint8_t(body >> 16), m[2] = uint8_t(body >> 8), m[3] = uint8_t(body);
    m[45] = uint8_t(exts >> 8), m[46] = uint8_t(exts);
  };
  auto cut = good;
  cut.resize(good.size() - 1);
  // psk_key_exchange_modes moved behind pre_shared_key: the binders are no
  // longer the message's tail.
  auto psk_not_last = hex(kHelloB);
  {
    const auto c = hex(kHelloC);
    // Vector C begins with the same extensions as vector B, which ends at 141. Its modes extension
    // takes bytes 141 to 146, and pre_shared_key runs from 147 to the end.
    const std::vector<uint8_t> modes(c.begin() + 141, c.begin() + 147);
    const std::vector<uint8_t> psk(c.begin() + 147, c.end());
    psk_not_last.insert(psk_not_last.end(), psk.begin(), psk.end());
    psk_not_last.insert(psk_not_last.end(), modes.begin(), modes.end());
    set_lengths(psk_not_last);
  }
  // A second ALPN extension.
  auto duplicate = hex(kHelloB);
  {
    const std::vector<uint8_t> alpn{0x00, 0x10, 0x00, 0x05, 0x00, 0x03, 0x02, 0x68, 0x33};
    duplicate.insert(duplicate.end(), alpn.begin(), alpn.end());
    set_lengths(duplicate);
  }
  // Offsets from the end address the binders of vector C: size - 34 is the low byte of the list
  // length, where 0x40 claims 64 bytes with 33 left, and size - 33 is the binder's own length
  // byte, lowered from 32 to 16.
  const Case cases[] = {
      {"not a ClientHello", with(0, 2)},
      {"length disagrees", cut},
      {"extension overruns", with(good.size() - 34, 0x40)},
      {"binder shorter than 32 bytes", with(good.size() - 33, 0x10)},
      {"pre_shared_key not last", psk_not_last},
      {"duplicate extension", duplicate},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_client_hello(c.message).ok()) << c.name;
}

}  // namespace
}  // namespace skarn::proxy::transport::tls13
