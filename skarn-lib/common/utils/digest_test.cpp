/*
 * Checks the digests and the hex coding they are printed with against fixed inputs and outputs.
 */
#include "skarn-lib/common/utils/digest.h"

#include <gtest/gtest.h>

#include "skarn-lib/common/utils/hex.h"

namespace skarn::utils {
namespace {

TEST(Digest, Md5OfKnownInputs) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(encode_hex(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(encode_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(encode_hex(std::string_view()), "");
  // The explicit length is needed because the first byte is zero and would end a C string at once.
  EXPECT_EQ(encode_hex(std::string_view("\x00\xff\x10", 3)), "00ff10");
  auto bytes = decode_hex("00Ff10");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x00, 0xff, 0x10}));
  EXPECT_FALSE(decode_hex("abc"));
  EXPECT_FALSE(decode_hex("zz"));
  // Empty text is valid and gives an empty vector, unlike the odd length and the non-digits above.
  EXPECT_TRUE(decode_hex("")->empty());
}

}  // namespace
}  // namespace skarn::utils
