/*
 * Checks which escaped texts percent_decode() accepts and which it refuses.
 */
#include "skarn-lib/common/encoding/percent.h"

#include <gtest/gtest.h>

namespace skarn::encoding {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsTheRest) {
  EXPECT_EQ(percent_decode("a%20b+c"), "a b+c");
  EXPECT_EQ(percent_decode("%E4%BD%A0%e5%a5%bd"), "\xe4\xbd\xa0\xe5\xa5\xbd");
  EXPECT_EQ(percent_decode(""), "");
  EXPECT_EQ(percent_decode("100%25"), "100%");
}

TEST(PercentDecode, RefusesBrokenEscapesAndInvalidUtf8) {
  // The last four decode as hex but fail as UTF-8: a bad lead byte, an overlong '/', the surrogate
  // U+D800 and 0x110000.
  for (const char* bad : {"%", "%2", "a%zz", "%ff", "%c0%af", "%ed%a0%80", "%f4%90%80%80"}) {
    EXPECT_FALSE(percent_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace skarn::encoding
