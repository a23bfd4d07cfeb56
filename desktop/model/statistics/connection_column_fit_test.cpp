#include "desktop/model/statistics/connection_column_fit.h"

#include <gtest/gtest.h>

#include <numeric>

namespace app {
namespace {

double total(const std::vector<double>& widths) { return std::accumulate(widths.begin(), widths.end(), 0.0); }

// The connections table at the minimum window size: app, destination,
// rule, outlet, traffic, duration.
std::vector<ColumnDemand> connection_columns() {
  return {{48, 130, 260, 3}, {80, 160, 520, 2}, {110, 200, 400, 2}, {64, 120, 320, 1}, {90, 100, 120, 0},
          {60, 76, 100, 0}};
}

TEST(ColumnFit, NeedsAreMetByRankAndTheRestSharedByWhatEachLacks) {
  struct Case {
    const char* what;
    double available;
    std::vector<double> widths;
  };
  for (const Case& c : {
           // Room for every need and more: the surplus goes by need, up to
           // the maxima (traffic stops at 120).
           Case{"wide", 1000, {166, 206, 256, 154, 120, 97}},
           // Exactly the needs.
           Case{"needs", 786, {130, 160, 200, 120, 100, 76}},
           // Short: numbers and the outlet whole, destination and rule share
           // the rest equally, the app keeps its minimum.
           Case{"short", 600, {48, 113, 143, 120, 100, 76}},
           // Shorter still: the numbers whole, the outlet gets what is left.
           Case{"shorter", 480, {48, 80, 110, 66, 100, 76}},
           // Not even the minimums fit: the minimums.
           Case{"too narrow", 300, {48, 80, 110, 64, 90, 60}},
       }) {
    SCOPED_TRACE(c.what);
    const auto widths = fit_columns(c.available, connection_columns());
    EXPECT_EQ(widths, c.widths);
    if (c.available >= 452) EXPECT_LE(total(widths), c.available);
  }
}

// Columns of one rank grow by equal shares: a short text shows whole
// before a long one, which takes what the short one did not need.
TEST(ColumnFit, AShortNeedIsMetBeforeLongOnesShareTheRest) {
  const std::vector<ColumnDemand> columns{{40, 60, 260, 2}, {80, 160, 520, 2}, {110, 300, 400, 2}};
  EXPECT_EQ(fit_columns(300, columns), (std::vector<double>{60, 105, 135}));
  EXPECT_EQ(fit_columns(400, columns), (std::vector<double>{60, 155, 185}));
}

TEST(ColumnFit, AColumnAtItsMaximumLeavesTheRestToTheOthersAndNeedsOutsideTheBoundsAreClamped) {
  const auto widths = fit_columns(500, {{10, 50, 60, 0}, {10, 50, 1000, 0}});
  EXPECT_EQ(widths, (std::vector<double>{60, 440}));
  // A need below the minimum is the minimum; above the maximum, the maximum.
  EXPECT_EQ(fit_columns(100, {{40, 10, 80, 0}, {10, 500, 50, 1}}), (std::vector<double>{50, 50}));
  EXPECT_TRUE(fit_columns(100, {}).empty());
}

}  // namespace
}  // namespace app
