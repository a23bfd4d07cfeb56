/*
 * Checks the encoder and decoder against known pairs in both directions, then the inputs that the
 * decoder must refuse.
 */
#include "skarn-lib/common/encoding/base32.h"

#include <gtest/gtest.h>

namespace skarn::encoding {
namespace {

// The span only borrows the characters, so the string must outlive it.
std::span<const uint8_t> base32_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Base32, Rfc4648VectorsWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "MY"},          {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(encode_base32(base32_bytes(plain)), coded);
    auto back = decode_base32(coded);
    ASSERT_TRUE(back.has_value()) << coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  auto lower = decode_base32("mzxw6ytboi");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(std::string(lower->begin(), lower->end()), "foobar");
}

TEST(Base32, RefusesPaddingAndForeignCharacters) {
  // "M", "MZX" and "MZXW6Y" fail by their length alone. The others have an acceptable length and
  // fail at a character: "MY======" has 8, but "=" is no symbol.
  for (const char* bad : {"MY======", "MZXW6YQ=", "M", "MZX", "MZXW6Y", "MZ XW", "MZ1W", "MZ8W",
                          "otpauth://totp/x?secret=MZXW6"}) {
    EXPECT_FALSE(decode_base32(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace skarn::encoding
