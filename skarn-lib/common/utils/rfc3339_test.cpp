/*
 * Checks the RFC 3339 writer through its two string functions, with times around one base second,
 * around the epoch and at calendar edges.
 */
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
    // The cast is needed where the clock's duration is coarser than nanoseconds, which does not
    // convert implicitly.
    EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(c.offset)), c.text);
  }
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // The negative remainder borrows a second: -1 ms becomes second -1 with a fraction of 999 ms.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{} - milliseconds(1)), "1969-12-31T23:59:59.999Z");
  // The civil date across a leap day and far from 1970.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(1709251199))), "2024-02-29T23:59:59Z");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(1704164645) + milliseconds(120))), "2024-01-02T03:04:05.120Z");
  // 1900 was not a leap year, so the second before this one falls on 28 February.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(-2203891200))), "1900-03-01T00:00:00Z");
  std::string out = "start ";
  append_rfc3339_utc(out, base);
  EXPECT_EQ(out, "start 2024-05-01T12:00:00Z");
}

}  // namespace
}  // namespace skarn::utils
