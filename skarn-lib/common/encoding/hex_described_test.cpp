/*
 * Checks that hex text decodes in either case and that each fault gives its exact message.
 */
#include "skarn-lib/common/encoding/hex_described.h"

#include <gtest/gtest.h>

namespace skarn::encoding {
namespace {

TEST(HexDescribed, DecodesOrSaysWhy) {
  auto ok = decode_hex_described("0aFf");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_TRUE(decode_hex_described("")->empty());
  EXPECT_EQ(decode_hex_described("abc").error().display(), "odd number of digits");
  // The length is even, so the prefix fails on its 'x', counted from 0.
  EXPECT_EQ(decode_hex_described("0x12").error().display(), "invalid character 'x' at position 1");
}

}  // namespace
}  // namespace skarn::encoding
