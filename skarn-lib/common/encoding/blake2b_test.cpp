#include "skarn-lib/common/encoding/blake2b.h"

#include <gtest/gtest.h>

#include "skarn-lib/common/utils/hex.h"

namespace skarn::encoding {
namespace {

std::span<const uint8_t> blake2b_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Blake2b256, KnownDigestsAndSplitInput) {
  // Reference digests of BLAKE2b-256 (b2sum -l 256).
  EXPECT_EQ(utils::encode_hex(blake2b_256(blake2b_bytes(""))),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(utils::encode_hex(blake2b_256(blake2b_bytes("abc"))),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  // Hashing password then salt is the same as hashing their concatenation.
  EXPECT_EQ(blake2b_256(blake2b_bytes("pass"), blake2b_bytes("saltsalt")),
            blake2b_256(blake2b_bytes("passsaltsalt")));
}

}  // namespace
}  // namespace skarn::encoding
