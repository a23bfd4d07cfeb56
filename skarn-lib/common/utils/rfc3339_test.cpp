#include "skarn-lib/common/utils/rfc3339.h"

#include <gtest/gtest.h>

namespace skarn::utils {
namespace {

TEST(Rfc3339, FewestExactFractionDigits) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1714564800));  // 2024-05-01T12:00:00Z
  struct Case {
    nanoseconds offset;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2024-05-01T12:00:00Z"},
      {milliseconds(250), "2024-05-01T12:00:00.250Z"},
      {microseconds(1), "2024-05-01T12:00:00.000001Z"},
      {microseconds(123400), "2024-05-01T12:00:00.123400Z"},
      {nanoseconds(7), "2024-05-01T12:00:00.000000007Z"},
      {seconds(86399) + milliseconds(999), "2024-05-02T11:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(c.offset)), c.text);
  }
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{} - milliseconds(1)), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace skarn::utils
