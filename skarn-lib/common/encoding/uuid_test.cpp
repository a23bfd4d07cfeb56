/*
 * Checks that the accepted spellings parse to one value, that refusals carry exact messages, and
 * that random UUIDs are well formed.
 */
#include "skarn-lib/common/encoding/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace skarn::encoding {
namespace {

TEST(Uuid, ParsesTheUsualFormsToOneValue) {
  const char* forms[] = {
      "b831381d-6324-4d53-ad4f-8cda48b30811", "B831381D-6324-4D53-AD4F-8CDA48B30811",
      "{b831381d-6324-4d53-ad4f-8cda48b30811}", "urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811",
      "b831381d63244d53ad4f8cda48b30811"};
  for (const char* form : forms) {
    auto u = Uuid::parse(form);
    ASSERT_TRUE(u.ok()) << form;
    // Comparing the canonical text proves that case, wrapper and hyphens leave no trace in the
    // bytes.
    EXPECT_EQ(u->to_string(), "b831381d-6324-4d53-ad4f-8cda48b30811") << form;
  }
}

TEST(Uuid, RefusalsSayWhy) {
  // The cases cover the length check, a wrong separator and a bad digit. In the third, index 8
  // holds '_', reported as position 9.
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid UUID length: expected 32 or 36 characters, found 0"},
      {"b831381d-6324-4d53-ad4f-8cda48b3081",
       "invalid UUID length: expected 32 or 36 characters, found 35"},
      {"b831381d_6324-4d53-ad4f-8cda48b30811", "invalid UUID: expected '-' at position 9"},
      {"g831381d-6324-4d53-ad4f-8cda48b30811",
       "invalid UUID character at position 1: expected a hexadecimal digit"},
  };
  for (const auto& [text, message] : cases) {
    auto u = Uuid::parse(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error().display(), message);
  }
}

TEST(Uuid, V4HasVersionAndVariantBitsAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid u = Uuid::v4();
    EXPECT_EQ(u.version(), 4);
    // Mask 0xc0 keeps the two variant bits; the other six are random.
    EXPECT_EQ(u.bytes()[8] & 0xc0, 0x80);
    EXPECT_TRUE(Uuid::parse(u.to_string()).ok());
    seen.insert(u.to_string());
  }
  // With 122 random bits per UUID, a repeat among 64 would point to a broken generator.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace skarn::encoding
