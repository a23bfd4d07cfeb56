/*
 * Checks the packet layout against a key computed directly with BLAKE2b, then the round trip, a
 * random salt, a wrong password and the shortest inputs.
 */
#include "skarn-lib/proxy/hysteria2/salamander.h"

#include <gtest/gtest.h>

#include "skarn-lib/common/encoding/blake2b.h"

namespace skarn::proxy::hysteria2 {
namespace {

TEST(Salamander, SaltPlusKeyedXorAndBack) {
  Salamander s("obfs-pass");
  std::vector<uint8_t> payload(100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  Salamander::Salt salt = {1, 2, 3, 4, 5, 6, 7, 8};
  auto out = s.obfuscate(payload, salt);
  ASSERT_EQ(out.size(), payload.size() + 8);
  EXPECT_TRUE(std::equal(salt.begin(), salt.end(), out.begin()));
  std::string pw = "obfs-pass";
  auto key = encoding::blake2b_256(std::span(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()),
                                   salt);
  // The key repeats every 32 bytes.
  EXPECT_EQ(out[8 + 0], payload[0] ^ key[0]);
  // 33 % 32 = 1 picks the key byte, and the 8 skips the salt.
  EXPECT_EQ(out[8 + 33], payload[33] ^ key[1]);
  auto back = s.deobfuscate(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, payload);

  auto random = s.obfuscate(payload);
  EXPECT_EQ(random.size(), payload.size() + 8);
  EXPECT_EQ(*s.deobfuscate(random), payload);
  // A wrong password still returns a value, only with different bytes.
  EXPECT_NE(*Salamander("other").deobfuscate(random), payload);
  // Seven bytes cannot hold a salt; eight hold a salt and an empty payload.
  EXPECT_FALSE(s.deobfuscate(std::vector<uint8_t>(7)).has_value());
  EXPECT_TRUE(s.deobfuscate(std::vector<uint8_t>(8))->empty());
}

}  // namespace
}  // namespace skarn::proxy::hysteria2
