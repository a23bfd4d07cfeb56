/*
 * Checks base64 encoding and decoding in both flavours with known texts and exact error messages.
 * One test runs each vector in both directions, one keeps the two alphabets apart, and the last
 * pins which fault the decoder reports for each bad text.
 */
#include "skarn-lib/common/encoding/base64.h"

#include <gtest/gtest.h>

namespace skarn::encoding {
namespace {

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, Rfc4648VectorsBothWays) {
  // Lengths 0 to 6 meet each remainder modulo 3 twice or more, so texts with no, one and two
  // padding signs are covered.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(encode_base64(plain), coded);
    auto back = decode_base64(coded);
    ASSERT_TRUE(back.ok()) << coded;
    EXPECT_EQ(text_of(*back), plain);
    // The URL-safe flavour drops the padding.
    std::string nopad = coded.substr(0, coded.find('='));
    // For a text without '=', find() gives npos and substr() keeps the whole text, so "Zm9v" is
    // its own unpadded form.
    EXPECT_EQ(encode_base64(plain, Base64Alphabet::UrlSafeNoPad), nopad);
    auto back2 = decode_base64(nopad, Base64Alphabet::UrlSafeNoPad);
    ASSERT_TRUE(back2.ok()) << nopad;
    EXPECT_EQ(text_of(*back2), plain);
  }
}

TEST(Base64, UrlSafeAlphabetIsItsOwn) {
  // The 24 bits split into the symbol values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  std::vector<uint8_t> bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(encode_base64(bytes), "+/+/");
  EXPECT_EQ(encode_base64(bytes, Base64Alphabet::UrlSafeNoPad), "-_-_");
  EXPECT_FALSE(decode_base64("+/+/", Base64Alphabet::UrlSafeNoPad).ok());
  EXPECT_FALSE(decode_base64("-_-_").ok());
}

TEST(Base64, StrictFaultsAreDescribed) {
  using A = Base64Alphabet;
  // Symbol faults win over length faults: "Z===" and the five-character "Zm 9v" name an offset.
  // '9' has value 61 (111101), so its two unused low bits are 01 and not zero.
  const std::tuple<std::string, A, std::string> cases[] = {
      {"Zm8", A::Standard, "invalid length 3: padded base64 is a multiple of 4"},
      {"Zm8=", A::UrlSafeNoPad, "invalid symbol '=' at offset 3"},
      {"Zm 9v", A::UrlSafeNoPad, "invalid symbol ' ' at offset 2"},
      {"Z", A::UrlSafeNoPad, "invalid length 1"},
      {"Zm9=", A::Standard, "invalid last symbol '9' at offset 2: its unused bits are not zero"},
      {"Zh", A::UrlSafeNoPad, "invalid last symbol 'h' at offset 1: its unused bits are not zero"},
      {"Z===", A::Standard, "invalid symbol '=' at offset 1"},
  };
  for (const auto& [text, alphabet, message] : cases) {
    auto r = decode_base64(text, alphabet);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), message) << text;
  }
}

}  // namespace
}  // namespace skarn::encoding
